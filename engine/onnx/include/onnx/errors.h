// Failures of the ONNX graph runtime. `OnnxError` carries the user's sentence for a model that
// cannot be read or run (a value error to Python callers); `ReadPastEnd` is a varint that runs off
// the end of the file's bytes (an index error), which the model loader rewords as an unreadable
// model.
#pragma once

#include <stdexcept>
#include <string>

namespace yarvel::engine::onnx {

class OnnxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class ReadPastEnd : public std::out_of_range {
 public:
  ReadPastEnd() : std::out_of_range("index out of range") {}
};

}  // namespace yarvel::engine::onnx
