/*
 * Turns the wire bytes of a tensor, an attribute or a value's name and shape into C++ values that
 * own their data. Each decoder walks its span once and collects what it meets; decode_tensor and
 * decode_attribute choose the type after the walk, because fields may come in any order. Nested
 * messages are walked in the same buffer through the span of the field that holds them, and an
 * attribute's tensor goes through decode_tensor. Repeated numbers are accepted both as packed runs
 * and one per field. Fields with other numbers are skipped, while a malformed payload throws.
 */
#include "onnx/decoders.h"

#include <cstring>
#include <optional>

#include "onnx/errors.h"

namespace yarvel::engine::onnx {

namespace {

// TensorProto fields.
constexpr std::uint64_t kTensorDims = 1;
constexpr std::uint64_t kTensorDataType = 2;
constexpr std::uint64_t kTensorFloatData = 4;
constexpr std::uint64_t kTensorInt32Data = 5;
constexpr std::uint64_t kTensorInt64Data = 7;
constexpr std::uint64_t kTensorName = 8;
constexpr std::uint64_t kTensorRawData = 9;
constexpr std::uint64_t kTensorDoubleData = 10;
constexpr std::uint64_t kTensorDataLocation = 14;

// AttributeProto fields.
constexpr std::uint64_t kAttributeName = 1;
constexpr std::uint64_t kAttributeF = 2;
constexpr std::uint64_t kAttributeI = 3;
constexpr std::uint64_t kAttributeS = 4;
constexpr std::uint64_t kAttributeT = 5;
constexpr std::uint64_t kAttributeFloats = 7;
constexpr std::uint64_t kAttributeInts = 8;
constexpr std::uint64_t kAttributeType = 20;

// Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0. The range check
// matters for elements that arrive as a varint or a 64-bit field, whose upper half would otherwise
// be dropped silently.
float float_from_bits(std::uint64_t value, const char* field) {
  if (value > 0xFFFFFFFFull) {
    throw ValueTooWide(std::string(field) + " value " + std::to_string(value) +
                       " doesn't fit in 4 bytes");
  }
  const auto bits = static_cast<std::uint32_t>(value);
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

double double_from_bits(std::uint64_t value) {
  double out;
  std::memcpy(&out, &value, 8);
  return out;
}

// Adds to the end of out, so several packed runs of one field join up. width must equal sizeof(T),
// since that many bytes are copied into each value. A 12-byte run of floats adds 3 values, an
// empty run none, and 10 bytes throw.
template <class T>
void append_packed(Bytes buffer, Span span, std::size_t width, const char* field,
                   std::vector<T>& out) {
  if (span.size() % width != 0) {
    throw UnreadablePayload("packed " + std::string(field) + " of " +
                            std::to_string(span.size()) + " bytes isn't a whole number of " +
                            std::to_string(width) + "-byte values");
  }
  const Bytes bytes = bytes_of(buffer, span);
  for (std::size_t k = 0; k + width <= bytes.size(); k += width) {
    T value;
    std::memcpy(&value, bytes.data() + k, width);
    out.push_back(value);
  }
}

template <class T>
void append_bytes(std::vector<std::uint8_t>& bytes, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

}  // namespace

std::pair<std::string, DecodedTensor> decode_tensor(Bytes buffer, Span span) {
  std::vector<std::int64_t> dims;
  // A tensor that gives no data type is decoded as code 1.
  std::uint64_t dt = 1;
  std::string name;
  // Kept as a span until the walk ends, because the element size isn't known before the data type
  // is; a repeated field replaces the earlier one.
  std::optional<Span> raw;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;

  FieldWalker walker(buffer, span);
  while (auto field = walker.next()) {
    const bool packed = field->wire_type == kWireLengthDelimited;
    switch (field->number) {
      case kTensorDims:
        if (packed) {
          for (std::int64_t d : read_varints(buffer, field->span)) dims.push_back(d);
        } else {
          dims.push_back(to_signed(field->value));
        }
        break;
      case kTensorDataType:
        if (field->wire_type == kWireVarint) dt = field->value;
        break;
      case kTensorFloatData:
        if (packed) {
          append_packed(buffer, field->span, 4, "float_data", floats);
        } else {
          floats.push_back(float_from_bits(field->value, "float_data"));
        }
        break;
      // Both fields feed one list of 64-bit values; the data type decides after the walk how many
      // bytes of each are kept.
      case kTensorInt32Data:
      case kTensorInt64Data:
        if (packed) {
          for (std::int64_t v : read_varints(buffer, field->span)) ints.push_back(v);
        } else {
          ints.push_back(to_signed(field->value));
        }
        break;
      case kTensorName:
        if (packed) name = read_string(buffer, field->span);
        break;
      case kTensorRawData:
        if (packed) raw = field->span;
        break;
      case kTensorDoubleData:
        if (packed) {
          append_packed(buffer, field->span, 8, "double_data", doubles);
        } else {
          doubles.push_back(double_from_bits(field->value));
        }
        break;
      case kTensorDataLocation: {
        // A length-delimited data_location is never the default location.
        const bool nonzero = packed || field->value != 0;
        if (nonzero) {
          // The name may follow this field in the file, in which case it is still empty here and
          // the message shows a question mark.
          throw OnnxError("tensor " + (name.empty() ? std::string("?") : name) +
                          ": external data isn't supported");
        }
        break;
      }
      default:
        break;
    }
  }

  const std::optional<DType> type = data_type_of(dt);
  if (!type) {
    throw OnnxError("tensor " + name + ": data type " + std::to_string(dt) + " isn't supported");
  }
  DecodedTensor tensor;
  tensor.dtype = *type;
  const std::size_t size = itemsize(*type);
  // raw_data takes precedence over the typed lists, even when it is empty. Without it, the list
  // matching the data type is used and the others are ignored, so values stored in the wrong field
  // surface as a count mismatch unless the shape holds no elements.
  if (raw) {
    if (raw->size() % size != 0) {
      throw InvalidTensorData("tensor " + name + ": raw_data of " + std::to_string(raw->size()) +
                              " bytes isn't a whole number of " + dtype_name(*type) + " values");
    }
    const Bytes bytes = bytes_of(buffer, *raw);
    tensor.data.assign(bytes.begin(), bytes.end());
  } else if (*type == DType::Float32) {
    for (float v : floats) append_bytes(tensor.data, v);
  } else if (*type == DType::Float64) {
    for (double v : doubles) append_bytes(tensor.data, v);
  } else {
    for (std::int64_t v : ints) {
      switch (*type) {
        // Half floats are stored as their bit pattern in an integer, so the low 16 bits are copied
        // as they are: 15360 is 0x3C00, which is 1.0.
        case DType::Float16:
        case DType::Int16: append_bytes(tensor.data, static_cast<std::uint16_t>(v)); break;
        case DType::UInt8: append_bytes(tensor.data, static_cast<std::uint8_t>(v)); break;
        case DType::Int8: append_bytes(tensor.data, static_cast<std::int8_t>(v)); break;
        // Compared with zero rather than narrowed, since a cast to one byte would turn 256 into 0.
        case DType::Bool: append_bytes(tensor.data, static_cast<std::uint8_t>(v != 0)); break;
        case DType::Int32: append_bytes(tensor.data, static_cast<std::int32_t>(v)); break;
        // Writes all eight bytes, so a narrower type needs a case of its own above.
        default: append_bytes(tensor.data, v); break;
      }
    }
  }
  // Whole elements present, to be held against the shape: 24 bytes of float32 are 6 values and
  // fill [2, 3]. This also catches a tensor with a shape but no data.
  const std::int64_t count = static_cast<std::int64_t>(tensor.data.size() / size);
  std::int64_t expected;
  try {
    expected = checked_count(dims);
  } catch (const OnnxError& error) {
    throw InvalidTensorData("tensor " + name + ": " + error.what());
  }
  if (count != expected) {
    throw InvalidTensorData("tensor " + name + ": " + std::to_string(count) +
                            " values don't fill its shape " + shape_text(dims));
  }
  tensor.shape = std::move(dims);
  return {std::move(name), std::move(tensor)};
}

std::pair<std::string, AttributeValue> decode_attribute(Bytes buffer, Span span) {
  std::string name;
  std::uint64_t typ = 0;
  // The values met, with the order in which each key was first set.
  std::optional<float> f;
  std::optional<std::int64_t> i;
  std::optional<std::string> s;
  std::optional<DecodedTensor> t;
  std::optional<std::vector<float>> floats;
  std::optional<std::vector<std::int64_t>> ints;
  std::vector<int> order;
  // Records a key at its first appearance only; the front of the list later stands in for a
  // missing type.
  auto first_set = [&order](int key) {
    for (int k : order) {
      if (k == key) return;
    }
    order.push_back(key);
  };

  FieldWalker walker(buffer, span);
  while (auto field = walker.next()) {
    const bool delimited = field->wire_type == kWireLengthDelimited;
    switch (field->number) {
      case kAttributeName:
        if (delimited) name = read_string(buffer, field->span);
        break;
      case kAttributeType:
        if (field->wire_type == kWireVarint) typ = field->value;
        break;
      case kAttributeF:
        if (field->wire_type == kWireFixed32) {
          f = float_from_bits(field->value, "f");
          first_set(1);
        }
        break;
      case kAttributeI:
        if (field->wire_type == kWireVarint) {
          i = to_signed(field->value);
          first_set(2);
        }
        break;
      case kAttributeS:
        if (delimited) {
          s = read_string(buffer, field->span);
          first_set(3);
        }
        break;
      case kAttributeT:
        if (delimited) {
          t = decode_tensor(buffer, field->span).second;
          first_set(4);
        }
        break;
      case kAttributeFloats:
        // The list is created before its payload is read, so an empty packed run still counts as a
        // value that was set.
        if (!floats) floats.emplace();
        first_set(6);
        if (delimited) {
          append_packed(buffer, field->span, 4, "floats", *floats);
        } else {
          floats->push_back(float_from_bits(field->value, "floats"));
        }
        break;
      case kAttributeInts:
        if (!ints) ints.emplace();
        first_set(7);
        if (delimited) {
          for (std::int64_t v : read_varints(buffer, field->span)) ints->push_back(v);
        } else {
          ints->push_back(to_signed(field->value));
        }
        break;
      default:
        break;
    }
  }

  int key = 0;
  // A declared type wins over what was found, and its code doubles as the key. Any other code,
  // including the 0 of an absent type, falls back to the value met first: ints followed by f gives
  // key 7.
  if (typ == 1 || typ == 2 || typ == 3 || typ == 4 || typ == 6 || typ == 7) {
    key = static_cast<int>(typ);
  } else if (!order.empty()) {
    key = order.front();
  }
  AttributeValue value = NoValue{};
  switch (key) {
    case 1: if (f) value = *f; break;
    case 2: if (i) value = *i; break;
    case 3: if (s) value = *s; break;
    case 4: if (t) value = std::move(*t); break;
    // A declared list with no elements leaves no field in the file, so it becomes an empty list.
    // The single values above stay NoValue when absent.
    case 6: value = floats ? std::move(*floats) : std::vector<float>{}; break;
    case 7: value = ints ? std::move(*ints) : std::vector<std::int64_t>{}; break;
    default: break;
  }
  return {std::move(name), std::move(value)};
}

// Follows the nesting by field number, 2 then 1 then 2, to reach the shape, whose fields numbered
// 1 are the dimensions. A missing shape and a shape without dimensions both return an empty list,
// so callers can't tell them apart.
std::pair<std::string, std::vector<DimEntry>> decode_value_info(Bytes buffer, Span span) {
  std::string name;
  std::vector<DimEntry> dims;
  auto is = [](const Field& field, std::uint64_t number, std::uint32_t wire) {
    return field.number == number && field.wire_type == wire;
  };
  FieldWalker info(buffer, span);
  while (auto field = info.next()) {
    if (is(*field, 1, kWireLengthDelimited)) {
      name = read_string(buffer, field->span);
    } else if (is(*field, 2, kWireLengthDelimited)) {
      FieldWalker type(buffer, field->span);
      while (auto type_field = type.next()) {
        if (!is(*type_field, 1, kWireLengthDelimited)) continue;
        FieldWalker tensor(buffer, type_field->span);
        while (auto tensor_field = tensor.next()) {
          if (!is(*tensor_field, 2, kWireLengthDelimited)) continue;
          FieldWalker shape(buffer, tensor_field->span);
          while (auto shape_field = shape.next()) {
            if (!is(*shape_field, 1, kWireLengthDelimited)) continue;
            // Starts as NoValue and is pushed even if nothing replaces it, so an unknown dimension
            // still counts toward the rank. If both a size and a name occur, the later one stays.
            DimEntry entry = NoValue{};
            FieldWalker dim(buffer, shape_field->span);
            while (auto dim_field = dim.next()) {
              if (is(*dim_field, 1, kWireVarint)) {
                entry = to_signed(dim_field->value);
              } else if (is(*dim_field, 2, kWireLengthDelimited)) {
                entry = read_string(buffer, dim_field->span);
              }
            }
            dims.push_back(std::move(entry));
          }
        }
      }
    }
  }
  return {std::move(name), std::move(dims)};
}

}  // namespace yarvel::engine::onnx
