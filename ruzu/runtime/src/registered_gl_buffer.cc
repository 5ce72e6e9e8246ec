/*
 * Gives kernels access to an OpenGL buffer by registering it with CUDA or, if that fails and the
 * caller allows it, by copying. A null resource_ after construction marks the copying mode, and
 * map and unmap branch on it. In that mode map brings the GL contents through the CPU into an
 * array the object keeps, and unmap writes that array back, with flags_ deciding which of the two
 * copies happen. The copies go through the caller's GlBufferAccess or, without one, through a
 * process-wide instance.
 */
#include "ruzu/registered_gl_buffer.h"

#include <dlfcn.h>

#include <atomic>

#include "ruzu/copy.h"
#include "ruzu/errors.h"
#include "ruzu/logger.h"
#include "ruzu/native/device_entries.h"

namespace rz {

namespace {

constexpr uint32_t kGlArrayBuffer = 0x8892;
constexpr uint32_t kGlDynamicDraw = 0x88E8;

std::atomic<bool> g_fallback_warning_shown{false};

class SystemGl final : public GlBufferAccess {
 public:
  SystemGl() {
    // The handle is not closed after a successful load, because the function pointers taken from
    // it must stay valid for as long as this object is used.
    void* library = dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      throw RuntimeFailure(std::string("OpenGL is not available: ") + (reason ? reason : ""));
    }
    bind_ = reinterpret_cast<BindBuffer>(dlsym(library, "glBindBuffer"));
    get_sub_data_ = reinterpret_cast<GetBufferSubData>(dlsym(library, "glGetBufferSubData"));
    data_ = reinterpret_cast<BufferData>(dlsym(library, "glBufferData"));
    if (bind_ == nullptr || get_sub_data_ == nullptr || data_ == nullptr) {
      throw RuntimeFailure("OpenGL is not available: the buffer functions are missing");
    }
  }

  void read(uint32_t gl_buffer_id, void* dst, size_t size) override {
    bind_(kGlArrayBuffer, gl_buffer_id);
    get_sub_data_(kGlArrayBuffer, 0, static_cast<ptrdiff_t>(size), dst);
    bind_(kGlArrayBuffer, 0);
  }

  void write(uint32_t gl_buffer_id, const void* src, size_t size) override {
    bind_(kGlArrayBuffer, gl_buffer_id);
    // glBufferData replaces the buffer's whole storage, so afterwards the GL buffer is exactly as
    // large as the array written. Like read, this needs a current GL context on the calling thread
    // and leaves nothing bound to the array target.
    data_(kGlArrayBuffer, static_cast<ptrdiff_t>(size), src, kGlDynamicDraw);
    bind_(kGlArrayBuffer, 0);
  }

 private:
  using BindBuffer = void (*)(uint32_t, uint32_t);
  using GetBufferSubData = void (*)(uint32_t, ptrdiff_t, ptrdiff_t, void*);
  using BufferData = void (*)(uint32_t, ptrdiff_t, const void*, uint32_t);
  BindBuffer bind_ = nullptr;
  GetBufferSubData get_sub_data_ = nullptr;
  BufferData data_ = nullptr;
};

}  // namespace

GlBufferAccess& system_gl() {
  // Built on first use, so libGL is loaded only if a copy is needed. If the constructor throws,
  // the static stays uninitialized and the next call tries again.
  static SystemGl gl;
  return gl;
}

RegisteredGLBuffer::RegisteredGLBuffer(uint32_t gl_buffer_id, const Device* device, uint32_t flags,
                                       bool fallback_to_copy, GlBufferAccess* gl)
    : gl_buffer_id_(gl_buffer_id),
      device_(device ? *device : get_device()),
      context_(const_cast<void*>(device_.context())),
      flags_(flags),
      fallback_to_copy_(fallback_to_copy),
      gl_(gl) {
  resource_ = rz_cuda_graphics_register_gl_buffer(context_, gl_buffer_id_, flags_);
  if (resource_ != nullptr) return;
  if (!fallback_to_copy_) {
    throw RuntimeFailure("Failed to register OpenGL buffer " + std::to_string(gl_buffer_id_) +
                         " with CUDA");
  }
  // The exchange lets one caller per process log the warning, however many buffers fall back.
  if (!g_fallback_warning_shown.exchange(true)) {
    log_warning(
        "Could not register GL buffer since CUDA/OpenGL interoperability is not available. "
        "Falling back to copy operations between the Ruzu array and the OpenGL buffer.");
  }
}

RegisteredGLBuffer::~RegisteredGLBuffer() {
  if (resource_ == nullptr) return;
  ContextGuard guard(device_);
  rz_cuda_graphics_unregister_resource(context_, resource_);
}

GlBufferAccess& RegisteredGLBuffer::gl() { return gl_ ? *gl_ : system_gl(); }

std::optional<array_base> RegisteredGLBuffer::map(const DType& dtype, const Dims& shape) {
  if (resource_ != nullptr) {
    rz_cuda_graphics_map(context_, resource_);
    uint64_t ptr = 0;
    size_t size = 0;
    rz_cuda_graphics_device_ptr_and_size(context_, resource_, &ptr, &size);
    return array_base::wrap(reinterpret_cast<void*>(ptr), dtype, shape, device_);
  }
  if (!fallback_to_copy_) return std::nullopt;
  // The arrays survive unmap, so mapping again with the same dtype and shape allocates nothing.
  // Both are replaced together because the copies between them rely on equal layouts.
  if (!ruzu_buffer_ || !(ruzu_buffer_->dtype() == dtype) || !(ruzu_buffer_->shape() == shape)) {
    ruzu_buffer_ = array_base::allocate(dtype, shape, device_);
    ruzu_buffer_cpu_ = array_base::allocate(dtype, shape, get_device("cpu"), true);
  }
  // With WRITE_DISCARD the read is skipped, so the caller gets whatever the array held before and
  // must fill it.
  if (flags_ == READ_ONLY || flags_ == NONE) {
    gl().read(gl_buffer_id_, ruzu_buffer_cpu_->ptr(),
              static_cast<size_t>(ruzu_buffer_->size()) * static_cast<size_t>(dtype.size));
    copy(*ruzu_buffer_, *ruzu_buffer_cpu_);
  }
  return ruzu_buffer_;
}

void RegisteredGLBuffer::unmap() {
  if (resource_ != nullptr) {
    rz_cuda_graphics_unmap(context_, resource_);
    return;
  }
  if (!fallback_to_copy_) return;
  if (!ruzu_buffer_) throw RuntimeFailure("RegisteredGLBuffer first has to be mapped");
  if (flags_ == WRITE_DISCARD || flags_ == NONE) {
    // GL takes packed bytes, hence the contiguous form. The byte count is elements times element
    // size: 100 elements of 12 bytes give 1200.
    const array_base host = ruzu_buffer_->to(get_device("cpu")).contiguous();
    gl().write(gl_buffer_id_, host.ptr(),
               static_cast<size_t>(host.size()) * static_cast<size_t>(host.dtype().size));
  }
}

}  // namespace rz
