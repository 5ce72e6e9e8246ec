/*
 * Wraps the POSIX and std::filesystem calls the installer needs and turns their failures into
 * exceptions that carry the path and errno. Yes-or-no queries such as isDirectory return false on
 * an error instead of throwing. Path helpers work on text alone, except resolveSymlinks, which
 * consults the disk. The rest produces digests, random names and base64 text.
 */
#include "installer/file_ops.h"

#include "base/sha256.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "installer/errors.h"

namespace yarvel::installer {
namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every way out, including a throw; -1 means there is nothing to close. A
// copy would close the same descriptor twice, so keep it as a local.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};


// Sets a link's own times, not its target's. The result is ignored: times are best effort and do
// not fail a copy.
void copyTimes(const std::string& path, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// A write may accept only part of the data, so `done` moves on by what was taken until nothing is
// left. An interrupted call is repeated; `path` serves only the error.
void writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError(path, errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Names come in the order the file system returns them, hidden ones included; callers that need an
// order must sort.
std::vector<std::string> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw fileError(path, errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Empty pieces are dropped: "a,,b," gives "a" and "b", and an empty text gives no pieces.
std::vector<std::string> splitNonEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string readFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw fileError(path, errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError(path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Readers see either the old file or the complete new one. The temporary file sits in the same
// folder because rename cannot cross file systems. `mode` is still reduced by the process's umask.
void writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string temp = parentPath(path) + "/." + lastComponent(path) + ".tmp-" + uuidText();
  {
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (f.fd < 0) throw fileError(temp, errno);
    try {
      writeAll(f.fd, data, temp);
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (::fsync(f.fd) != 0) throw fileError(temp, errno);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, so the rename's error is saved first.
    int error = errno;
    ::unlink(temp.c_str());
    throw fileError(path, error);
  }
}

std::string fileDigest(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw fileError(path, errno);
  yarvel::Sha256 digest;
  // Reading in blocks of 1 MiB keeps memory use constant for large files.
  std::vector<char> block(1 << 20);
  for (;;) {
    ssize_t n = ::read(f.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError(path, errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  return digest.finish_hex();
}

std::string bytesDigest(const std::string& data) { return yarvel::sha256_hex(data); }

// Follows links, so a link whose target is gone counts as missing here but as present in
// itemExists.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool itemExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The regular-file test is needed because folders usually carry the execute bit too.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<unsigned> permissionsOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void setPermissions(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw fileError(path, errno);
}

// Folders that already exist are accepted. The last check reports a path that is still not a
// folder as ENOTDIR.
void createDirectories(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw fileError(path, error.value());
  if (!isDirectory(path)) throw fileError(path, ENOTDIR);
}

// A missing item is an error here; removeIfExists tolerates it. A link is removed itself, and its
// target stays.
void removeItem(const std::string& path) {
  if (!itemExists(path)) throw fileError(path, ENOENT);
  std::error_code error;
  fs::remove_all(path, error);
  if (error) throw fileError(path, error.value());
}

void removeIfExists(const std::string& path) {
  if (itemExists(path)) removeItem(path);
}

// rename alone would silently replace an existing file, so an occupied destination is refused
// first. There is no copy fallback: a move to another file system fails.
void moveItem(const std::string& from, const std::string& to) {
  if (!itemExists(from)) throw fileError(from, ENOENT);
  if (itemExists(to)) throw fileError(to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) throw fileError(to, errno);
}

// Copies links as links and keeps modes and times, but not owners; hard-linked files become
// separate ones. `to` must not exist yet, and a failure leaves the partial copy there.
void copyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) throw fileError(from, errno);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlink(from.c_str(), target.data(), PATH_MAX);
    if (n < 0) throw fileError(from, errno);
    if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
      throw fileError(to, errno);
    copyTimes(to, st);
  } else if (S_ISDIR(st.st_mode)) {
    // The folder starts as 0700 so that children can be created even when the source is read-only.
    // Its real mode follows once they are in, and the times come last because adding entries
    // changes them.
    if (::mkdir(to.c_str(), 0700) != 0) throw fileError(to, errno);
    for (const auto& name : listDirectory(from)) copyTree(from + "/" + name, to + "/" + name);
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw fileError(to, errno);
    copyTimes(to, st);
  } else if (S_ISREG(st.st_mode)) {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) throw fileError(from, errno);
    // The copy stays private to the user until its contents are complete and fchmod sets the
    // source's mode.
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) throw fileError(to, errno);
    std::vector<char> block(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fileError(from, errno);
      }
      if (n == 0) break;
      writeAll(out.fd, std::string(block.data(), static_cast<size_t>(n)), to);
    }
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw fileError(to, errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
  } else {
    throw fileError(from, ENOTSUP);
  }
}

// Works on the text only: "/a/./b/../c/" becomes "/a/c". A ".." is removed without looking at the
// disk, so the result can differ from the kernel's when the piece before it is a link.
std::string standardizePath(const std::string& path) {
  if (path.empty()) return path;
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// realpath needs an existing path, so missing trailing parts are set aside and added back. If
// "/link" points to "/data" and "new" is missing, "/link/new/file" gives "/data/new/file".
std::string resolveSymlinks(const std::string& path) {
  fs::path p(standardizePath(path));
  fs::path existing = p;
  fs::path rest;
  while (!existing.empty() && existing != existing.root_path() && !itemExists(existing.string())) {
    // The first join with an empty `rest` leaves a trailing slash, which the final standardizePath
    // removes.
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  char buffer[PATH_MAX];
  std::string base = existing.string();
  // When realpath fails, as for a link without a target, the path is kept unresolved.
  if (::realpath(base.c_str(), buffer)) base = buffer;
  std::string joined = rest.empty() ? base : (fs::path(base) / rest).string();
  return standardizePath(joined);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name gives ".", so the result can be used as a
// folder.
std::string parentPath(const std::string& path) {
  std::string p = standardizePath(path);
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  std::string p = standardizePath(path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Plain text joining: unlike with fs::path, an absolute second part does not replace the base.
std::string joinPath(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  if (base.back() == '/') return base + relative;
  return base + "/" + relative;
}

std::string uuidText() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  // These two lines set the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string hex = yarvel::hex_text(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Checks lead bytes and the number of continuation bytes after them. C0, C1 and values above F4
// cannot start a character, and a sequence cut off by the end of the text fails.
bool validUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    if (c < 0x80) extra = 0;
    else if (c >= 0xc2 && c <= 0xdf) extra = 1;
    else if (c >= 0xe0 && c <= 0xef) extra = 2;
    else if (c >= 0xf0 && c <= 0xf4) extra = 3;
    else return false;
    if (extra > 0 && i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

std::string base64Encode(const std::string& data) {
  // Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock adds a terminating zero.
  // For 32 bytes that is 45, cut back to 44 below.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64Decode(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("The saved installation state is damaged.");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, less 2 for the
  // padding, leaving 1. The test looks at the last characters, so the text must not end in a
  // newline.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() > 1 && text[text.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace yarvel::installer
