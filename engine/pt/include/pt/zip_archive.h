// A small reader of ZIP archives: the central directory in its own order with the sizes it
// declares, and one entry's bytes at a time (stored or deflated, CRC checked, never more than the
// declared size). Zip64 records and data in front of the archive are understood. Nothing is
// written and nothing is read before it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yarvel::engine::pt {

// A damaged archive or entry; the text says what is wrong.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipEntry {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // as the directory declares it
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

class ZipArchive {
 public:
  // Opens `path`. Throws FileSystemError when it cannot be opened; returns none when no end record
  // leading to a central directory is found; throws ZipError for a damaged directory.
  static std::optional<ZipArchive> open(const std::string& path);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive();

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry's bytes, decompressed and checked. Throws ZipError.
  std::vector<std::uint8_t> read(const ZipEntry& entry) const;
  // The last entry of that name (as the interpreter's reader finds it); ZipError when none.
  std::vector<std::uint8_t> read(std::string_view name) const;

 private:
  ZipArchive(int fd, std::uint64_t size) : fd_(fd), file_size_(size) {}
  void read_exact(std::uint64_t offset, void* out, std::size_t size) const;

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::int64_t concat_ = 0;  // bytes in front of the archive
  std::vector<ZipEntry> entries_;
};

}  // namespace yarvel::engine::pt
