/*
 * Words file errors the way Python does, as in "[Errno 2] No such file or directory: 'x'", and
 * gives a missing file its own exception type.
 */
#include "pt/errors.h"

#include <cerrno>
#include <cstring>

namespace yarvel::engine::pt {

FileSystemError::FileSystemError(int code, const std::string& path)
    : std::runtime_error("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" +
                         path + "'"),
      code_(code) {}

void throw_file_error(int code, const std::string& path) {
  if (code == ENOENT) throw FileNotFound(code, path);
  throw FileSystemError(code, path);
}

}  // namespace yarvel::engine::pt
