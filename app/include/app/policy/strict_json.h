// Strict reading of one JSON object's keys, as the policy files are read: a required key that is
// missing or null, or a value of the wrong type, fails with the key's path; an optional key that
// is absent or null reads as absent. Numbers are read as the caller's width.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::app::policy {

// The JSON object a file holds; SidecarError naming `document` and the file when it cannot be
// read, does not parse or is not an object.
QJsonObject read_json_object(const std::filesystem::path& path, const std::string& document);

class StrictJsonReader {
 public:
  // `document`: what the failure names first ("policy sidecar", "init.json"); `path`: the key
  // path of this object inside it, ending in "." when not empty.
  StrictJsonReader(const QJsonObject& object, std::string document, std::string path = "");

  [[noreturn]] void fail(const char* key, const std::string& what) const;
  bool present(const char* key) const;
  QJsonValue required(const char* key) const;
  // A reader of the object under `key` (present and an object, else a failure).
  StrictJsonReader child(const char* key) const;

  double number(const char* key) const;
  std::int64_t integer(const char* key) const;
  std::string text(const char* key) const;
  bool boolean(const char* key) const;
  std::vector<float> floats(const char* key) const;
  std::vector<double> doubles(const char* key) const;
  std::vector<std::vector<float>> float_lists(const char* key) const;
  std::vector<std::string> texts(const char* key) const;

  template <class T, class Read>
  std::optional<T> optional(const char* key, Read read) const {
    return present(key) ? std::optional<T>((this->*read)(key)) : std::nullopt;
  }

 private:
  QJsonObject object_;
  std::string document_;
  std::string path_;
};

}  // namespace yarvel::app::policy
