#pragma once
// Errors of the project archive: every refusal carries the user's sentence (ValueError).

#include <stdexcept>
#include <string>

namespace yarvel::engine::project {

class ProjectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required key is missing from an argument mapping or a record (KeyError); what() is the key.
class MissingKey : public std::runtime_error {
 public:
  explicit MissingKey(const std::string& key) : std::runtime_error(key) {}
};

}  // namespace yarvel::engine::project
