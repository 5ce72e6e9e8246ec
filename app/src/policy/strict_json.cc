/*
 * Reads JSON documents whose shape must match exactly, and throws SidecarError on the first
 * mismatch. read_json_object() loads a file into an object, and StrictJsonReader then hands out
 * its values by key and type. The typed getters go through required(), so a missing or null key
 * fails the same way everywhere, and child() extends the dotted path so that messages name the
 * full place of a nested key.
 */
#include "app/policy/strict_json.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

#include "app/policy/errors.h"

namespace yarvel::app::policy {

// The document argument is only a label for messages. Opening, parsing and the top-level type fail
// separately, so the text tells an unreadable file from a malformed one.
QJsonObject read_json_object(const std::filesystem::path& path, const std::string& document) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    throw SidecarError(document + " " + path.string() + ": " + file.errorString().toStdString());
  }
  QJsonParseError error;
  const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError) {
    throw SidecarError(document + " " + path.string() + ": " + error.errorString().toStdString());
  }
  // A top-level array is valid JSON but has no keys to read.
  if (!json.isObject()) throw SidecarError(document + " " + path.string() + ": expected an object");
  return json.object();
}

StrictJsonReader::StrictJsonReader(const QJsonObject& object, std::string document, std::string path)
    : object_(object), document_(std::move(document)), path_(std::move(path)) {}

// The path already ends in a dot for a nested reader: from an empty path, child("a") failing on
// "b" reports "a.b".
void StrictJsonReader::fail(const char* key, const std::string& what) const {
  throw SidecarError(document_ + ": " + path_ + key + ": " + what);
}

// Null counts as missing, so an optional key can be tested here before a getter is called.
bool StrictJsonReader::present(const char* key) const {
  return object_.contains(key) && !object_.value(key).isNull();
}

QJsonValue StrictJsonReader::required(const char* key) const {
  if (!present(key)) fail(key, "required key missing");
  return object_.value(key);
}

// The child inherits the document label, and its path gains this key.
StrictJsonReader StrictJsonReader::child(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isObject()) fail(key, "expected an object");
  return StrictJsonReader(v.toObject(), document_, path_ + key + ".");
}

double StrictJsonReader::number(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isDouble()) fail(key, "expected a number");
  return v.toDouble();
}

// 3.0 passes and 3.5 does not. The limit of 9.0e15 lies just below 2^53, up to which a double
// holds every whole number exactly, so the cast loses nothing.
std::int64_t StrictJsonReader::integer(const char* key) const {
  const double d = number(key);
  if (std::floor(d) != d || std::fabs(d) > 9.0e15) fail(key, "expected an integer");
  return static_cast<std::int64_t>(d);
}

std::string StrictJsonReader::text(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isString()) fail(key, "expected a string");
  return v.toString().toStdString();
}

bool StrictJsonReader::boolean(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isBool()) fail(key, "expected a boolean");
  return v.toBool();
}

// One item of another type rejects the whole list; an empty list is accepted.
std::vector<double> StrictJsonReader::doubles(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isArray()) fail(key, "expected a list of numbers");
  std::vector<double> out;
  for (const QJsonValue item : v.toArray()) {
    if (!item.isDouble()) fail(key, "expected a list of numbers");
    out.push_back(item.toDouble());
  }
  return out;
}

// Checks through doubles() and then narrows each value, so a decimal such as 0.1 is rounded to the
// nearest float.
std::vector<float> StrictJsonReader::floats(const char* key) const {
  const std::vector<double> wide = doubles(key);
  return {wide.begin(), wide.end()};
}

// Rows may be empty or differ in length; a caller that needs a rectangle must check that itself.
// The message names the key, not the row.
std::vector<std::vector<float>> StrictJsonReader::float_lists(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isArray()) fail(key, "expected a list of lists of numbers");
  std::vector<std::vector<float>> out;
  for (const QJsonValue row : v.toArray()) {
    if (!row.isArray()) fail(key, "expected a list of lists of numbers");
    std::vector<float> values;
    for (const QJsonValue item : row.toArray()) {
      if (!item.isDouble()) fail(key, "expected a list of lists of numbers");
      values.push_back(static_cast<float>(item.toDouble()));
    }
    out.push_back(std::move(values));
  }
  return out;
}

// Items are not converted: a number in the list fails instead of becoming text.
std::vector<std::string> StrictJsonReader::texts(const char* key) const {
  const QJsonValue v = required(key);
  if (!v.isArray()) fail(key, "expected a list of strings");
  std::vector<std::string> out;
  for (const QJsonValue item : v.toArray()) {
    if (!item.isString()) fail(key, "expected a list of strings");
    out.push_back(item.toString().toStdString());
  }
  return out;
}

}  // namespace yarvel::app::policy
