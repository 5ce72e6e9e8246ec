// Byte layout of recorded graphs (.rzg files) and of a capture's operation stream.
//
// All integers are little-endian; records are packed with no padding between fields. Offsets of
// operation record fields are from the start of the record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// One kernel argument of a recorded launch.
struct APICLaunchParamRecord {
  uint16_t reserved;          // carried, not interpreted
  uint16_t relocation_count;  // relocations owned by this parameter
  uint32_t value_offset;      // into the value blob
  uint32_t value_size;
  uint32_t alignment;  // 0 means 8
};
static_assert(sizeof(APICLaunchParamRecord) == 16);

// Where an address is to be written into a parameter's bytes at replay.
struct APICLaunchPtrLocation {
  uint32_t slot_offset;  // of the 8-byte slot inside the parameter's value
  int32_t region;
  uint64_t value;  // offset in the region (data pointer) or the recorded handle
  uint8_t kind;    // APIC_RELOC_*
  uint8_t padding[7];
};
static_assert(sizeof(APICLaunchPtrLocation) == 24);

enum : uint8_t { APIC_RELOC_DATA_PTR = 1, APIC_RELOC_HANDLE = 2, APIC_RELOC_NULL = 3 };

enum APICOpType : uint32_t {
  APIC_OP_KERNEL_LAUNCH = 1,
  APIC_OP_MEMCPY_H2D = 2,
  APIC_OP_MEMCPY_D2D = 4,
  APIC_OP_MEMSET = 5,
  APIC_OP_ALLOC = 6,
  APIC_OP_IF = 7,
  APIC_OP_WHILE = 8,
  APIC_OP_SCAN = 9,
  APIC_OP_MEMTILE = 10,
  APIC_OP_SEGMENTED_SORT = 11,
  APIC_OP_RADIX_SORT = 12,
  APIC_OP_RUNLENGTH_ENCODE = 13,
  APIC_OP_BSR_FROM_TRIPLETS = 14,
  APIC_OP_BSR_TRANSPOSE = 15,
  APIC_OP_REDUCTION = 16,
  APIC_OP_BVH_REFIT = 17,
  APIC_OP_BVH_REBUILD = 18,
  APIC_OP_HASH_GRID_UPDATE = 19,
};

// Scalar type codes of scans, sorts and reductions.
enum : uint8_t {
  APIC_DTYPE_INT32 = 1,
  APIC_DTYPE_UINT32 = 2,
  APIC_DTYPE_INT64 = 3,
  APIC_DTYPE_UINT64 = 4,
  APIC_DTYPE_FLOAT32 = 5,
  APIC_DTYPE_FLOAT64 = 6,
};

enum : uint8_t { APIC_CUDA_BINARY_NONE = 0, APIC_CUDA_BINARY_PTX = 1, APIC_CUDA_BINARY_CUBIN = 2 };
enum : uint8_t { APIC_CUDA_FALLBACK_AVAILABLE = 0, APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE = 1 };
enum : uint8_t {
  APIC_CUDA_ARCH_SUFFIX_NONE = 0,
  APIC_CUDA_ARCH_SUFFIX_A = 1,
  APIC_CUDA_ARCH_SUFFIX_F = 2
};

// Compile options of a GPU module: seven small enumerations, then zeros.
struct APICCudaCompileRecipe {
  uint8_t bytes[16];
};

// How a mesh that captured kernels use is rebuilt when the graph is loaded (32 bytes on file).
struct APICMeshRecord {
  uint32_t point_count;
  uint32_t triangle_count;
  uint8_t support_winding_number;
  uint8_t bvh_constructor;
  uint16_t bvh_leaf_size;
  uint32_t points_region;
  uint32_t indices_region;
  uint32_t velocities_region;  // 0 when the mesh has none
  uint64_t mesh_id;            // identifier at capture time
};

// Graph-level records shared by a capture and a loaded graph.
struct APICModule {
  std::string hash;
  std::string name;
  std::string binary_filename;
  int32_t target_arch = 0;
  std::string binary_digest;
  std::string source_filename;
  std::string source_digest;
  uint8_t binary_kind = APIC_CUDA_BINARY_NONE;
  uint8_t fallback_reason = APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE;
  APICCudaCompileRecipe recipe = {};
};

struct APICKernel {
  std::string key;
  std::string module_hash;
  std::string forward_name;
  std::string backward_name;
  uint32_t attributes[3] = {};
};

struct APICPtrLocation {
  uint32_t region;
  uint64_t offset;
  uint64_t stride;
  uint64_t count;
};

// Forward and backward entry points of a kernel bound for CPU replay; either may be null.
struct APICCPUKernel {
  void* forward = nullptr;
  void* backward = nullptr;
};

namespace rz::rzg {

inline constexpr char kMagic[4] = {'R', 'Z', 'G', '1'};
inline constexpr uint32_t kVersion = 18;
inline constexpr const char* kRuntimeVersion = "1.19.0";
inline constexpr uint32_t kHeaderSize = 64;
inline constexpr uint32_t kSectionEntrySize = 32;
inline constexpr uint32_t kSectionCount = 3;
inline constexpr uint32_t kMaxSectionCount = 64;
inline constexpr uint32_t kRegionHeaderSize = 24;
inline constexpr uint32_t kMeshRecordSize = 32;
inline constexpr uint32_t kPtrLocationRecordSize = 28;
inline constexpr int32_t kNoRegion = -1;
inline constexpr uint32_t kMaxNesting = 1024;

enum SectionType : uint32_t { kMetadataSection = 1, kMemorySection = 2, kOperationsSection = 3 };
enum DeviceType : uint8_t { kDeviceGpu = 0, kDeviceCpu = 1 };

// Fixed sizes of the operation records (the launch, the conditionals, memtile and the BSR
// transpose carry variable data after these).
inline constexpr uint32_t kOpHeaderSize = 8;
inline constexpr uint32_t kLaunchFixedSize = 80;
inline constexpr uint32_t kH2DFixedSize = 32;
inline constexpr uint32_t kMemcpySize = 40;
inline constexpr uint32_t kMemsetSize = 32;
inline constexpr uint32_t kAllocSize = 24;
inline constexpr uint32_t kConditionalFixedSize = 40;
inline constexpr uint32_t kScanSize = 52;
inline constexpr uint32_t kMemtileFixedSize = 32;
inline constexpr uint32_t kSegmentedSortSize = 68;
inline constexpr uint32_t kRadixSortSize = 52;
inline constexpr uint32_t kRunlengthSize = 64;
inline constexpr uint32_t kBsrFromTripletsSize = 160;
inline constexpr uint32_t kBsrTransposeFixedSize = 116;
inline constexpr uint32_t kReductionSize = 64;
inline constexpr uint32_t kBvhSize = 24;
inline constexpr uint32_t kHashGridSize = 64;

// Unaligned little-endian access (both supported hosts are little-endian).
template <typename T>
T load(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
void store(uint8_t* p, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &value, sizeof(T));
}

// Appends fields to a byte buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  template <typename T>
  void put(T value) {
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store(out_.data() + at, value);
  }
  void put_bytes(const void* data, size_t length) {
    if (length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + length);
  }
  // The file's string form: u32 length, then the bytes, no terminator.
  void put_string(std::string_view text) {
    put(static_cast<uint32_t>(text.size()));
    put_bytes(text.data(), text.size());
  }

 private:
  std::vector<uint8_t>& out_;
};

// Reads fields from a byte range; every read checks that it stays inside the range.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  size_t remaining() const { return length_ - position_; }
  size_t position() const { return position_; }
  template <typename T>
  bool get(T& value) {
    if (remaining() < sizeof(T)) return false;
    value = load<T>(data_ + position_);
    position_ += sizeof(T);
    return true;
  }
  bool get_string(std::string& text) {
    uint32_t length = 0;
    if (!get(length) || remaining() < length) return false;
    text.assign(reinterpret_cast<const char*>(data_ + position_), length);
    position_ += length;
    return true;
  }
  bool get_bytes(void* out, size_t length) {
    if (remaining() < length) return false;
    if (length > 0) std::memcpy(out, data_ + position_, length);
    position_ += length;
    return true;
  }
  bool skip(uint64_t length) {
    if (remaining() < length) return false;
    position_ += static_cast<size_t>(length);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

// Key of a kernel in the kernel maps: module hash, 0x1F, kernel key.
inline std::string apic_kernel_map_key(std::string_view module_hash, std::string_view key) {
  std::string joined;
  joined.reserve(module_hash.size() + 1 + key.size());
  joined.append(module_hash);
  joined.push_back('\x1F');
  joined.append(key);
  return joined;
}

// Appends the string form of a text (length, then bytes).
inline void apic_write_string_nc(std::vector<uint8_t>& buffer, std::string_view text) {
  ByteWriter(buffer).put_string(text);
}

}  // namespace rz::rzg
