#include "app/world/record_coding.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace yarvel::app::world::coding {
namespace {

void refuseNonFinite(double value) {
  if (!std::isfinite(value)) throw EncodingError("cannot write a non-finite number as JSON");
}

bool isWhole(const QJsonValue& value) {
  if (!value.isDouble()) return false;
  if (value.toVariant().typeId() == QMetaType::LongLong) return true;
  const double number = value.toDouble();
  return std::isfinite(number) && std::floor(number) == number &&
         number >= -9223372036854775808.0 && number < 9223372036854775808.0;
}

int64_t wholeOf(const QJsonValue& value) {
  if (value.toVariant().typeId() == QMetaType::LongLong) return value.toInteger();
  return static_cast<int64_t>(value.toDouble());
}

bool fitsReal32(const QJsonValue& value) {
  return value.isDouble() && std::fabs(value.toDouble()) <= std::numeric_limits<float>::max();
}

bool isUuidText(const QString& text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != QLatin1Char('-')) return false;
    } else if (!(c.isDigit() ||
                 (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))) {
      return false;
    }
  }
  return true;
}

template <typename T, typename Accept, typename Convert>
std::vector<T> listOf(const QJsonArray& items, Accept accept, Convert convert, bool& ok) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(items.size()));
  ok = true;
  for (const QJsonValue& item : items) {
    if (!accept(item)) {
      ok = false;
      return {};
    }
    out.push_back(convert(item));
  }
  return out;
}

}  // namespace

QJsonValue real32(float value) {
  refuseNonFinite(value);
  // The shortest decimal of the float32, read back as the double the writer prints shortest.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  *end = '\0';
  return QJsonValue(std::strtod(text, nullptr));
}

QJsonValue real64(double value) {
  refuseNonFinite(value);
  return QJsonValue(value);
}

QJsonArray reals32(const std::vector<float>& values) {
  QJsonArray array;
  for (const float value : values) array.append(real32(value));
  return array;
}

QJsonArray reals64(const std::vector<double>& values) {
  QJsonArray array;
  for (const double value : values) array.append(real64(value));
  return array;
}

QJsonArray integers(const std::vector<int64_t>& values) {
  QJsonArray array;
  for (const int64_t value : values) array.append(QJsonValue(static_cast<qint64>(value)));
  return array;
}

QJsonArray texts(const std::vector<QString>& values) {
  QJsonArray array;
  for (const QString& value : values) array.append(value);
  return array;
}

void checkFinite(const QJsonValue& value) {
  if (value.isDouble()) {
    refuseNonFinite(value.toDouble());
  } else if (value.isArray()) {
    for (const QJsonValue& item : value.toArray()) checkFinite(item);
  } else if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) checkFinite(it.value());
  }
}

QJsonValue parseDocument(const QByteArray& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError) {
    throw DecodingError("invalid JSON: " + error.errorString().toStdString() + " at offset " +
                        std::to_string(error.offset));
  }
  if (document.isArray()) return document.array();
  return document.object();
}

QJsonObject parseObject(const QByteArray& text) {
  const QJsonValue value = parseDocument(text);
  if (!value.isObject()) throw DecodingError("invalid JSON: expected an object at the top level");
  return value.toObject();
}

bool namesFileInside(const std::string& name) {
  const std::filesystem::path path(name);
  if (path.empty() || path.has_root_path()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

Reader::Reader(const QJsonObject& object, QString where)
    : object_(object), where_(std::move(where)) {}

QString Reader::child(const QString& key) const { return where_ + QLatin1Char('.') + key; }

void Reader::fail(const QString& key, const char* expected) const {
  const QJsonValue value = object_.value(key);
  const char* found = value.isUndefined() ? "it is missing"
                      : value.isNull()    ? "it is null"
                                          : "it has another type";
  throw DecodingError(child(key).toStdString() + ": expected " + expected + ", but " + found);
}

bool Reader::has(const QString& key) const {
  const QJsonValue value = object_.value(key);
  return !value.isUndefined() && !value.isNull();
}

QJsonValue Reader::required(const QString& key) const { return object_.value(key); }

#define YARVEL_READ(Type, name, optName, expected, accept, convert) \
  Type Reader::name(const QString& key) const {                     \
    const QJsonValue value = required(key);                         \
    if (!(accept)) fail(key, expected);                             \
    return convert;                                                 \
  }                                                                 \
  std::optional<Type> Reader::optName(const QString& key) const {   \
    if (!has(key)) return std::nullopt;                             \
    return name(key);                                               \
  }

YARVEL_READ(QString, text, optText, "a text", value.isString(), value.toString())
YARVEL_READ(int64_t, integer, optInteger, "a whole number", isWhole(value), wholeOf(value))
YARVEL_READ(float, real32, optReal32, "a float32 number", fitsReal32(value),
            static_cast<float>(value.toDouble()))
YARVEL_READ(double, real64, optReal64, "a number", value.isDouble(), value.toDouble())
YARVEL_READ(bool, boolean, optBoolean, "a Boolean", value.isBool(), value.toBool())
YARVEL_READ(QJsonObject, object, optObject, "an object", value.isObject(), value.toObject())
YARVEL_READ(QJsonArray, array, optArray, "a list", value.isArray(), value.toArray())
YARVEL_READ(QUuid, uuid, optUuid, "a UUID text", value.isString() && isUuidText(value.toString()),
            QUuid::fromString(value.toString()))

#define YARVEL_READ_LIST(Type, name, optName, expected, accept, convert)       \
  std::vector<Type> Reader::name(const QString& key) const {                   \
    const QJsonValue value = required(key);                                    \
    if (!value.isArray()) fail(key, expected);                                 \
    bool ok = false;                                                           \
    auto out = listOf<Type>(                                                   \
        value.toArray(), [](const QJsonValue& item) { return accept; },        \
        [](const QJsonValue& item) { return convert; }, ok);                   \
    if (!ok) fail(key, expected);                                              \
    return out;                                                                \
  }                                                                            \
  std::optional<std::vector<Type>> Reader::optName(const QString& key) const { \
    if (!has(key)) return std::nullopt;                                        \
    return name(key);                                                          \
  }

YARVEL_READ_LIST(float, reals32, optReals32, "a list of float32 numbers", fitsReal32(item),
                 static_cast<float>(item.toDouble()))
YARVEL_READ_LIST(double, reals64, optReals64, "a list of numbers", item.isDouble(), item.toDouble())
YARVEL_READ_LIST(int64_t, integers, optIntegers, "a list of whole numbers", isWhole(item),
                 wholeOf(item))
YARVEL_READ_LIST(QString, texts, optTexts, "a list of texts", item.isString(), item.toString())

#undef YARVEL_READ
#undef YARVEL_READ_LIST

QString Reader::fileName(const QString& key, const char* folder) const {
  const QString name = text(key);
  if (!namesFileInside(name.toStdString())) {
    throw DecodingError(child(key).toStdString() + ": \"" + name.toStdString() +
                        "\" is not a file inside the " + folder);
  }
  return name;
}

}  // namespace yarvel::app::world::coding
