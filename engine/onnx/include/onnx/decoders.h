// Decoders of the ONNX messages the runtime reads, each over (buffer, span) of one message and
// returning its name with the decoded value: tensors (dense, in-file data only), node attributes
// (the six plain kinds) and value infos (name and declared dimensions).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "onnx/protobuf_reader.h"
#include "onnx/tensor.h"

namespace yarvel::engine::onnx {

// OnnxError for external data and unknown data types; UnreadablePayload, ValueTooWide and
// InvalidTensorData for payloads that do not make a tensor of the declared shape.
std::pair<std::string, DecodedTensor> decode_tensor(Bytes buffer, Span span);

struct NoValue {
  bool operator==(const NoValue&) const = default;
};
using AttributeValue = std::variant<NoValue, float, std::int64_t, std::string, DecodedTensor,
                                    std::vector<float>, std::vector<std::int64_t>>;

std::pair<std::string, AttributeValue> decode_attribute(Bytes buffer, Span span);

// A declared dimension: fixed, symbolic, or neither.
using DimEntry = std::variant<NoValue, std::int64_t, std::string>;

std::pair<std::string, std::vector<DimEntry>> decode_value_info(Bytes buffer, Span span);

}  // namespace yarvel::engine::onnx
