/*
 * Reads zip archives through a file descriptor: opening locates the end record, follows zip64 data
 * if present and parses the central directory into entries, and member data is read and unpacked
 * only on request. Opening has separate outcomes: a file error if the path can't be opened, an
 * empty optional if the file doesn't look like a zip, and ZipError if the directory itself is
 * damaged. File contents are fetched through one bounds-checked read. Stored offsets are corrected
 * by a shift worked out at opening, so bytes placed before the archive are tolerated.
 */
#include "pt/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pt/errors.h"

namespace yarvel::engine::pt {

namespace {

// These are the fixed parts of the records; names, extra fields and comments follow them. 65535 is
// the largest value a 16-bit comment length can hold.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kChunk = 1 << 20;

// Zip numbers are little-endian: bytes 34 12 read as 0x1234. Working byte by byte avoids any need
// for alignment.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// The caller must make sure that four bytes are readable at p.
bool has_signature(const std::uint8_t* p, std::uint8_t a, std::uint8_t b) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

}  // namespace

// The size is compared with what remains after offset, because offset + size could wrap around.
// pread may return less than asked, so the loop goes on until all bytes are in; a zero return
// means the file ended earlier than its recorded size.
void ZipArchive::read_exact(std::uint64_t offset, void* out, std::size_t size) const {
  if (offset > file_size_ || size > file_size_ - offset) throw ZipError("the archive is truncated");
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw ZipError("the archive is truncated");
    p += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

std::optional<ZipArchive> ZipArchive::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error(errno, path);
  // Zeroed so that after a failed fstat the mode test sees no directory and errno is reported.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    // The code is saved before close, which may overwrite errno.
    const int code = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw_file_error(code, path);
  }
  // From here the archive owns the descriptor, so each early return or throw below closes it
  // through the destructor.
  ZipArchive archive(fd, static_cast<std::uint64_t>(info.st_size));
  const std::uint64_t size = archive.file_size_;
  // This also keeps tail_size - kEndRecordSize below from wrapping.
  if (size < kEndRecordSize) return std::nullopt;

  // The end record: first where an archive without a comment has it, else searched backwards.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + kMaxCommentSize));
  std::vector<std::uint8_t> tail(tail_size);
  try {
    archive.read_exact(size - tail_size, tail.data(), tail_size);
  } catch (const ZipError&) {
    return std::nullopt;
  }
  std::optional<std::size_t> end_at;
  // Runs from the last position where a whole end record fits down to 0. A 100-byte tail starts at
  // 78, and a 22-byte tail tries only 0. The 22 bytes left after any hit cover the field reads
  // that follow.
  for (std::size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
    if (has_signature(&tail[i], 5, 6)) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::nullopt;
  const std::uint8_t* end = &tail[*end_at];
  const std::uint64_t end_offset = size - tail_size + *end_at;
  std::uint64_t count = u16(end + 10);
  std::uint64_t cd_size = u32(end + 12);
  std::uint64_t cd_offset = u32(end + 16);
  std::uint64_t cd_end = end_offset;

  // A zip64 locator sits just in front of the end record.
  if (end_offset >= 20) {
    std::uint8_t locator[20];
    archive.read_exact(end_offset - 20, locator, sizeof locator);
    if (has_signature(locator, 6, 7)) {
      const std::uint64_t record_offset = u64(locator + 8);
      std::uint8_t record[56];
      if (end_offset < 20 + sizeof record) return std::nullopt;
      // The record is taken from the 56 bytes directly before the locator, not from the offset the
      // locator stores, so a prefix in front of the archive doesn't disturb it.
      archive.read_exact(end_offset - 20 - sizeof record, record, sizeof record);
      if (!has_signature(record, 6, 6)) return std::nullopt;
      count = u64(record + 32);
      cd_size = u64(record + 40);
      cd_offset = u64(record + 48);
      // The directory now has to end before the zip64 record instead of before the end record.
      cd_end = end_offset - 20 - sizeof record;
      (void)record_offset;
    }
  }
  if (cd_size > cd_end) return std::nullopt;
  const std::uint64_t cd_start = cd_end - cd_size;
  if (cd_offset > cd_start) return std::nullopt;
  // If the directory really starts at 600 but the archive says 500, 100 bytes were put in front,
  // and every local header offset needs the same 100 added. The two checks above keep these
  // subtractions from wrapping.
  archive.concat_ = static_cast<std::int64_t>(cd_start - cd_offset);

  // cd_size is already known to fit in the file, which bounds this allocation.
  std::vector<std::uint8_t> directory(static_cast<std::size_t>(cd_size));
  archive.read_exact(cd_start, directory.data(), directory.size());
  // The count serves only this test; the loop below is driven by the directory's bytes.
  if (count > 0 && (directory.size() < 4 || !has_signature(directory.data(), 1, 2)))
    return std::nullopt;

  std::size_t at = 0;
  while (at + kCentralHeaderSize <= directory.size()) {
    const std::uint8_t* h = &directory[at];
    if (!has_signature(h, 1, 2)) throw ZipError("bad magic number for central directory");
    ZipEntry entry;
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc32 = u32(h + 16);
    entry.compressed_size = u32(h + 20);
    entry.uncompressed_size = u32(h + 24);
    const std::size_t name_size = u16(h + 28);
    const std::size_t extra_size = u16(h + 30);
    const std::size_t comment_size = u16(h + 32);
    entry.local_header_offset = u32(h + 42);
    const std::size_t record = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (record > directory.size() - at) throw ZipError("truncated central directory");
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_size);
    // Zip64 sizes and offset replace the fields that hold all ones, in this order.
    const std::uint8_t* extra = h + kCentralHeaderSize + name_size;
    for (std::size_t e = 0; e + 4 <= extra_size;) {
      const std::uint16_t id = u16(extra + e);
      const std::size_t length = u16(extra + e + 2);
      if (e + 4 + length > extra_size) throw ZipError("corrupt extra field in central directory");
      // Only fields holding all ones have a value here. If both sizes fit in 32 bits and just the
      // offset is all ones, the first 8 bytes are the offset.
      if (id == 0x0001) {
        const std::uint8_t* field = extra + e + 4;
        std::size_t left = length;
        auto take = [&](std::uint64_t& target) {
          if (left < 8) throw ZipError("corrupt zip64 extra field");
          target = u64(field);
          field += 8;
          left -= 8;
        };
        if (entry.uncompressed_size == 0xFFFFFFFFu) take(entry.uncompressed_size);
        if (entry.compressed_size == 0xFFFFFFFFu) take(entry.compressed_size);
        if (entry.local_header_offset == 0xFFFFFFFFu) take(entry.local_header_offset);
      }
      e += 4 + length;
    }
    archive.entries_.push_back(std::move(entry));
    at += record;
  }
  return archive;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(other.fd_),
      file_size_(other.file_size_),
      concat_(other.concat_),
      entries_(std::move(other.entries_)) {
  // Without this the moved-from object's destructor would close the descriptor that the new object
  // uses.
  other.fd_ = -1;
}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

// Searches from the back, so the last of several entries with the same name wins.
std::vector<std::uint8_t> ZipArchive::read(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->name == name) return read(*it);
  throw ZipError("there is no item named '" + std::string(name) + "' in the archive");
}

// Sizes, method and CRC come from the directory entry; the local header is used to confirm the
// name and find the data.
std::vector<std::uint8_t> ZipArchive::read(const ZipEntry& entry) const {
  const std::uint64_t header_at = entry.local_header_offset + static_cast<std::uint64_t>(concat_);
  std::uint8_t header[kLocalHeaderSize];
  read_exact(header_at, header, sizeof header);
  if (!has_signature(header, 3, 4)) throw ZipError("bad magic number for file header");
  // The lengths are read again here because the local extra field may differ in size from the
  // directory's.
  const std::size_t name_size = u16(header + 26);
  const std::size_t extra_size = u16(header + 28);
  std::string local_name(name_size, '\0');
  read_exact(header_at + kLocalHeaderSize, local_name.data(), name_size);
  if (local_name != entry.name)
    throw ZipError("file name in directory '" + entry.name + "' and header '" + local_name +
                   "' differ");
  if (entry.flags & 1) throw ZipError("'" + entry.name + "' is encrypted");
  // With a header at 0, an 8-byte name and 4 extra bytes, the data starts at 30 + 8 + 4 = 42.
  const std::uint64_t data_at = header_at + kLocalHeaderSize + name_size + extra_size;
  if (data_at > file_size_ || entry.compressed_size > file_size_ - data_at)
    throw ZipError("'" + entry.name + "' is truncated");

  std::vector<std::uint8_t> out;
  if (entry.method == 0) {
    if (entry.compressed_size != entry.uncompressed_size)
      throw ZipError("'" + entry.name + "' declares two sizes for stored data");
    out.resize(static_cast<std::size_t>(entry.compressed_size));
    read_exact(data_at, out.data(), out.size());
  } else if (entry.method == 8) {
    z_stream stream{};
    // Negative window bits select raw deflate, since zip members carry no zlib header.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw ZipError("inflate failed to start");
    // Releases zlib's state on every way out, including the throws below.
    struct Guard {
      z_stream* s;
      ~Guard() { inflateEnd(s); }
    } guard{&stream};
    std::vector<std::uint8_t> input(kChunk);
    std::uint64_t input_left = entry.compressed_size;
    std::uint64_t input_at = data_at;
    int status = Z_OK;
    // The output grows only as data really inflates, and never past the declared size.
    while (status != Z_STREAM_END) {
      if (stream.avail_in == 0) {
        if (input_left == 0) break;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, input_left));
        read_exact(input_at, input.data(), take);
        input_at += take;
        input_left -= take;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(take);
      }
      const std::size_t have = out.size();
      // One byte more than the declared size is allowed, so that an overlong stream shows itself:
      // for a declared size of 10, an 11th byte triggers the error below. It also means inflate
      // always gets some output space.
      const std::uint64_t room = entry.uncompressed_size + 1 - have;
      const std::size_t grow = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, room));
      out.resize(have + grow);
      stream.next_out = out.data() + have;
      stream.avail_out = static_cast<uInt>(grow);
      status = inflate(&stream, Z_NO_FLUSH);
      out.resize(have + grow - stream.avail_out);
      // Z_BUF_ERROR only says that no progress was possible, so the loop may refill the input and
      // go on.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        throw ZipError("'" + entry.name + "' holds damaged compressed data");
      if (out.size() > entry.uncompressed_size)
        throw ZipError("'" + entry.name + "' inflates past its declared size");
      if (status == Z_BUF_ERROR && stream.avail_in == 0 && input_left == 0) break;
    }
    if (status != Z_STREAM_END || out.size() != entry.uncompressed_size)
      throw ZipError("'" + entry.name + "' ends before its compressed data does");
  } else {
    throw ZipError("'" + entry.name + "' uses a compression method that isn't supported");
  }
  const auto crc = crc32_z(0L, out.data(), out.size());
  if (crc != entry.crc32) throw ZipError("bad CRC-32 for file '" + entry.name + "'");
  return out;
}

}  // namespace yarvel::engine::pt
