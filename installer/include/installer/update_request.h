#pragma once
// The updater's options and the request file the running application writes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::installer {

struct UpdateArguments {
  std::string app;
  int32_t parentPID = 0;
  std::string request;

  // None when no update option is present; throws InstallerFailure when they are malformed.
  static std::optional<UpdateArguments> parse(const std::vector<std::string>& arguments);
};

struct UpdateRequest {
  long long schema = 0;
  std::string nonce;
  double created_at = 0;
  std::string app_path;
  int32_t parent_pid = 0;
  uint64_t parent_start_seconds = 0;
  uint64_t parent_start_microseconds = 0;
  std::string current_build;
  std::string target_build;
  std::string target_release;

  // All ten keys required with their JSON types; throws the decoder's error.
  static UpdateRequest decode(const std::string& bytes);
  std::string encode() const;  // the application's form: keys in order, no sorting, no indentation
};

}  // namespace yarvel::installer
