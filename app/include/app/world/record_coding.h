#pragma once
// How the engine's records cross as JSON. Writing: reals go out in their shortest exact form
// (a float32 field as the shortest decimal that reads back to the same float32), and a
// non-finite number is refused before anything is written. Reading: keys are matched exactly; a
// required key missing, null or of another type fails the whole record; an optional key that is
// missing or null reads as absent; integers take whole numbers, float32 values must fit.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace yarvel::app::world {

// A record held a value JSON cannot carry (NaN or infinity).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply or record the studio cannot read; the message names the key.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A catalogue or command refusal; its message is the sentence shown to the user.
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace coding {

// ---- writing ----
QJsonValue real32(float value);
QJsonValue real64(double value);
QJsonArray reals32(const std::vector<float>& values);
QJsonArray reals64(const std::vector<double>& values);
QJsonArray integers(const std::vector<int64_t>& values);
QJsonArray texts(const std::vector<QString>& values);

template <typename T, typename Encode>
void putIf(QJsonObject& object, const QString& key, const std::optional<T>& value, Encode encode) {
  if (value) object.insert(key, encode(*value));
}
template <typename T>
void putIf(QJsonObject& object, const QString& key, const std::optional<T>& value) {
  if (value) object.insert(key, QJsonValue(*value));
}
template <typename Record>
QJsonArray records(const std::vector<Record>& values) {
  QJsonArray array;
  for (const Record& value : values) array.append(value.toJson());
  return array;
}

// A whole JSON value tree, refusing non-finite numbers anywhere in it.
void checkFinite(const QJsonValue& value);

// Parses text whose top level must be an object or an array; throws DecodingError.
QJsonValue parseDocument(const QByteArray& text);
QJsonObject parseObject(const QByteArray& text);

// Whether `name` is a relative path that stays inside the folder it is joined to (no root, no
// "..").
bool namesFileInside(const std::string& name);

// ---- reading ----
class Reader {
 public:
  // `where` names the record in messages ("reply", "robots[0]").
  Reader(const QJsonObject& object, QString where);

  // Present and not null.
  bool has(const QString& key) const;

  QString text(const QString& key) const;
  std::optional<QString> optText(const QString& key) const;
  // A text naming a file inside `folder` (the words for the folder in the message).
  QString fileName(const QString& key, const char* folder) const;
  int64_t integer(const QString& key) const;
  std::optional<int64_t> optInteger(const QString& key) const;
  float real32(const QString& key) const;
  std::optional<float> optReal32(const QString& key) const;
  double real64(const QString& key) const;
  std::optional<double> optReal64(const QString& key) const;
  bool boolean(const QString& key) const;
  std::optional<bool> optBoolean(const QString& key) const;
  std::vector<float> reals32(const QString& key) const;
  std::optional<std::vector<float>> optReals32(const QString& key) const;
  std::vector<double> reals64(const QString& key) const;
  std::optional<std::vector<double>> optReals64(const QString& key) const;
  std::vector<int64_t> integers(const QString& key) const;
  std::optional<std::vector<int64_t>> optIntegers(const QString& key) const;
  std::vector<QString> texts(const QString& key) const;
  std::optional<std::vector<QString>> optTexts(const QString& key) const;
  QUuid uuid(const QString& key) const;
  std::optional<QUuid> optUuid(const QString& key) const;
  QJsonObject object(const QString& key) const;
  std::optional<QJsonObject> optObject(const QString& key) const;
  QJsonArray array(const QString& key) const;
  std::optional<QJsonArray> optArray(const QString& key) const;

  template <typename Record>
  Record record(const QString& key) const {
    return Record::fromJson(object(key), child(key));
  }
  template <typename Record>
  std::optional<Record> optRecord(const QString& key) const {
    if (!has(key)) return std::nullopt;
    return record<Record>(key);
  }
  template <typename Record>
  std::vector<Record> records(const QString& key) const {
    const QJsonArray items = array(key);
    std::vector<Record> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (qsizetype i = 0; i < items.size(); ++i) {
      const QString at = child(key) + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
      if (!items[i].isObject()) throw DecodingError(at.toStdString() + ": expected an object");
      out.push_back(Record::fromJson(items[i].toObject(), at));
    }
    return out;
  }
  template <typename Record>
  std::optional<std::vector<Record>> optRecords(const QString& key) const {
    if (!has(key)) return std::nullopt;
    return records<Record>(key);
  }
  // An object whose values are records, keyed by text.
  template <typename Record>
  std::optional<std::map<QString, Record>> optRecordMap(const QString& key) const {
    if (!has(key)) return std::nullopt;
    return recordMap<Record>(key);
  }
  template <typename Record>
  std::map<QString, Record> recordMap(const QString& key) const {
    const QJsonObject items = object(key);
    std::map<QString, Record> out;
    for (auto it = items.begin(); it != items.end(); ++it) {
      const QString at = child(key) + QLatin1Char('.') + it.key();
      if (!it.value().isObject()) throw DecodingError(at.toStdString() + ": expected an object");
      out.emplace(it.key(), Record::fromJson(it.value().toObject(), at));
    }
    return out;
  }

 private:
  QString child(const QString& key) const;
  QJsonValue required(const QString& key) const;
  [[noreturn]] void fail(const QString& key, const char* expected) const;

  QJsonObject object_;
  QString where_;
};

}  // namespace coding
}  // namespace yarvel::app::world
