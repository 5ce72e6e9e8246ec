#pragma once
// Bytes returned by an engine call. They adopt the shim's malloc'd buffer without copying it
// and free it when the last copy goes away.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace yarvel::app::engine_host {

class PythonBytes {
 public:
  PythonBytes() = default;
  // Takes ownership of `data` (allocated with malloc; null when `size` is 0).
  PythonBytes(void* data, std::size_t size);

  const uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::shared_ptr<const uint8_t> data_;
  std::size_t size_ = 0;
};

}  // namespace yarvel::app::engine_host
