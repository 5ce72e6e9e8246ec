#pragma once
// The installer's errors. Every refusal the installer decides itself is an InstallerFailure whose
// message is the sentence the user sees; file-system errors are std::system_error with the
// system's own text.

#include <stdexcept>
#include <string>
#include <system_error>

namespace yarvel::installer {

class InstallerFailure : public std::runtime_error {
 public:
  explicit InstallerFailure(const std::string& message) : std::runtime_error(message) {}
  const char* message() const noexcept { return what(); }
};

// The running application cancelled the update through its cancel file.
class UpdateCancelled : public std::runtime_error {
 public:
  UpdateCancelled()
      : std::runtime_error("The update was cancelled. Your app and projects were left unchanged.") {}
};

// The file system's error for `path`, worded as the system words it.
std::system_error fileError(const std::string& path, int error);

}  // namespace yarvel::installer
