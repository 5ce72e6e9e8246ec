#include "archive/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace yarvel::engine::archive {

namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;

// Code points of the CP437 bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

bool has_signature(const std::uint8_t* p, std::uint8_t a, std::uint8_t b) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

[[noreturn]] void damaged(const std::string& text) {
  throw ZipError(ZipError::Kind::damaged, text);
}

}  // namespace

ZipFileError::ZipFileError(int code, const std::string& path)
    : std::runtime_error(std::string(std::strerror(code)) + ": '" + path + "'"),
      code_(code),
      path_(path) {}

std::string ZipEntry::text_name() const {
  if ((flags & kUtf8NameFlag) || yarvel::valid_utf8(name)) return name;
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else
      yarvel::append_utf8(out, kCp437[byte - 0x80]);
  }
  return out;
}

void ZipReader::read_exact(std::uint64_t offset, void* out, std::size_t size) const {
  if (offset > file_size_ || size > file_size_ - offset) damaged("the archive is truncated");
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) damaged("the archive is truncated");
    p += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

std::optional<ZipReader> ZipReader::open(const std::string& path, const EndRecordCheck& check) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ZipFileError(errno, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int code = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw ZipFileError(code, path);
  }
  ZipReader archive(fd, static_cast<std::uint64_t>(info.st_size));
  const std::uint64_t size = archive.file_size_;
  if (size < kEndRecordSize) return std::nullopt;

  // The end record: the last signature whose comment runs exactly to the end of the file.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + kMaxCommentSize));
  std::vector<std::uint8_t> tail(tail_size);
  try {
    archive.read_exact(size - tail_size, tail.data(), tail_size);
  } catch (const ZipError&) {
    return std::nullopt;
  }
  std::optional<std::size_t> end_at;
  for (std::size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
    if (has_signature(&tail[i], 5, 6) && i + kEndRecordSize + u16(&tail[i + 20]) == tail_size) {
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

  // A zip64 locator sits just in front of the end record, the zip64 record in front of it.
  if (end_offset >= 20) {
    std::uint8_t locator[20];
    archive.read_exact(end_offset - 20, locator, sizeof locator);
    if (has_signature(locator, 6, 7)) {
      std::uint8_t record[56];
      if (end_offset < 20 + sizeof record) return std::nullopt;
      archive.read_exact(end_offset - 20 - sizeof record, record, sizeof record);
      if (!has_signature(record, 6, 6)) return std::nullopt;
      count = u64(record + 32);
      cd_size = u64(record + 40);
      cd_offset = u64(record + 48);
      cd_end = end_offset - 20 - sizeof record;
    }
  }
  if (check) check(ZipEndRecord{count, cd_size});
  if (cd_size > cd_end) return std::nullopt;
  const std::uint64_t cd_start = cd_end - cd_size;
  if (cd_offset > cd_start) return std::nullopt;
  archive.concat_ = static_cast<std::int64_t>(cd_start - cd_offset);

  std::vector<std::uint8_t> directory(static_cast<std::size_t>(cd_size));
  archive.read_exact(cd_start, directory.data(), directory.size());
  if (count > 0 && (directory.size() < 4 || !has_signature(directory.data(), 1, 2)))
    return std::nullopt;

  std::size_t at = 0;
  while (at + kCentralHeaderSize <= directory.size()) {
    const std::uint8_t* h = &directory[at];
    if (!has_signature(h, 1, 2)) damaged("bad magic number for central directory");
    ZipEntry entry;
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc32 = u32(h + 16);
    entry.compressed_size = u32(h + 20);
    entry.uncompressed_size = u32(h + 24);
    const std::size_t name_size = u16(h + 28);
    const std::size_t extra_size = u16(h + 30);
    const std::size_t comment_size = u16(h + 32);
    entry.external_attributes = u32(h + 38);
    entry.local_header_offset = u32(h + 42);
    const std::size_t record = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (record > directory.size() - at) damaged("truncated central directory");
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_size);
    // Zip64 sizes and offset replace the fields that hold all ones, in this order.
    const std::uint8_t* extra = h + kCentralHeaderSize + name_size;
    for (std::size_t e = 0; e + 4 <= extra_size;) {
      const std::uint16_t id = u16(extra + e);
      const std::size_t length = u16(extra + e + 2);
      if (e + 4 + length > extra_size) damaged("corrupt extra field in central directory");
      if (id == 0x0001) {
        const std::uint8_t* field = extra + e + 4;
        std::size_t left = length;
        auto take = [&](std::uint64_t& target) {
          if (left < 8) damaged("corrupt zip64 extra field");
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

ZipReader::ZipReader(ZipReader&& other) noexcept
    : fd_(other.fd_),
      file_size_(other.file_size_),
      concat_(other.concat_),
      entries_(std::move(other.entries_)) {
  other.fd_ = -1;
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) ::close(fd_);
}

const ZipEntry* ZipReader::find(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

std::unique_ptr<ZipEntryStream> ZipReader::stream(const ZipEntry& entry) const {
  const std::uint64_t header_at = entry.local_header_offset + static_cast<std::uint64_t>(concat_);
  std::uint8_t header[kLocalHeaderSize];
  read_exact(header_at, header, sizeof header);
  if (!has_signature(header, 3, 4)) damaged("bad magic number for file header");
  const std::size_t name_size = u16(header + 26);
  const std::size_t extra_size = u16(header + 28);
  std::string local_name(name_size, '\0');
  read_exact(header_at + kLocalHeaderSize, local_name.data(), name_size);
  if (local_name != entry.name)
    damaged("file name in directory '" + entry.name + "' and header '" + local_name + "' differ");
  if (entry.encrypted())
    throw ZipError(ZipError::Kind::encrypted, "'" + entry.name + "' is encrypted");
  const std::uint64_t data_at = header_at + kLocalHeaderSize + name_size + extra_size;
  if (data_at > file_size_ || entry.compressed_size > file_size_ - data_at)
    damaged("'" + entry.name + "' is truncated");
  if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size)
    damaged("'" + entry.name + "' declares two sizes for stored data");
  if (entry.method != 0 && entry.method != 8)
    throw ZipError(ZipError::Kind::unsupported_method,
                   "'" + entry.name + "' uses a compression method that isn't supported");
  return std::unique_ptr<ZipEntryStream>(new ZipEntryStream(*this, entry, data_at));
}

std::vector<std::uint8_t> ZipReader::read(std::string_view name) const {
  if (const ZipEntry* entry = find(name)) return read(*entry);
  damaged("there is no item named '" + std::string(name) + "' in the archive");
}

std::vector<std::uint8_t> ZipReader::read(const ZipEntry& entry) const {
  auto in = stream(entry);
  // The output grows only as data really inflates, and never past the declared size.
  std::vector<std::uint8_t> out;
  for (std::string chunk = in->read(kChunk); !chunk.empty(); chunk = in->read(kChunk))
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

ZipEntryStream::ZipEntryStream(const ZipReader& reader, const ZipEntry& entry,
                               std::uint64_t data_at)
    : reader_(reader), entry_(entry), input_at_(data_at), input_left_(entry.compressed_size) {
  if (entry_.method == 8) {
    inflate_ = std::make_unique<z_stream>();
    if (inflateInit2(inflate_.get(), -MAX_WBITS) != Z_OK) {
      inflate_.reset();
      damaged("inflate failed to start");
    }
    input_.resize(kChunk);
  }
}

ZipEntryStream::~ZipEntryStream() {
  if (inflate_) inflateEnd(inflate_.get());
}

void ZipEntryStream::finish() {
  ended_ = true;
  if (produced_ != entry_.uncompressed_size)
    damaged("'" + entry_.name + "' ends before its compressed data does");
  if (crc_ != entry_.crc32) damaged("bad CRC-32 for file '" + entry_.name + "'");
}

std::string ZipEntryStream::read(std::size_t limit) {
  std::string out;
  if (ended_) return out;
  bool data_ended = false;
  if (!inflate_) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(limit, input_left_));
    out.resize(take);
    reader_.read_exact(input_at_, out.data(), take);
    input_at_ += take;
    input_left_ -= take;
    data_ended = input_left_ == 0;
  } else {
    z_stream& stream = *inflate_;
    const std::string& name = entry_.name;
    while (out.size() < limit) {
      if (stream.avail_in == 0 && input_left_ > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, input_left_));
        reader_.read_exact(input_at_, input_.data(), take);
        input_at_ += take;
        input_left_ -= take;
        stream.next_in = input_.data();
        stream.avail_in = static_cast<uInt>(take);
      }
      // Room for one byte past the declared size, so that a longer stream shows itself; the
      // output grows only as data really inflates.
      const std::size_t have = out.size();
      const std::uint64_t room = entry_.uncompressed_size + 1 - (produced_ + have);
      const auto grow = static_cast<std::size_t>(
          std::min<std::uint64_t>({kChunk, room, static_cast<std::uint64_t>(limit - have)}));
      out.resize(have + grow);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      stream.avail_out = static_cast<uInt>(grow);
      const int status = inflate(&stream, Z_NO_FLUSH);
      out.resize(have + grow - stream.avail_out);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        damaged("'" + name + "' holds damaged compressed data");
      if (produced_ + out.size() > entry_.uncompressed_size)
        throw ZipError(ZipError::Kind::oversize, "'" + name + "' inflates past its declared size");
      if (status == Z_STREAM_END) {
        data_ended = true;
        break;
      }
      if (status == Z_BUF_ERROR && stream.avail_in == 0 && input_left_ == 0)
        damaged("'" + name + "' ends before its compressed data does");
    }
  }
  crc_ = static_cast<std::uint32_t>(
      crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), out.size()));
  produced_ += out.size();
  if (data_ended) finish();
  return out;
}

}  // namespace yarvel::engine::archive
