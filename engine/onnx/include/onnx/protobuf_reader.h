// The protobuf wire format without a schema: a walker that splits one message into its fields in
// file order, and the helpers that turn a field's value into text, a signed integer or a packed
// run of integers. Sub-messages are delivered as spans into the one buffer and walked again with
// their span; nothing is copied.
//
//   FieldWalker walker(bytes);            // the whole message
//   while (auto field = walker.next()) {  // decoded on demand; fails at the bad field
//     if (field->number == 7 && field->wire_type == kWireLengthDelimited) { ... field->span ... }
//   }
//
// Failures (WireFormatError, an OnnxError, with its fault): a length-delimited field longer than
// what is left of its message is "truncated protobuf"; wire types 3, 4, 6 and 7 are
// "protobuf wire type N"; a varint that runs off the end of the buffer is ReadPastEnd. A strict
// walk also refuses varints of more than ten bytes (or a tenth byte above 1) and fixed-width
// values cut short by the message's end, where a lenient walk keeps the low 64 bits and reads the
// bytes that are there. Thread-safety: a walker belongs to
// its caller; the free functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace yarvel::engine::onnx {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kWireVarint = 0;
inline constexpr std::uint32_t kWireFixed64 = 1;
inline constexpr std::uint32_t kWireLengthDelimited = 2;
inline constexpr std::uint32_t kWireFixed32 = 5;

// Half-open byte offsets [start, stop) into the buffer.
struct Span {
  std::size_t start = 0;
  std::size_t stop = 0;
  std::size_t size() const { return stop - start; }
  bool operator==(const Span&) const = default;
};

struct Field {
  std::uint64_t number = 0;
  std::uint32_t wire_type = 0;
  // Wire types 0, 1 and 5: the unsigned value (fixed-width values as their little-endian integer).
  std::uint64_t value = 0;
  // Wire type 2: the payload's span.
  Span span;
};

// One varint read from `position` on, which advances past it. Bits beyond the 64th are dropped and
// flagged as an overflow (only a malformed file has them); a varint that runs off the buffer
// throws ReadPastEnd. The read ignores any message end, as the wire format's walkers do.
struct Varint {
  std::uint64_t value = 0;
  bool overflow = false;
};
Varint read_varint(Bytes buffer, std::size_t& position);

enum class Strictness { kLenient, kStrict };

class FieldWalker {
 public:
  // Walks [start, end) of `buffer`; an end past the buffer is clamped to it.
  explicit FieldWalker(Bytes buffer, Strictness strictness = Strictness::kLenient)
      : FieldWalker(buffer, 0, buffer.size(), strictness) {}
  FieldWalker(Bytes buffer, std::size_t start, std::size_t end,
              Strictness strictness = Strictness::kLenient);
  FieldWalker(Bytes buffer, Span span, Strictness strictness = Strictness::kLenient)
      : FieldWalker(buffer, span.start, span.stop, strictness) {}

  // The next field, or none once the walk has reached (or overrun) its end.
  std::optional<Field> next();

 private:
  Varint varint();
  std::uint64_t fixed(std::size_t width, std::uint32_t wire_type);

  Bytes buffer_;
  Strictness strictness_;
  std::size_t position_;
  std::size_t end_;
  bool finished_ = false;
};

// The span's bytes as UTF-8; every malformed sequence becomes U+FFFD. Never fails.
std::string read_string(Bytes buffer, Span span);

// The unsigned reading of a two's-complement 64-bit varint back as the signed number.
std::int64_t to_signed(std::uint64_t value);

// The span as a packed run of varints, each made signed.
std::vector<std::int64_t> read_varints(Bytes buffer, Span span);

// The bytes of a span (checked to lie inside the buffer).
Bytes bytes_of(Bytes buffer, Span span);

}  // namespace yarvel::engine::onnx
