/*
 * Small POSIX helpers that create owner-only folders and files and write data out in full. Folder
 * creation throws on failure, file creation returns openat's descriptor or -1 with errno set, and
 * writing returns 0 or an errno value, so each caller has to check in its own way.
 */
#include "terminal/terminal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace yarvel::terminal {

TerminalPosixError::TerminalPosixError(int error, const char* what)
    : std::system_error(error > 0 ? error : EIO, std::generic_category(), what) {}

void throwPosixError(const char* what) { throw TerminalPosixError(errno, what); }

void makePrivateFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& component : folder) {
    partial /= component;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    // An existing component is accepted only if stat, which follows symbolic links, finds a
    // folder; its mode is left unchanged.
    if (errno != EEXIST) throwPosixError("mkdir");
    struct stat info;
    if (stat(partial.c_str(), &info) != 0) throwPosixError("stat");
    if (!S_ISDIR(info.st_mode)) throw TerminalPosixError(ENOTDIR, "mkdir");
  }
}

int createPrivateFile(int folder, const std::filesystem::path& path) {
  return openat(folder, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int writeAll(int descriptor, std::string_view bytes) {
  size_t position = 0;
  while (position < bytes.size()) {
    ssize_t written = ::write(descriptor, bytes.data() + position, bytes.size() - position);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno != 0 ? errno : EIO;
    // A write that makes no progress would otherwise repeat forever.
    if (written == 0) return EIO;
    position += static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace yarvel::terminal
