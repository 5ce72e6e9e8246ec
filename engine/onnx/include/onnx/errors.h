// Failures of the ONNX graph runtime. `OnnxError` carries the user's sentence for a model that
// cannot be read or run (a value error to Python callers); `ReadPastEnd` is a varint that runs off
// the end of the file's bytes (an index error), which the model loader rewords as an unreadable
// model.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace yarvel::engine::onnx {

class OnnxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What was wrong with the bytes, for readers that word wire-format damage their own way.
enum class WireFault {
  kTruncatedLength,  // a length-delimited field longer than what is left of its message
  kUnknownWireType,  // wire types 3, 4, 6 and 7
  kVarintTooLong,    // strict walks: more than ten bytes, or a tenth byte above 1
  kFixedPastEnd,     // strict walks: a fixed-width value cut short by the message's end
};

class WireFormatError : public OnnxError {
 public:
  WireFormatError(WireFault fault, std::uint32_t wire_type, const std::string& message)
      : OnnxError(message), fault_(fault), wire_type_(wire_type) {}
  WireFault fault() const { return fault_; }
  std::uint32_t wire_type() const { return wire_type_; }

 private:
  WireFault fault_;
  std::uint32_t wire_type_;
};

class ReadPastEnd : public std::out_of_range {
 public:
  ReadPastEnd() : std::out_of_range("index out of range") {}
};

// Packed numbers whose bytes are not a whole number of values: the model loader rewords it as an
// unreadable model, like ReadPastEnd.
class UnreadablePayload : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A tensor whose data does not fill its shape, or a shape the runtime cannot hold.
class InvalidTensorData : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A fixed-width value wider than the 4 bytes of the float it should hold.
class ValueTooWide : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

// The model file could not be opened or read (an OS error to Python callers).
class FileUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace yarvel::engine::onnx
