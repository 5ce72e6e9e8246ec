// OpenGL buffer objects that kernels read and write. With CUDA graphics interoperability the
// buffer is registered and mapping aliases its memory; without it (always so with this build's
// native library) mapping copies the buffer into a runtime array and unmapping copies it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ruzu/array.h"

namespace rz {

// The OpenGL calls of the copy fallback, each with the buffer bound to GL_ARRAY_BUFFER for the
// call and unbound after it.
class GlBufferAccess {
 public:
  virtual ~GlBufferAccess() = default;
  // glGetBufferSubData of `size` bytes from offset 0 into `dst`.
  virtual void read(uint32_t gl_buffer_id, void* dst, size_t size) = 0;
  // glBufferData of `size` bytes from `src` with GL_DYNAMIC_DRAW.
  virtual void write(uint32_t gl_buffer_id, const void* src, size_t size) = 0;
};

// The process's OpenGL library, opened on first use; RuntimeFailure "OpenGL is not available: ..."
// when it cannot be. The caller's OpenGL context must be current.
GlBufferAccess& system_gl();

class RegisteredGLBuffer {
 public:
  // Usage hints, as the CUDA graphics register flags.
  static constexpr uint32_t NONE = 0;           // read and written: both copies happen
  static constexpr uint32_t READ_ONLY = 1;      // map copies in, unmap copies nothing back
  static constexpr uint32_t WRITE_DISCARD = 2;  // map copies nothing in, unmap copies back

  // Registers `gl_buffer_id` with `device` (the default device when none). When registration is
  // impossible: with `fallback_to_copy`, falls back to copies (warning once per process), else
  // RuntimeFailure "Failed to register OpenGL buffer {id} with CUDA". `gl` replaces the system's
  // OpenGL for the copies.
  explicit RegisteredGLBuffer(uint32_t gl_buffer_id, const Device* device = nullptr,
                              uint32_t flags = NONE, bool fallback_to_copy = true,
                              GlBufferAccess* gl = nullptr);
  ~RegisteredGLBuffer();
  RegisteredGLBuffer(const RegisteredGLBuffer&) = delete;
  RegisteredGLBuffer& operator=(const RegisteredGLBuffer&) = delete;

  // An array of `dtype` and `shape` over the buffer's contents; the fallback reuses its arrays
  // while dtype and shape stay the same.
  std::optional<array_base> map(const DType& dtype, const Dims& shape);
  // RuntimeFailure "RegisteredGLBuffer first has to be mapped" in fallback mode before any map.
  void unmap();

  uint32_t gl_buffer_id() const { return gl_buffer_id_; }
  const Device& device() const { return device_; }
  uint32_t flags() const { return flags_; }
  bool fallback_to_copy() const { return fallback_to_copy_; }
  bool is_registered() const { return resource_ != nullptr; }

 private:
  GlBufferAccess& gl();

  void* resource_ = nullptr;
  uint32_t gl_buffer_id_;
  const Device& device_;
  void* context_;
  uint32_t flags_;
  bool fallback_to_copy_;
  GlBufferAccess* gl_;
  std::optional<array_base> ruzu_buffer_;
  std::optional<array_base> ruzu_buffer_cpu_;
};

}  // namespace rz
