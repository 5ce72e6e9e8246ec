// A NumPy array as its type string, shape and raw bytes, read from the .npy, MessagePack and
// JSON forms that policy servers use, and written in the two MessagePack forms they read.
#pragma once

#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/remote_policy/msgpack.h"

namespace yarvel::app::remote_policy {

class NDArrayFailure : public std::runtime_error {
 public:
  enum class Code { UnsupportedDType, SizeMismatch };
  NDArrayFailure(Code code, const std::string& dtype);
  Code code() const { return code_; }
  const std::string& dtype() const { return dtype_; }

 private:
  Code code_;
  std::string dtype_;
};

using Rows = std::vector<std::vector<float>>;

struct NDArray {
  std::string dtype;
  std::vector<std::int64_t> shape;
  Bytes data;

  bool operator==(const NDArray&) const = default;

  // "<f4" little-endian floats; the shape [count] when none is given.
  static NDArray float32(const std::vector<float>& values,
                         std::optional<std::vector<std::int64_t>> shape = std::nullopt);
  // "|u1" bytes of the given shape.
  static NDArray uint8(Bytes bytes, std::vector<std::int64_t> shape);

  static std::optional<NDArray> fromNpy(const Bytes& bytes);
  static std::optional<NDArray> fromMsgPack(const MsgPack& value);
  static std::optional<NDArray> fromJsonNumpy(const QJsonObject& object);

  MsgPack openpi() const;
  MsgPack msgpackNumpy() const;

  std::vector<float> floats() const;  // throws NDArrayFailure
  Rows rows() const;                  // throws NDArrayFailure
};

}  // namespace yarvel::app::remote_policy
