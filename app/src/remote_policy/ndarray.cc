/*
 * Moves numeric arrays between their wire forms (MessagePack maps, npy files and base64 in JSON)
 * and a plain record of element type, shape and raw bytes. The parsers return nothing for a form
 * they don't recognise, and they leave the fit between bytes and shape unchecked. That check waits
 * for floats(), which decodes the elements and throws NDArrayFailure when type or size is wrong.
 * rows() builds on floats() and cuts the result into rows, while the two MessagePack writers pass
 * the raw bytes through unconverted.
 */
#include "app/remote_policy/ndarray.h"

#include "ruzu/native/half.h"

#include <QByteArray>
#include <QJsonArray>
#include <charconv>
#include <cmath>
#include <cstring>

namespace yarvel::app::remote_policy {
namespace {

std::string describe(NDArrayFailure::Code code, const std::string& dtype) {
  if (code == NDArrayFailure::Code::UnsupportedDType) {
    return "the array's element type " + dtype + " can't be read as numbers";
  }
  return "the array's data doesn't match its shape";
}

// The result is a view into the caller's text, so that text must stay alive. Blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The whole text has to be one number, so "3x", an empty text or a value beyond int64 gives
// nothing. The plus sign is removed because from_chars doesn't accept one.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value must be an array: asArray() is dereferenced unchecked, so callers test it first.
std::vector<std::int64_t> readShape(const MsgPack& value) {
  std::vector<std::int64_t> shape;
  for (const MsgPack& element : *value.asArray()) {
    if (auto v = element.integerValue()) shape.push_back(*v);
  }
  return shape;
}

}  // namespace

NDArrayFailure::NDArrayFailure(Code code, const std::string& dtype)
    : std::runtime_error(describe(code, dtype)), code_(code), dtype_(dtype) {}

NDArray NDArray::float32(const std::vector<float>& values,
                         std::optional<std::vector<std::int64_t>> shape) {
  NDArray array;
  array.dtype = "<f4";
  // Without a shape the array has one dimension, as long as the values. A given shape is taken as
  // it is and is first compared with the data in floats().
  array.shape = shape ? *shape : std::vector<std::int64_t>{static_cast<std::int64_t>(values.size())};
  array.data.resize(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    // Writes the low byte first on any host, as "<f4" promises: 1.0 is 0x3F800000 and is stored as
    // 00 00 80 3F.
    for (int b = 0; b < 4; ++b) array.data[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return array;
}

// The bar in the type means that byte order doesn't apply, since each item is a single byte.
NDArray NDArray::uint8(Bytes bytes, std::vector<std::int64_t> shape) {
  return NDArray{"|u1", std::move(shape), std::move(bytes)};
}

// Expects the magic bytes, two version bytes, a little-endian header length, the header text and
// then the data. The header is a Python dict literal, and its three keys are found by text search,
// not by a full parse.
std::optional<NDArray> NDArray::fromNpy(const Bytes& bytes) {
  if (bytes.size() <= 10 || bytes[0] != 0x93 || std::memcmp(bytes.data() + 1, "NUMPY", 5) != 0) {
    return std::nullopt;
  }
  std::uint64_t headerLength;
  std::size_t headerStart;
  // Version 1 has a 2-byte length and its header starts at 10; other versions have 4 bytes and
  // start at 12. Length bytes 76 00 mean 118, so the data of a version 1 file would start at 128.
  if (bytes[6] == 1) {
    headerLength = bytes[8] | (bytes[9] << 8);
    headerStart = 10;
  } else {
    // Below 13 bytes the length is taken as 0, so the four length bytes are never read past the
    // end.
    headerLength = bytes.size() < 13 ? 0
                                     : (std::uint64_t{bytes[8]} | (std::uint64_t{bytes[9]} << 8) |
                                        (std::uint64_t{bytes[10]} << 16) |
                                        (std::uint64_t{bytes[11]} << 24));
    headerStart = 12;
  }
  // The min keeps the unsigned subtraction from wrapping when the file is shorter than
  // headerStart; the second test then refuses such a file.
  if (headerLength > bytes.size() - std::min(headerStart, bytes.size()) ||
      headerStart > bytes.size()) {
    return std::nullopt;
  }
  const std::size_t headerEnd = headerStart + headerLength;
  if (!isValidUtf8(bytes.data() + headerStart, headerLength)) return std::nullopt;
  const std::string header(bytes.begin() + headerStart, bytes.begin() + headerEnd);

  NDArray array;
  const auto descr = header.find("'descr':");
  if (descr == std::string::npos) return std::nullopt;
  {
    // Takes the first non-empty piece between quotes: for '<f4' the piece before the opening quote
    // is empty, so <f4 is used. A structured type that begins with [(' yields "[(", which floats()
    // refuses later.
    std::string_view rest = trim(std::string_view(header).substr(descr + 8));
    std::size_t start = 0;
    bool found = false;
    while (start <= rest.size()) {
      const auto quote = rest.find('\'', start);
      const auto piece = rest.substr(start, quote == std::string_view::npos ? rest.npos : quote - start);
      if (!piece.empty()) {
        array.dtype = std::string(piece);
        found = true;
        break;
      }
      if (quote == std::string_view::npos) break;
      start = quote + 1;
    }
    if (!found) return std::nullopt;
  }
  if (const auto fortran = header.find("'fortran_order':"); fortran != std::string::npos) {
    // Column-major data would need reordering before rows could be cut from it, so it is refused.
    // A missing key counts as row-major.
    if (!trim(std::string_view(header).substr(fortran + 16)).starts_with("False")) {
      return std::nullopt;
    }
  }
  const auto shapeKey = header.find("'shape':");
  if (shapeKey == std::string::npos) return std::nullopt;
  const std::string_view rest = trim(std::string_view(header).substr(shapeKey + 8));
  const auto open = rest.find('(');
  const auto close = rest.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view inner = rest.substr(open + 1, close - open - 1);
  // "(2, 3)" gives 2 and 3. The trailing comma of "(3,)" leaves nothing to read and ends the loop,
  // and "()" leaves the shape empty.
  while (!inner.empty()) {
    const auto comma = inner.find(',');
    const auto piece = trim(inner.substr(0, comma));
    if (auto v = parseInteger(piece)) array.shape.push_back(*v);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  array.data.assign(bytes.begin() + headerEnd, bytes.end());
  return array;
}

// Tries the known layouts in turn. Any value may be passed, because find() returns nullptr for one
// that isn't a map, and keys match as strings or as bytes.
std::optional<NDArray> NDArray::fromMsgPack(const MsgPack& value) {
  auto textOf = [](const MsgPack* v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return v->text();
  };
  // The openpi form and the msgpack-numpy form differ in their marker and type keys.
  auto readForm = [&](const char* markerKey, const char* typeKey) -> std::optional<NDArray> {
    const MsgPack* marker = value.find(markerKey);
    if (!marker || !marker->isTrue()) return std::nullopt;
    const MsgPack* data = value.find("data");
    auto dtype = textOf(value.find(typeKey));
    const MsgPack* shape = value.find("shape");
    // All three fields must be there with the right kind; data sent as a string is refused.
    if (!data || !data->asBinary() || !dtype || !shape || !shape->asArray()) return std::nullopt;
    return NDArray{*dtype, readShape(*shape), *data->asBinary()};
  };
  if (auto array = readForm("__ndarray__", "dtype")) return array;
  if (auto array = readForm("nd", "type")) return array;
  // This form wraps a whole npy file. Once the bytes are found, the answer of fromNpy() is final,
  // even when it is empty.
  if (const MsgPack* marker = value.find("__ndarray_class__"); marker && marker->isTrue()) {
    if (const MsgPack* npy = value.find("as_npy"); npy && npy->asBinary()) {
      return fromNpy(*npy->asBinary());
    }
  }
  return std::nullopt;
}

// Reads an object with base64 text under "__numpy__" and a "dtype". The shape is optional; without
// it floats() takes the data as a flat list.
std::optional<NDArray> NDArray::fromJsonNumpy(const QJsonObject& object) {
  const QJsonValue data = object.value("__numpy__");
  const QJsonValue dtype = object.value("dtype");
  if (!data.isString() || !dtype.isString()) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(
      data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // Decoding is strict: a stray character or a line break refuses the array instead of yielding
  // shortened data.
  if (!decoded || data.toString().contains('\n')) return std::nullopt;
  NDArray array;
  array.dtype = dtype.toString().toStdString();
  array.data.assign(decoded.decoded.begin(), decoded.decoded.end());
  if (object.value("shape").isArray()) {
    for (const QJsonValue& v : object.value("shape").toArray()) {
      if (v.isDouble()) array.shape.push_back(static_cast<std::int64_t>(v.toDouble()));
    }
  }
  return array;
}

// Keys go out as binary but the type as a string. fromMsgPack() reads this form and the one below
// back.
MsgPack NDArray::openpi() const {
  MsgPack::Array dims;
  for (auto d : shape) dims.push_back(MsgPack::integer(d));
  return MsgPack::bytesKeyed({{"__ndarray__", MsgPack::boolean(true)},
                              {"data", MsgPack::binary(data)},
                              {"dtype", MsgPack::string(dtype)},
                              {"shape", MsgPack::array(std::move(dims))}});
}

MsgPack NDArray::msgpackNumpy() const {
  MsgPack::Array dims;
  for (auto d : shape) dims.push_back(MsgPack::integer(d));
  return MsgPack::bytesKeyed({{"nd", MsgPack::boolean(true)},
                              {"type", MsgPack::string(dtype)},
                              {"kind", MsgPack::binary({})},
                              {"shape", MsgPack::array(std::move(dims))},
                              {"data", MsgPack::binary(data)}});
}

// Checks the type text, then the size against the shape, then whether the kind is supported.
// Twelve bytes of "<f4" with shape {3} give 3 floats. Empty data returns before the last check, so
// an unsupported kind with no elements doesn't throw.
std::vector<float> NDArray::floats() const {
  std::string_view type = dtype;
  bool bigEndian = false;
  if (!type.empty() && (type[0] == '<' || type[0] == '>' || type[0] == '|' || type[0] == '=')) {
    // Only '>' selects big-endian; the other prefixes, or none, are read as little-endian.
    bigEndian = type[0] == '>';
    type.remove_prefix(1);
  }
  if (type.empty()) throw NDArrayFailure(NDArrayFailure::Code::UnsupportedDType, dtype);
  const char kind = type[0];
  std::int64_t itemSize = 0;
  {
    auto digits = type.substr(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), itemSize);
    // The rest of the type must be a positive number, so "f4" passes while "f" and "M8[ns]" don't.
    // A size above 0 also keeps the remainder and division below from dividing by zero.
    if (error != std::errc() || end != digits.data() + digits.size() || itemSize <= 0) {
      throw NDArrayFailure(NDArrayFailure::Code::UnsupportedDType, dtype);
    }
  }
  if (data.size() % static_cast<std::uint64_t>(itemSize) != 0) {
    throw NDArrayFailure(NDArrayFailure::Code::SizeMismatch, dtype);
  }
  const std::uint64_t count = data.size() / itemSize;
  // An empty shape skips the comparison, because it stands for a scalar as well as for data sent
  // without a shape.
  if (!shape.empty()) {
    std::int64_t product = 1;
    for (auto d : shape) {
      // Caught before the comparison, since a wrapped product could happen to equal the count.
      if (__builtin_mul_overflow(product, d, &product)) {
        throw NDArrayFailure(NDArrayFailure::Code::SizeMismatch, dtype);
      }
    }
    if (product < 0 || static_cast<std::uint64_t>(product) != count) {
      throw NDArrayFailure(NDArrayFailure::Code::SizeMismatch, dtype);
    }
  }
  std::vector<float> out;
  if (count == 0) return out;
  const bool supported = (kind == 'f' && (itemSize == 2 || itemSize == 4 || itemSize == 8)) ||
                         (kind == 'i' && (itemSize == 1 || itemSize == 2 || itemSize == 4 ||
                                          itemSize == 8)) ||
                         kind == 'u' || (kind == 'b' && itemSize == 1);
  if (!supported) throw NDArrayFailure(NDArrayFailure::Code::UnsupportedDType, dtype);
  out.reserve(count);
  // Only unsigned items can be longer than 8 bytes here, and the loop takes any size up to 8, such
  // as 3.
  const int used = static_cast<int>(std::min<std::int64_t>(itemSize, 8));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* item = data.data() + i * itemSize;
    std::uint64_t bits = 0;
    // The 8 least significant bytes of a longer item.
    for (int b = 0; b < used; ++b) {
      // Big-endian items are read from their last byte backwards: 01 2C as ">u2" gives 2C, then
      // 01, which makes 300.
      const std::uint8_t byte = bigEndian ? item[itemSize - 1 - b] : item[b];
      bits |= std::uint64_t{byte} << (8 * b);
    }
    float value = 0;
    if (kind == 'f') {
      if (itemSize == 2) {
        value = rz::half_bits_to_float(static_cast<std::uint16_t>(bits));
      } else if (itemSize == 4) {
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&value, &b32, 4);
      } else {
        double d;
        std::memcpy(&d, &bits, 8);
        value = static_cast<float>(d);
      }
    } else if (kind == 'i') {
      // Moves the item's sign bit to bit 63 and shifts back, which copies the sign down. For one
      // byte FE the shift is 56 and the result is -2; for 8 bytes the shift is 0.
      const int shift = 64 - 8 * static_cast<int>(itemSize);
      const auto signedValue = static_cast<std::int64_t>(bits << shift) >> shift;
      value = static_cast<float>(signedValue);
    } else {
      // Unsigned numbers and bools share this branch. A float holds integers exactly only up to
      // 2^24, so larger ones may be rounded.
      value = static_cast<float>(bits);
    }
    out.push_back(value);
  }
  return out;
}

// The shape has been matched to the data by floats(), which also throws for both methods.
Rows NDArray::rows() const {
  const std::vector<float> values = floats();
  std::vector<std::int64_t> dims = shape;
  // Leading axes of 1 are dropped one by one, and any other leading size cuts straight to the last
  // two axes. {1, 16, 7} and {2, 16, 7} both end as {16, 7}; for the second, only the first block
  // of 16 rows is returned.
  while (dims.size() > 2) {
    if (dims.front() == 1) {
      dims.erase(dims.begin());
    } else {
      dims.erase(dims.begin(), dims.end() - 2);
    }
  }
  // A scalar or a flat list becomes a single row, which is empty when there are no values.
  if (dims.size() <= 1) return {values};
  const std::int64_t r = dims[0];
  const std::int64_t c = dims[1];
  // Has to come before the division by c below.
  if (r <= 0 || c <= 0) return {};
  const std::int64_t count = std::min<std::int64_t>(r, static_cast<std::int64_t>(values.size()) / c);
  Rows out;
  out.reserve(count);
  for (std::int64_t k = 0; k < count; ++k) {
    out.emplace_back(values.begin() + k * c, values.begin() + (k + 1) * c);
  }
  return out;
}

}  // namespace yarvel::app::remote_policy
