// The protobuf wire format written without a schema library: each function returns one complete
// piece (a varint, a key, or a whole field) and messages are built by concatenation, a nested
// message being built whole before it is written as a length-delimited field of its parent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace yarvel::engine::pt::protobuf {

// Base-128 varint of the value's low 64 bits (a negative int64 takes ten bytes).
std::string varint(std::uint64_t n);
std::string key(std::uint64_t field, std::uint32_t wire);
std::string int_field(std::uint64_t field, std::int64_t v);
// Text (UTF-8) or bytes, with its byte length in front.
std::string bytes_field(std::uint64_t field, std::string_view b);
// A little-endian float32. Throws std::overflow_error for a finite value beyond float range.
std::string float_field(std::uint64_t field, double v);

}  // namespace yarvel::engine::pt::protobuf
