// NanoVDB files: a 16-byte file header, one 176-byte metadata record and name per grid, then
// every grid's bytes, as they are or as length-prefixed zlib or Blosc blocks.
#include <blosc.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/geometry/volume.h"
#include "ruzu/geometry/volume_native.h"
#include "ruzu/runtime.h"

namespace rz::geometry {
namespace {

// The loader accepts kNanoVdb0 or kNanoVdb2 at the start of a file, but kNanoVdb0 or kNanoVdb1 at
// the start of the grid data. The writer puts kNanoVdb0 in the file header.
constexpr uint64_t kNanoVdb0 = 0x304244566f6e614eULL;
constexpr uint64_t kNanoVdb1 = 0x314244566f6e614eULL;
constexpr uint64_t kNanoVdb2 = 0x324244566f6e614eULL;
// Format version 32.3.3.
constexpr uint32_t kFileVersion = 67111939;

constexpr size_t kFileHeaderSize = 16;
constexpr size_t kFileMetaDataSize = 176;
constexpr size_t kGridDataSize = 672;

// Copied to and from files as raw bytes, so the order and width of the fields are the file layout:
// 8 + 4 + 2 + 2 = 16 bytes.
struct FileHeader {
  uint64_t magic;
  uint32_t version;
  uint16_t grid_count;
  uint16_t codec;
};
static_assert(sizeof(FileHeader) == kFileHeaderSize);

// Also written as raw bytes, so no field may move. The loader does not use this struct but reads
// file_size at offset 8 and name_size at offset 136 directly.
struct FileMetaData {
  uint64_t grid_size;
  uint64_t file_size;
  uint64_t name_key;
  uint64_t voxel_count;
  uint32_t grid_type;
  uint32_t grid_class;
  double world_bbox[6];
  uint32_t index_bbox[6];
  double voxel_size[3];
  uint32_t name_size;
  uint32_t node_count[4];
  uint32_t tile_count[3];
  uint16_t codec;
  uint16_t padding;
  uint32_t version;
};
static_assert(sizeof(FileMetaData) == kFileMetaDataSize);

// The fields of a grid's header that the writer reads, at their offsets.
struct GridHeader {
  uint32_t grid_index;
  uint32_t grid_count;
  uint64_t grid_size;
  std::string name;
  double world_bbox[6];
  double voxel_size[3];
  uint32_t grid_class;
  uint32_t grid_type;
};

// The last field ends at 636 + 4 = 640 bytes, so the caller must make sure that kGridDataSize
// bytes are available, as save_to_nvdb does before each call.
GridHeader read_grid_header(const uint8_t* at) {
  GridHeader h;
  std::memcpy(&h.grid_index, at + 24, 4);
  std::memcpy(&h.grid_count, at + 28, 4);
  std::memcpy(&h.grid_size, at + 32, 8);
  const char* name = reinterpret_cast<const char*>(at + 40);
  // strnlen stops at the width of the field, so a name that fills it without a terminating zero
  // does not run into the next field.
  h.name.assign(name, strnlen(name, Volume::NANOVDB_NAME_SIZE));
  std::memcpy(h.world_bbox, at + 560, sizeof(h.world_bbox));
  std::memcpy(h.voxel_size, at + 608, sizeof(h.voxel_size));
  std::memcpy(&h.grid_class, at + 632, 4);
  std::memcpy(&h.grid_type, at + 636, 4);
  return h;
}

// The numbers are stored in the file, and load_from_nvdb tests for the same ones.
int codec_number(const std::string& codec) {
  static const std::map<std::string, int> codecs = {{"none", 0}, {"zip", 1}, {"blosc", 2}};
  const auto it = codecs.find(codec);
  if (it == codecs.end()) throw RuntimeFailure("Unsupported codec requested: " + codec);
  return it->second;
}

std::vector<uint8_t> zip_compress(std::span<const uint8_t> bytes) {
  // compressBound gives the worst-case size. compress then overwrites size with the length really
  // used, to which the buffer is cut.
  uLongf size = compressBound(bytes.size());
  std::vector<uint8_t> out(size);
  if (compress(out.data(), &size, bytes.data(), bytes.size()) != Z_OK) {
    throw RuntimeFailure("zlib compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> blosc_compress_block(std::span<const uint8_t> bytes) {
  // The extra BLOSC_MAX_OVERHEAD bytes leave room for data that does not shrink.
  std::vector<uint8_t> out(bytes.size() + BLOSC_MAX_OVERHEAD);
  const int size =
      blosc_compress(5, BLOSC_SHUFFLE, 1, bytes.size(), bytes.data(), out.data(), out.size());
  // Blosc returns 0 when the result does not fit the buffer and a negative number on an internal
  // error.
  if (size <= 0) throw RuntimeFailure("blosc compression failed");
  out.resize(static_cast<size_t>(size));
  return out;
}

// Appends to out instead of replacing it, so consecutive blocks end up back to back. The
// uncompressed size is not known beforehand, hence the fixed 64 KiB chunks.
void zip_decompress(std::span<const uint8_t> block, std::vector<uint8_t>& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw RuntimeFailure("zlib decompression failed");
  stream.next_in = const_cast<Bytef*>(block.data());
  stream.avail_in = static_cast<uInt>(block.size());
  uint8_t chunk[1 << 16];
  int status = Z_OK;
  // A complete stream ends the loop with Z_STREAM_END. Truncated input ends it too, because
  // inflate reports Z_BUF_ERROR once it can make no progress.
  while (status == Z_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    status = inflate(&stream, Z_NO_FLUSH);
    // What is left of avail_out is the unused part of the chunk: with 65000 bytes left, 65536 -
    // 65000 = 536 bytes are appended.
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
  }
  // Runs before the status test so that the zlib state is released on failure as well.
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw RuntimeFailure("Error -3 while decompressing data");
}

void blosc_decompress_block(std::span<const uint8_t> block, std::vector<uint8_t>& out) {
  size_t nbytes = 0, cbytes = 0, blocksize = 0;
  // blosc_cbuffer_sizes takes no length, so the block must hold a full Blosc header before it is
  // called.
  if (block.size() < BLOSC_MIN_HEADER_LENGTH)
    throw RuntimeFailure("Error while decompressing data");
  blosc_cbuffer_sizes(block.data(), &nbytes, &cbytes, &blocksize);
  // The compressed size comes from the block's own header. blosc_decompress is not told how long
  // its source is, so the claim is compared with the real length here.
  if (cbytes > block.size()) throw RuntimeFailure("Error while decompressing data");
  const size_t start = out.size();
  out.resize(start + nbytes);
  if (blosc_decompress(block.data(), out.data() + start, nbytes) < 0) {
    throw RuntimeFailure("Error while decompressing data");
  }
}

// Bounds-checked reads of the file bytes.
template <class T>
T read_at(std::span<const uint8_t> bytes, size_t offset, const char* what) {
  if (offset + sizeof(T) > bytes.size()) {
    throw RuntimeFailure(std::string("NanoVDB data ends before the ") + what);
  }
  T value;
  // Offsets depend on names of varying length and may not be aligned for T, which a copy tolerates
  // and a pointer cast would not.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

// Prepares all the grids in memory before opening the file, so an unknown codec or a malformed
// buffer leaves an existing file at that path untouched.
const std::filesystem::path& Volume::save_to_nvdb(const std::filesystem::path& path,
                                                  const std::string& codec) const {
  const int number = codec_number(codec);
  const rz::array<uint8> buffer = array();
  const std::vector<uint8> host = buffer.numpy();
  if (host.size() < kGridDataSize) throw RuntimeFailure("Invalid NanoVDB grid buffer");
  const GridHeader first = read_grid_header(host.data());
  if (first.grid_index > 0) {
    throw RuntimeFailure(
        "Saving of aliased Volumes is not supported. Use `save_to_nvdb` on the original volume, "
        "before any `load_next_grid` calls.");
  }
  // The file header stores the count in 16 bits, where 65536 would turn into 0.
  if (first.grid_count > 0xffff) throw RuntimeFailure("Too many grids for a NanoVDB file");

  struct Prepared {
    FileMetaData meta;
    std::string name;
    std::span<const uint8_t> stored;
    std::vector<uint8_t> compressed;
  };
  std::vector<Prepared> grids(first.grid_count);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < first.grid_count; ++i) {
    if (offset + kGridDataSize > host.size()) throw RuntimeFailure("Invalid NanoVDB grid buffer");
    const GridHeader h = i == 0 ? first : read_grid_header(host.data() + offset);
    // The lower bound also guarantees progress: with a size of 0, offset would stay put and the
    // same header would be read again.
    if (h.grid_size < kGridDataSize || offset + h.grid_size > host.size()) {
      throw RuntimeFailure("Invalid NanoVDB grid buffer");
    }
    Prepared& g = grids[i];
    const std::span<const uint8_t> bytes(host.data() + offset, h.grid_size);
    if (number == 1) g.compressed = zip_compress(bytes);
    if (number == 2) g.compressed = blosc_compress_block(bytes);
    // Views either the host copy or this entry's own compressed buffer, so both must stay alive
    // until the file is written.
    g.stored = number == 0 ? bytes : std::span<const uint8_t>(g.compressed);
    // Fields that are not set below, such as voxel_count and node_count, go into the file as zero.
    g.meta = FileMetaData{};
    g.meta.grid_size = h.grid_size;
    g.meta.file_size = g.stored.size();
    g.meta.grid_type = h.grid_type;
    g.meta.grid_class = h.grid_class;
    std::memcpy(g.meta.world_bbox, h.world_bbox, sizeof(h.world_bbox));
    std::memcpy(g.meta.voxel_size, h.voxel_size, sizeof(h.voxel_size));
    // Counts the terminating zero, which is written with the name: abc is stored as 4 bytes.
    g.meta.name_size = static_cast<uint32_t>(h.name.size() + 1);
    g.meta.codec = static_cast<uint16_t>(number);
    g.meta.version = kFileVersion;
    g.name = h.name;
    offset += h.grid_size;
  }

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw RuntimeFailure("Cannot open " + path.string() + " for writing");
  const FileHeader header{kNanoVdb0, kFileVersion, static_cast<uint16_t>(first.grid_count),
                          static_cast<uint16_t>(number)};
  file.write(reinterpret_cast<const char*>(&header), sizeof(header));
  // All the metadata records and names go before the first grid's data, because the loader walks
  // them to find where the data starts.
  for (const Prepared& g : grids) {
    file.write(reinterpret_cast<const char*>(&g.meta), sizeof(g.meta));
    file.write(g.name.c_str(), static_cast<std::streamsize>(g.name.size() + 1));
  }
  for (const Prepared& g : grids) {
    // The length prefix exists just for compressed grids and is not counted in file_size itself.
    if (number > 0) file.write(reinterpret_cast<const char*>(&g.meta.file_size), 8);
    file.write(reinterpret_cast<const char*>(g.stored.data()),
               static_cast<std::streamsize>(g.stored.size()));
  }
  file.close();
  // Testing after close also catches an error that shows up when the last buffered bytes are
  // flushed.
  if (!file) throw RuntimeFailure("Cannot write " + path.string());
  return path;
}

std::shared_ptr<Volume> Volume::load_from_nvdb(std::span<const uint8_t> bytes,
                                               const Device* device) {
  const auto header = read_at<FileHeader>(bytes, 0, "file header");
  if (header.magic != kNanoVdb0 && header.magic != kNanoVdb2) {
    throw RuntimeFailure("NanoVDB signature not found");
  }
  // The major version sits above bit 20: 67111939 >> 21 is 32.
  if ((header.version >> 21) != 32) throw RuntimeFailure("Unsupported NanoVDB version");
  size_t position = kFileHeaderSize;
  uint64_t total = 0;
  for (uint32_t i = 0; i < header.grid_count; ++i) {
    // Adds up the stored sizes while stepping over the records. A record whose name is abc moves
    // position by 176 + 4 = 180 bytes.
    total += read_at<uint64_t>(bytes, position + 8, "grid metadata");
    position += kFileMetaDataSize + read_at<uint32_t>(bytes, position + 136, "grid metadata");
  }
  const uint64_t end = position + total;

  std::vector<uint8_t> grids;
  if (header.codec == 0) {
    if (end > bytes.size()) throw RuntimeFailure("NanoVDB data ends before the grid data");
    grids.assign(bytes.begin() + static_cast<ptrdiff_t>(position),
                 bytes.begin() + static_cast<ptrdiff_t>(end));
  } else if (header.codec == 1 || header.codec == 2) {
    while (position < end) {
      const auto n = read_at<uint64_t>(bytes, position, "chunk length");
      position += 8;
      // The length comes from the file, so it is compared with the bytes at hand before the block
      // is cut out.
      if (position + n > bytes.size()) throw RuntimeFailure("NanoVDB data ends inside a chunk");
      const std::span<const uint8_t> block = bytes.subspan(position, n);
      (header.codec == 1 ? zip_decompress : blosc_decompress_block)(block, grids);
      position += n;
    }
  } else {
    throw RuntimeFailure("Unsupported codec code: " + std::to_string(header.codec));
  }
  // Data shorter than eight bytes, including none at all, is refused by read_at before the
  // comparison.
  const auto signature = read_at<uint64_t>(grids, 0, "grid signature");
  if (signature != kNanoVdb0 && signature != kNanoVdb1) {
    throw RuntimeFailure("NanoVDB signature not found on grid!");
  }
  runtime();
  // NanoVDB grids need 32-byte alignment, which a byte vector does not promise.
  const rz::array<uint8> host =
      empty<uint8>({static_cast<int64_t>(grids.size())}, &runtime().cpu_device());
  std::memcpy(host.ptr(), grids.data(), grids.size());
  // Checks the grid structure on the host copy, before a volume is made from it or the data moves
  // to the target device.
  const int32_t status = rz_volume_validate_host(host.ptr(), grids.size());
  if (status == kVolumeValidationUnsupportedLayout) {
    throw RuntimeFailure("Unsupported NanoVDB tree layout");
  }
  if (status != kVolumeValidationSuccess) throw RuntimeFailure("Invalid NanoVDB grid structure");
  const Device& target = device != nullptr ? *device : get_device();
  return std::make_shared<Volume>(host.to(target), true);
}

std::shared_ptr<Volume> Volume::load_from_nvdb(const std::filesystem::path& path,
                                               const Device* device) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RuntimeFailure("Cannot open " + path.string());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. The whole file is read into memory and handed to the overload above.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  return load_from_nvdb(std::span<const uint8_t>(bytes), device);
}

}  // namespace rz::geometry
