// Shared pieces of the crate (.usdc) reader and writer: type numbers, value reps, LZ4 and
// integer compression. Internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usd::crate {

enum Type : uint8_t {
  kInvalid = 0,
  kBool = 1,
  kUChar = 2,
  kInt = 3,
  kUInt = 4,
  kInt64 = 5,
  kUInt64 = 6,
  kHalf = 7,
  kFloat = 8,
  kDouble = 9,
  kString = 10,
  kToken = 11,
  kAssetPath = 12,
  kMatrix2d = 13,
  kMatrix3d = 14,
  kMatrix4d = 15,
  kQuatd = 16,
  kQuatf = 17,
  kQuath = 18,
  kVec2d = 19,
  kVec2f = 20,
  kVec2h = 21,
  kVec2i = 22,
  kVec3d = 23,
  kVec3f = 24,
  kVec3h = 25,
  kVec3i = 26,
  kVec4d = 27,
  kVec4f = 28,
  kVec4h = 29,
  kVec4i = 30,
  kDictionary = 31,
  kTokenListOp = 32,
  kStringListOp = 33,
  kPathListOp = 34,
  kReferenceListOp = 35,
  kIntListOp = 36,
  kInt64ListOp = 37,
  kUIntListOp = 38,
  kUInt64ListOp = 39,
  kPathVector = 40,
  kTokenVector = 41,
  kSpecifier = 42,
  kPermission = 43,
  kVariability = 44,
  kVariantSelectionMap = 45,
  kTimeSamples = 46,
  kPayload = 47,
  kDoubleVector = 48,
  kLayerOffsetVector = 49,
  kStringVector = 50,
  kValueBlock = 51,
  kValue = 52,
  kUnregisteredValue = 53,
  kUnregisteredValueListOp = 54,
  kPayloadListOp = 55,
  kTimeCode = 56,
  kPathExpression = 57,
  kRelocates = 58
};

constexpr uint64_t kArrayBit = 1ull << 63;
constexpr uint64_t kInlinedBit = 1ull << 62;
constexpr uint64_t kCompressedBit = 1ull << 61;
constexpr uint64_t kPayloadMask = (1ull << 48) - 1;

inline uint64_t make_rep(uint8_t type, bool array, bool inlined, uint64_t payload) {
  return (array ? kArrayBit : 0) | (inlined ? kInlinedBit : 0) |
         (static_cast<uint64_t>(type) << 48) | (payload & kPayloadMask);
}

// List-op header bits.
enum ListOpBits : uint8_t {
  kIsExplicit = 1,
  kHasExplicit = 2,
  kHasAdded = 4,
  kHasDeleted = 8,
  kHasOrdered = 16,
  kHasPrepended = 32,
  kHasAppended = 64
};

// LZ4 blocks with the one-byte chunk header crate files use. Throws MalformedLayer on bad data.
std::string lz4_compress(std::string_view in);
std::string lz4_decompress(std::string_view in, size_t uncompressed_size);

// Delta + 2-bit-code integer coding, then LZ4.
std::string compress_ints32(const std::vector<int32_t>& values);
std::string compress_ints64(const std::vector<int64_t>& values);
std::vector<int32_t> decompress_ints32(std::string_view compressed, size_t count);
std::vector<int64_t> decompress_ints64(std::string_view compressed, size_t count);

}  // namespace usd::crate
