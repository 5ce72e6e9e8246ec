// File helpers of the terminal panel: private folders (0700) and files created exclusively,
// without following a final symbolic link, close-on-exec, 0600.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace yarvel::terminal {

// A failed POSIX call of the terminal panel, carrying its error number (EIO when none is known).
class TerminalPosixError : public std::system_error {
 public:
  TerminalPosixError(int error, const char* what);
};

// Throws TerminalPosixError with the current errno.
[[noreturn]] void throwPosixError(const char* what);

// Makes `folder` and every missing parent with permissions 0700; an existing folder is fine.
void makePrivateFolders(const std::filesystem::path& folder);

// Creates a new file for writing (exclusively, no final symbolic link, close-on-exec, 0600),
// relative to `folder` (AT_FDCWD for a plain path). Returns the descriptor or -1 with errno set.
int createPrivateFile(int folder, const std::filesystem::path& path);

// Writes every byte, retrying on EINTR; a write of 0 bytes counts as EIO. Returns 0 or the errno.
int writeAll(int descriptor, std::string_view bytes);

}  // namespace yarvel::terminal
