/*
 * Copies bytes unchanged between strings and files through binary streams, and makes a file's
 * parent folders before writing to it.
 */
#pragma once
// Whole-file reads and writes for the upload tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace yarvel::engine::import::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Inserts nothing when the file couldn't be opened, so the result is then an empty string.
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace yarvel::engine::import::testing
