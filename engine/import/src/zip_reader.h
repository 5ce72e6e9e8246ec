#pragma once
// A thin RAII reader over libzip: entries in central-directory order, streamed data.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>

namespace yarvel::engine::import {

struct ZipEntryInfo {
  std::string name;  // as stored (decoded as UTF-8 or CP437, as the archive says)
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t external_attributes = 0;
};

// Raised for a damaged archive or entry; what() is the reader's own text.
class ZipDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZipEntryStream {
 public:
  explicit ZipEntryStream(zip_file_t* file) : file_(file) {}
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  ~ZipEntryStream();
  // Up to `limit` bytes; empty at the end. Throws ZipDamaged for damaged data.
  std::string read(std::size_t limit);

 private:
  zip_file_t* file_;
};

class ZipReader {
 public:
  // Throws FileError when the file can't be opened, ZipDamaged when it is no zip archive.
  explicit ZipReader(const std::string& path);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  std::int64_t size() const { return count_; }
  ZipEntryInfo info(std::int64_t index) const;
  // Throws EntryEncrypted, EntryMethodUnsupported or ZipDamaged.
  std::unique_ptr<ZipEntryStream> open(std::int64_t index) const;

 private:
  zip_t* archive_ = nullptr;
  std::int64_t count_ = 0;
};

}  // namespace yarvel::engine::import
