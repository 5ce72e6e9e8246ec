// The engine's one reader of ZIP archives: the central directory in its own order with the sizes
// and attributes it declares, and an entry's bytes streamed or whole (stored or deflated, CRC
// checked, never more than the declared size). Zip64 records and data in front of the archive
// are understood. Nothing is written and nothing is read before it is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct z_stream_s;

namespace yarvel::engine::archive {

// A damaged archive or entry, or one this reader can't read; the text says what is wrong and the
// kind lets each area map it onto its own errors.
class ZipError : public std::runtime_error {
 public:
  enum class Kind {
    damaged,             // a broken directory, header or compressed stream, or a bad CRC
    encrypted,           // the entry is encrypted
    unsupported_method,  // a compression method other than stored or deflate
    oversize,            // the entry holds more than its declared size
  };
  ZipError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The archive file itself could not be opened; code is the errno value.
class ZipFileError : public std::runtime_error {
 public:
  ZipFileError(int code, const std::string& path);
  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  int code_;
  std::string path_;
};

// What the end record (or its zip64 form) declares, before the directory is read.
struct ZipEndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
};

struct ZipEntry {
  std::string name;  // the bytes as stored
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // as the directory declares it
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;  // the upper 16 bits are the Unix mode, where recorded
  std::uint16_t method = 0;
  std::uint16_t flags = 0;

  bool encrypted() const { return (flags & 1) != 0; }
  // The Unix file mode recorded in the external attributes (0 when none is).
  std::uint32_t mode() const { return external_attributes >> 16; }
  bool is_symlink() const { return (mode() & 0170000) == 0120000; }
  // The name as UTF-8: kept when flagged or already valid UTF-8, else decoded from CP437.
  std::string text_name() const;
};

class ZipReader;

// One entry's bytes in order, decompressed as they are asked for; the size and CRC are checked
// when the data ends. Lives no longer than its reader.
class ZipEntryStream {
 public:
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  ~ZipEntryStream();
  // Up to `limit` bytes; empty at the end. Throws ZipError.
  std::string read(std::size_t limit);

 private:
  friend class ZipReader;
  ZipEntryStream(const ZipReader& reader, const ZipEntry& entry, std::uint64_t data_at);
  void finish();

  const ZipReader& reader_;
  ZipEntry entry_;
  std::uint64_t input_at_ = 0;
  std::uint64_t input_left_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  std::unique_ptr<z_stream_s> inflate_;  // set for deflated data
  bool ended_ = false;
  std::vector<std::uint8_t> input_;
};

class ZipReader {
 public:
  // Called with the end record before the directory is read; throws to refuse the archive.
  using EndRecordCheck = std::function<void(const ZipEndRecord&)>;

  // Opens `path`. Throws ZipFileError when it cannot be opened; returns none when no end record
  // leading to a central directory is found; throws ZipError for a damaged directory.
  static std::optional<ZipReader> open(const std::string& path, const EndRecordCheck& check = {});

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The last entry of that name (as the interpreter's reader finds it); null when none.
  const ZipEntry* find(std::string_view name) const;
  // A stream over the entry's bytes. Throws ZipError for a damaged header, an encrypted entry or
  // an unsupported method.
  std::unique_ptr<ZipEntryStream> stream(const ZipEntry& entry) const;
  // The entry's bytes, decompressed and checked. Throws ZipError.
  std::vector<std::uint8_t> read(const ZipEntry& entry) const;
  // The last entry of that name; ZipError when none.
  std::vector<std::uint8_t> read(std::string_view name) const;

 private:
  friend class ZipEntryStream;
  ZipReader(int fd, std::uint64_t size) : fd_(fd), file_size_(size) {}
  void read_exact(std::uint64_t offset, void* out, std::size_t size) const;

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::int64_t concat_ = 0;  // bytes in front of the archive
  std::vector<ZipEntry> entries_;
};

}  // namespace yarvel::engine::archive
