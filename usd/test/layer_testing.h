// Helpers shared by the USD tests: layer comparison, test data paths, scratch folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "usd/layer.h"

namespace usd::testing {

inline std::string testdata(const std::string& relative) {
  return std::string(YARVEL_TESTDATA_DIR) + "/usd/" + relative;
}

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every spec of one layer is in the other with the same type and fields.
inline ::testing::AssertionResult same_layer(const Layer& a, const Layer& b) {
  for (const auto& [path, spec] : a.specs()) {
    const Spec* other = b.get_spec(path);
    if (!other) return ::testing::AssertionFailure() << "only the first layer has " << path.str();
    if (other->type != spec.type)
      return ::testing::AssertionFailure() << "spec types differ at " << path.str();
    for (const auto& [field, value] : spec.fields) {
      const Value* v = other->field(field);
      if (!v)
        return ::testing::AssertionFailure()
               << "only the first layer has " << path.str() << " " << field;
      if (*v != value)
        return ::testing::AssertionFailure()
               << path.str() << " " << field << " differs: " << value_to_text(value) << " vs "
               << value_to_text(*v) << " (" << value.type_name() << " vs " << v->type_name() << ")";
    }
    for (const auto& [field, value] : other->fields)
      if (!spec.field(field))
        return ::testing::AssertionFailure()
               << "only the second layer has " << path.str() << " " << field;
  }
  for (const auto& [path, spec] : b.specs())
    if (!a.get_spec(path))
      return ::testing::AssertionFailure() << "only the second layer has " << path.str();
  return ::testing::AssertionSuccess();
}

inline Layer::Ptr parse(const std::string& text, const std::string& name = "test.usda") {
  auto layer = Layer::create_anonymous(name);
  layer->import_from_string(text);
  return layer;
}

// A fresh folder under the system temp folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("yarvel_usd_" + name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& text = "") const {
    std::string p = (path_ / name).string();
    if (!text.empty()) {
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      std::ofstream(p, std::ios::binary) << text;
    }
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace usd::testing
