#include "app/engine_host/python_bytes.h"

#include <cstdlib>

namespace yarvel::app::engine_host {

PythonBytes::PythonBytes(void* data, std::size_t size)
    : data_(static_cast<const uint8_t*>(data),
            [](const uint8_t* bytes) { std::free(const_cast<uint8_t*>(bytes)); }),
      size_(data != nullptr ? size : 0) {}

}  // namespace yarvel::app::engine_host
