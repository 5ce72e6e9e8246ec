/*
 * Decodes the protobuf wire format without copying the message. A walker steps through one byte
 * range and hands out a field at a time, carrying its number, its wire type and either a value or
 * a span of offsets. The payload of a length-delimited field is skipped, not parsed; the caller
 * hands its span to the string or packed-integer readers, with the same buffer, since offsets
 * count from the buffer's start. Lenient walks accept overlong varints and cut fixed values, while
 * strict walks throw on both.
 */
#include "onnx/protobuf_reader.h"

#include <algorithm>
#include <string>

#include "base/check.h"
#include "onnx/errors.h"

namespace yarvel::engine::onnx {

namespace {

constexpr std::uint8_t kVarintPayload = 0x7F;
constexpr std::uint8_t kVarintContinues = 0x80;
constexpr unsigned kVarintShiftStep = 7;
constexpr std::uint64_t kWireTypeMask = 7;
constexpr unsigned kFieldNumberShift = 3;
// Nine bytes carry 63 bits at 7 per byte, so a 64-bit value needs a tenth byte, which has room for
// a single bit.
constexpr std::size_t kMaxVarintBytes = 10;

// Little-endian integer of up to `width` bytes from `position`; bytes past the buffer are absent.
std::uint64_t read_fixed(Bytes buffer, std::size_t position, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width && position + i < buffer.size(); ++i) {
    value |= static_cast<std::uint64_t>(buffer[position + i]) << (8 * i);
  }
  return value;
}

// U+FFFD, written where a byte sequence is not UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Each byte adds its low 7 bits above those already read: 0x96 0x01 gives 22 + (1 << 7) = 150.
// Bits beyond the 64th are dropped and reported through overflow, leaving it to the caller whether
// that matters.
Varint read_varint(Bytes buffer, std::size_t& position) {
  Varint result;
  unsigned shift = 0;
  while (true) {
    if (position >= buffer.size()) throw ReadPastEnd();
    const std::uint8_t byte = buffer[position++];
    const std::uint64_t payload = byte & kVarintPayload;
    if (shift < 64) {
      const std::uint64_t shifted = payload << shift;
      // Shifting back reveals lost bits: at shift 63 a payload of 2 becomes 0, which no longer
      // matches.
      if ((shifted >> shift) != payload) result.overflow = true;
      result.value |= shifted;
    } else if (payload != 0) {
      result.overflow = true;
    }
    // The shift stops at 70, so a very long run of continuation bytes can't wrap it round to a
    // small, valid-looking shift.
    if (shift < 64) shift += kVarintShiftStep;
    if ((byte & kVarintContinues) == 0) return result;
  }
}

// The end is clamped to the buffer, so the largest size_t means "to the end of the buffer".
FieldWalker::FieldWalker(Bytes buffer, std::size_t start, std::size_t end, Strictness strictness)
    : buffer_(buffer),
      strictness_(strictness),
      position_(start),
      end_(std::min(end, buffer.size())) {}

Varint FieldWalker::varint() {
  const std::size_t first = position_;
  const Varint result = read_varint(buffer_, position_);
  // The tenth byte may only supply bit 63, so a value above 1 there either overflows or announces
  // an eleventh byte.
  if (strictness_ == Strictness::kStrict &&
      (position_ - first > kMaxVarintBytes ||
       (position_ - first == kMaxVarintBytes && buffer_[position_ - 1] > 1))) {
    throw WireFormatError(WireFault::kVarintTooLong, kWireVarint, "invalid protobuf varint");
  }
  return result;
}

std::uint64_t FieldWalker::fixed(std::size_t width, std::uint32_t wire_type) {
  // The position is compared first because end_ - position_ is unsigned and would wrap if the
  // position had passed the end.
  if (strictness_ == Strictness::kStrict && (position_ > end_ || width > end_ - position_)) {
    throw WireFormatError(WireFault::kFixedPastEnd, wire_type, "truncated protobuf");
  }
  const std::uint64_t value = read_fixed(buffer_, position_, width);
  // A lenient read moves on by the full width even when bytes were absent; next() then sees a
  // position past the end and finishes.
  position_ += width;
  return value;
}

std::optional<Field> FieldWalker::next() {
  if (finished_ || position_ >= end_) {
    finished_ = true;
    return std::nullopt;
  }
  // A failure finishes the walk: the walker never resumes after a bad field.
  finished_ = true;
  Field field;
  const Varint key = varint();
  // A key of 0x12 splits into field number 2 and wire type 2.
  field.number = key.value >> kFieldNumberShift;
  field.wire_type = static_cast<std::uint32_t>(key.value & kWireTypeMask);
  switch (field.wire_type) {
    case kWireVarint:
      field.value = varint().value;
      break;
    case kWireLengthDelimited: {
      const Varint length = varint();
      // A varint is bounded by the buffer and not by end_, so the position may already lie past
      // end_ here. Comparing the length with the room left, instead of adding it to the position,
      // avoids a sum that wraps.
      if (length.overflow || position_ > end_ || length.value > end_ - position_) {
        throw WireFormatError(WireFault::kTruncatedLength, field.wire_type, "truncated protobuf");
      }
      field.span = Span{position_, position_ + static_cast<std::size_t>(length.value)};
      position_ = field.span.stop;
      break;
    }
    case kWireFixed64:
      field.value = fixed(8, field.wire_type);
      break;
    case kWireFixed32:
      field.value = fixed(4, field.wire_type);
      break;
    // Wire types 3, 4, 6 and 7 end up here; the walk can't step over a payload whose size it
    // doesn't know.
    default:
      throw WireFormatError(WireFault::kUnknownWireType, field.wire_type,
                            "protobuf wire type " + std::to_string(field.wire_type));
  }
  finished_ = false;
  return field;
}

Bytes bytes_of(Bytes buffer, Span span) {
  YARVEL_CHECK(span.start <= span.stop && span.stop <= buffer.size(),
               "a span lies inside its buffer");
  return buffer.subspan(span.start, span.size());
}

std::string read_string(Bytes buffer, Span span) {
  const Bytes bytes = bytes_of(buffer, span);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // An index past the end counts as a mismatch, so a cut sequence takes the same path as a wrong
  // byte.
  auto in = [&](std::size_t k, std::uint8_t lo, std::uint8_t hi) {
    return k < n && bytes[k] >= lo && bytes[k] <= hi;
  };
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The well-formed sequences; a malformed one is replaced by one U+FFFD per maximal subpart.
    std::size_t length = 0;
    // The narrowed second-byte ranges exclude overlong forms (after E0 and F0), surrogates (after
    // ED) and code points above U+10FFFF (after F4).
    std::uint8_t second_lo = 0x80, second_hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) second_lo = 0xA0;
      if (b == 0xED) second_hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) second_lo = 0x90;
      if (b == 0xF4) second_hi = 0x8F;
    }
    // No sequence starts with 80 to C1 or F5 to FF, so such a byte is replaced on its own.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    if (in(i + 1, second_lo, second_hi)) {
      good = 2;
      while (good < length && in(i + good, 0x80, 0xBF)) ++good;
    }
    if (good < length) {
      out += kReplacement;
      // Decoding resumes at the byte that broke the sequence, as it may start a valid one: E2 82
      // 41 gives U+FFFD and then 'A'.
      i += good;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    i += length;
  }
  return out;
}

std::int64_t to_signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Reads back-to-back varints until the position reaches the span's stop; an empty span gives an
// empty vector. Negative numbers arrive as ten bytes, which to_signed turns back into two's
// complement.
std::vector<std::int64_t> read_varints(Bytes buffer, Span span) {
  YARVEL_CHECK(span.stop <= buffer.size(), "a span lies inside its buffer");
  std::vector<std::int64_t> out;
  std::size_t position = span.start;
  while (position < span.stop) out.push_back(to_signed(read_varint(buffer, position).value));
  return out;
}

}  // namespace yarvel::engine::onnx
