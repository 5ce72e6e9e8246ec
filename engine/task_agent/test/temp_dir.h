/*
 * Gives a test its own folder for as long as a TempDir lives, and reads a text file back as lines.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with the object.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace yarvel::engine::task_agent::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // Two random numbers in the name keep parallel test runs apart.
    path_ = std::filesystem::temp_directory_path() /
            ("yarvel-task-agent-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty list.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace yarvel::engine::task_agent::testing
