/*
 * Lists the code found in a zip and unpacks zips into a folder, within limits on entry count,
 * unpacked size, compression ratio and free space. Both entry points take a JSON argument, open
 * the archive with open_zip and turn a ZipError into the module's own errors through fail_zip.
 * Extraction checks the archive as a whole before it writes the first entry, then takes entries
 * one by one: path check, link skip, code filter, and a part file renamed over the target. Last, a
 * lone top folder is lifted away, which also rewrites the dropped names gathered on the way.
 */
#include "import/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/json_helpers.h"
#include "import/constants.h"
#include "import/errors.h"
#include "archive/zip_reader.h"
#include "text.h"

namespace fs = std::filesystem;

namespace yarvel::engine::import {

using archive::ZipEntry;
using archive::ZipError;
using archive::ZipReader;

namespace {

constexpr std::size_t kChunk = 1048576;
// Progress is rewritten when the written total crosses a multiple of this, 16 chunks of kChunk, so
// small reads don't each cost a file rename.
constexpr std::uint64_t kProgressStep = 16777216;
// Bytes that must stay free after unpacking when the caller gives no min_free: 200 MiB.
constexpr std::int64_t kDefaultReserve = 209715200;
constexpr double kGB = 1073741824.0;
constexpr double kMB = 1048576.0;

// Backslashes count as separators, so the later prefix, suffix and segment tests see one spelling
// of a path.
std::string slashed(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// The result refers into `arg`, which must outlive it. An argument that isn't an object is
// reported as a missing key too.
const Json& required(const Json& arg, const char* key) {
  if (!arg.is_object() || !arg.contains(key)) throw MissingKey(key);
  return arg.at(key);
}

// An absent or falsy list comes back empty, which turns the name filter off. Items are lower-cased
// because code_name compares them with lower-cased segments.
std::vector<std::string> extension_list(const Json& arg) {
  std::vector<std::string> exts;
  if (!arg.contains("drop_exts") || !common::truthy(arg["drop_exts"])) return exts;
  for (const auto& item : arg["drop_exts"]) exts.push_back(py_lower(py_str(item)));
  return exts;
}

[[noreturn]] void fail_format(const std::string& message) { fail("unsupported_format", message); }

// The archive's reader, with the file errors of the interpreter's reader.
ZipReader open_zip(const std::string& path) {
  auto opened = [&] {
    try {
      return ZipReader::open(path);
    } catch (const archive::ZipFileError& error) {
      if (error.code() == ENOENT) throw FileNotFound(error.what());
      throw FileError(error.what());
    }
  };
  std::optional<ZipReader> reader = opened();
  // No reader is reported as a damaged archive, so the caller's catch turns it into
  // unsupported_format.
  if (!reader) throw ZipError(ZipError::Kind::damaged, "Not a zip archive");
  return std::move(*reader);
}

// Maps the reader's failure, while reading the entry stored as `stored`, onto the module's errors.
[[noreturn]] void fail_zip(const ZipError& error, const std::string& stored) {
  // Each case throws, `damaged` by way of the call after the switch, so [[noreturn]] holds. Only
  // the oversize message uses `stored`.
  switch (error.kind()) {
    case ZipError::Kind::encrypted:
      throw EntryEncrypted("File is encrypted, password required for extraction");
    case ZipError::Kind::unsupported_method:
      throw EntryMethodUnsupported("That compression method is not supported");
    case ZipError::Kind::oversize:
      fail_format(stored + " is bigger than the archive says");
    case ZipError::Kind::damaged:
      break;
  }
  fail_format(std::string("Not a valid .zip archive: ") + error.what());
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  // errno is copied first because building the text may change it. For the same reason, call this
  // straight after the failing call, with no other work between.
  const int code = errno;
  const std::string text = "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" +
                      path.string() + "'" + (what.empty() ? "" : " (" + what + ")");
  if (code == ENOENT) throw FileNotFound(text);
  throw FileError(text);
}

std::int64_t free_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) throw_errno("free space", folder);
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before the product so it is computed in 64 bits.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Compares text only, so both paths must already be canonical. The added "/" keeps "/data/out2"
// from passing as inside "/data/out"; a root of "/" already ends in one.
bool inside(const fs::path& target, const fs::path& root) {
  const std::string t = target.string(), r = root.string();
  return t == r || starts_with(t, r == "/" ? r : r + "/");
}

// Writes the progress file through a ".tmp" sibling and one atomic rename.
void write_progress(const std::string& path, std::uint64_t done, std::uint64_t total) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename, and flush() is checked because the
    // destructor would lose a write error.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw_errno("", tmp);
    out << done << ' ' << total;
    if (!out.flush()) throw_errno("", tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("", path);
}

// A new file beside `target` that only this call holds; renamed over the target when complete,
// so that an existing link at the target is replaced rather than written through.
class PartFile {
 public:
  explicit PartFile(const fs::path& target) : target_(target) {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The part file sits in the target's own folder so that the rename stays on one file system.
      // That folder must exist already.
      path_ = target.parent_path() / (".yarvel_part_" + std::to_string(seed()));
      // O_EXCL refuses a name that is taken, even by a link. Only that case tries another random
      // name; other errors end the loop at once.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) throw_errno("", target);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Without a commit the part file is removed, so an exception while writing leaves the target as
  // it was.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // write() may take fewer bytes than offered, so the loop drops what was taken and goes on
      // with the rest.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("", target_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void commit() {
    // close() can report a late write error, so it is checked before the rename. fd_ becomes -1
    // either way, which keeps the destructor from closing it twice.
    if (::close(fd_) != 0) {
      fd_ = -1;
      throw_errno("", target_);
    }
    fd_ = -1;
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw_errno("", target_);
    // Set only after the rename, so a failed commit still has its part file unlinked.
    committed_ = true;
  }

 private:
  fs::path target_, path_;
  int fd_ = -1;
  bool committed_ = false;
};

struct KeptEntry {
  // Points into the reader's entry list, so the reader must outlive this.
  const ZipEntry* entry;
  std::string name;  // as stored, in UTF-8
};

// Lexically normalised "/"-separated name, for telling whether two entries land on one file.
std::string lexical_name(const std::string& name) {
  // "a/./b", "a//b" and "a/x/../b/" all become "a/b".
  std::string normal = fs::path(name).lexically_normal().generic_string();
  while (!normal.empty() && normal.back() == '/') normal.pop_back();
  return normal;
}

// Two entries that name one file on a case-insensitive or normalising file system, but are
// spelled differently, are refused before anything is written.
void refuse_aliases(const std::vector<KeptEntry>& kept) {
  std::map<std::string, std::pair<std::string, std::string>> seen;  // key -> (lexical, stored)
  for (const auto& entry : kept) {
    // Links are left out because extraction doesn't create them.
    if (entry.entry->is_symlink()) continue;
    const std::string lexical = lexical_name(slashed(entry.name));
    if (lexical.empty() || lexical == ".") continue;
    auto [it, added] = seen.try_emplace(file_identity_key(lexical), lexical, entry.name);
    // Repeated entries with the same lexical name pass; on extraction the later file replaces the
    // earlier one.
    if (!added && it->second.first != lexical)
      fail_format("The archive has two entries for the same file: " + it->second.second +
                  " and " + entry.name);
  }
}

void unwrap(const fs::path& dest, Json& result, bool has_exts) {
  std::vector<fs::path> visible;
  for (const auto& item : fs::directory_iterator(dest)) {
    const std::string name = item.path().filename().string();
    // These names stay in the folder but don't count, so a "__MACOSX" beside the one real folder
    // doesn't stop the unwrapping.
    if (starts_with(name, ".") || name == "__MACOSX") continue;
    visible.push_back(item.path());
  }
  // symlink_status doesn't follow links, so a link to a folder is not unwrapped.
  if (visible.size() != 1 || !fs::is_directory(fs::symlink_status(visible[0]))) return;
  const std::string top = visible[0].filename().string();
  const fs::path hidden = dest / ".yarvel_unzip_root";
  // The folder is renamed first so that a child of the same name, as in "robot/robot", can move up
  // without a clash.
  fs::rename(visible[0], hidden);
  // The children are listed in full before any is moved, so the folder doesn't change under its
  // own iterator.
  std::vector<fs::path> children;
  for (const auto& item : fs::directory_iterator(hidden)) children.push_back(item.path());
  for (const auto& child : children) fs::rename(child, dest / child.filename());
  fs::remove(hidden);
  result["unwrapped"] = top;
  if (has_exts) {
    // Dropped names were recorded with the top folder, so "robot/run.py" becomes "run.py" to match
    // the new layout. "dropped" must be in the result before this runs.
    const std::string prefix = top + "/";
    for (auto& name : result["dropped"]) {
      const std::string text = name.get<std::string>();
      if (starts_with(text, prefix)) name = text.substr(prefix.size());
    }
  }
}

}  // namespace

// Tests each path segment, not just the file name: with ".py", "tool.py/data.txt" matches. `exts`
// must be lower-case already.
bool code_name(std::string_view name, const std::vector<std::string>& exts) {
  if (exts.empty()) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) {
      const std::string segment = py_lower(name.substr(start, end - start));
      for (const auto& ext : exts)
        if (ends_with(segment, ext)) return true;
    }
    // After the last segment `end` is the name's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return false;
}

bool code_head(std::string_view head) {
  const std::string_view h = head.substr(0, 16);
  // The "\0asm" entry needs its explicit length, since a plain literal would be measured as empty
  // at its first byte.
  static constexpr std::array<std::string_view, 5> kPrefixes = {
      "#!", "\x7f" "ELF", "MZ", std::string_view("\0asm", 4), "<?php"};
  for (auto prefix : kPrefixes)
    if (starts_with(h, prefix)) return true;
  static constexpr std::array<std::string_view, 5> kMagic = {
      "\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe",
      "\xca\xfe\xba\xbe"};
  for (auto magic : kMagic)
    if (h.substr(0, 4) == magic) return true;
  if (h.size() < 4) return false;
  // The first two bytes are read as a little-endian number: 0xA7 0x0D gives 167 + 256 * 13 = 3495,
  // which is in range and matches if "\r\n" follows.
  const unsigned number = static_cast<unsigned char>(h[0]) + 256u * static_cast<unsigned char>(h[1]);
  return h[2] == '\r' && h[3] == '\n' && number >= 3000 && number < 4000;
}

Json zip_code_entries(const Json& arg, bool is_mac) {
  const std::string zip_path = required(arg, "zip").get<std::string>();
  const std::vector<std::string> drop = extension_list(arg);
  // On by default here, whereas extract_zip turns it on by default only when drop_exts has items.
  const bool check_code = arg.contains("check_code") ? common::truthy(arg["check_code"]) : true;
  Json code = Json::array();
  std::int64_t entries = 0;
  try {
    const ZipReader reader = open_zip(zip_path);
    const auto& list = reader.entries();
    entries = static_cast<std::int64_t>(list.size());
    // With is_mac false only the first MAX_ZIP_ENTRIES are examined, but "entries" still reports
    // the full count.
    const std::int64_t chosen = is_mac ? entries : std::min(entries, MAX_ZIP_ENTRIES);
    for (std::int64_t i = 0; i < chosen; ++i) {
      const ZipEntry& entry = list[static_cast<std::size_t>(i)];
      const std::string name = slashed(entry.text_name());
      if (code_name(name, drop)) {
        code.push_back(name);
        continue;
      }
      if (!check_code || ends_with(name, "/")) continue;
      // An entry that can't be read counts as code.
      try {
        if (code_head(reader.stream(entry)->read(16))) code.push_back(name);
      } catch (const ZipError&) {
        code.push_back(name);
      }
    }
  } catch (const ZipError& error) {
    fail_zip(error, "");
  }
  return Json{{"code", code}, {"entries", entries}};
}

// Throws on the first bad entry. Files committed before that stay in the destination; only the
// current part file is removed.
Json extract_zip(const Json& arg, bool is_mac) {
  const std::string zip_path = required(arg, "zip").get<std::string>();
  const Json dest_value = required(arg, "dest");
  const std::string dest_text = dest_value.get<std::string>();
  const std::string progress =
      arg.contains("progress") && common::truthy(arg["progress"]) ? arg["progress"].get<std::string>()
                                                                  : std::string();
  const std::vector<std::string> exts = extension_list(arg);
  const bool check_code = arg.contains("check_code") ? common::truthy(arg["check_code"]) : !exts.empty();
  std::int64_t reserve = kDefaultReserve;
  // A falsy min_free keeps the default reserve; otherwise a string, a float or an integer is
  // accepted.
  if (arg.contains("min_free") && common::truthy(arg["min_free"])) {
    const Json& value = arg["min_free"];
    if (value.is_string()) {
      try {
        reserve = std::stoll(value.get<std::string>());
      } catch (const std::exception&) {
        throw std::invalid_argument("invalid literal for int() with base 10: '" +
                                    value.get<std::string>() + "'");
      }
    } else if (value.is_number_float()) {
      reserve = static_cast<std::int64_t>(value.get<double>());
    } else {
      reserve = value.get<std::int64_t>();
    }
  }
  Json dropped = Json::array();

  fs::create_directories(dest_text);
  // canonical() needs an existing path, so the folder is created first. The resolved root is what
  // inside() compares targets with.
  const fs::path root = fs::canonical(dest_text);
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    if (!progress.empty()) write_progress(progress, done, total);
  };

  std::string reading;  // the entry being read, for the reader's failures
  try {
    const ZipReader reader = open_zip(zip_path);
    std::vector<KeptEntry> kept;
    for (const ZipEntry& entry : reader.entries()) {
      std::string name = entry.text_name();
      if (starts_with(slashed(name), "__MACOSX/") || ends_with(name, ".DS_Store")) continue;
      kept.push_back({&entry, std::move(name)});
    }
    const auto count = static_cast<std::int64_t>(kept.size());
    const std::int64_t max_entries = is_mac ? kDesktopMaxZipEntries : MAX_ZIP_ENTRIES;
    if (count > max_entries)
      fail_format("The archive has " + std::to_string(count) + " entries (at most " +
                  std::to_string(max_entries) + ")");
    std::uint64_t total = 0;
    // These are the sizes the archive declares, so the limits below can be judged without
    // unpacking anything.
    for (const auto& entry : kept) total += entry.entry->uncompressed_size;
    const std::int64_t max_bytes = is_mac ? kDesktopMaxZipBytes : MAX_ZIP_BYTES;
    if (total > static_cast<std::uint64_t>(max_bytes))
      fail_format("The archive unpacks to " + fixed(static_cast<double>(total) / kGB, 1) +
                  " GB (at most " + fixed(static_cast<double>(max_bytes) / kGB, 0) + " GB)");
    const auto archive_bytes = static_cast<std::uint64_t>(fs::file_size(zip_path));
    // Dividing the total, rather than multiplying the archive's size, can't overflow. Archives
    // that unpack to kBombMinBytes or less skip the ratio test.
    if (total > static_cast<std::uint64_t>(kBombMinBytes) &&
        total / static_cast<std::uint64_t>(kMaxZipRatio) > archive_bytes)
      fail_format("The archive unpacks to " + fixed(static_cast<double>(total) / kGB, 1) +
                  " GB from " + fixed(static_cast<double>(archive_bytes) / kMB, 1) +
                  " MB (more than " + std::to_string(kMaxZipRatio) +
                  " times its size), so it is refused as a zip bomb");
    const std::int64_t free = free_bytes(root);
    // Signed arithmetic lets a reserve larger than the free space give a negative limit, which
    // refuses, instead of wrapping round. With 300 MB free and 200 MB reserved, up to 100 MB fits.
    if (static_cast<long double>(total) > static_cast<long double>(free) - reserve)
      fail_format("Not enough free space: the archive unpacks to " +
                  fixed(static_cast<double>(total) / kMB, 0) + " MB, " +
                  fixed(static_cast<double>(free) / kMB, 0) + " MB free");
    refuse_aliases(kept);

    std::uint64_t written = 0;
    report(0, total);
    for (const auto& entry : kept) {
      const std::string& stored = entry.name;
      const std::string name = slashed(stored);
      // Joining an absolute name to `root` would discard `root`, so "/x", "\x" and "C:x" are
      // refused by name first.
      if (starts_with(name, "/") ||
          (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
           static_cast<unsigned char>(name[0]) < 0x80 && name[1] == ':'))
        fail_format("The archive has an absolute path: " + stored);
      // Resolves ".." and links that already exist on disk, so inside() judges where the file
      // would really land.
      const fs::path target = fs::weakly_canonical(root / name);
      if (!inside(target, root)) fail_format("The archive has an unsafe path: " + stored);
      // Links are skipped after the path checks, so a link with an unsafe name still fails the
      // archive.
      if (entry.entry->is_symlink()) continue;
      if (!exts.empty() && code_name(name, exts)) {
        if (!ends_with(name, "/")) dropped.push_back(name);
        continue;
      }
      if (ends_with(name, "/")) {
        fs::create_directories(target);
        continue;
      }
      fs::create_directories(target.parent_path());
      reading = stored;
      auto stream = reader.stream(*entry.entry);
      // The first chunk serves both the code check and the copy, so a dropped file never gets a
      // part file.
      std::string chunk = stream->read(kChunk);
      if (check_code && code_head(chunk)) {
        dropped.push_back(name);
        continue;
      }
      PartFile out(target);
      while (!chunk.empty()) {
        out.write(chunk);
        written += chunk.size();
        // The remainder is smaller than the chunk just added only when a multiple of the step was
        // reached or crossed: 16000000 plus 1048576 is 17048576, whose remainder 271360 is below
        // 1048576.
        if (!progress.empty() && written % kProgressStep < chunk.size()) report(written, total);
        chunk = stream->read(kChunk);
      }
      // An empty entry skips the loop and still gets its empty file here.
      out.commit();
      reading.clear();
    }
    // Skipped and dropped entries never reach `written`, so the last report sets the count to the
    // total.
    report(total, total);
  } catch (const ZipError& error) {
    fail_zip(error, reading);
  }

  Json result = Json::object();
  result["folder"] = dest_value;
  if (!exts.empty()) result["dropped"] = dropped;
  unwrap(dest_text, result, !exts.empty());
  return result;
}

void fail(const std::string& kind, const std::string& message) {
  // fail_format is [[noreturn]] and relies on this throwing.
  throw RobotImportError(kind, message);
}

}  // namespace yarvel::engine::import
