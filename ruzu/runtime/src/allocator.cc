/*
 * Allocates and frees host, pinned, Metal and CUDA memory through the native rz_ entry points, and
 * builds the text that labels tracked allocations. Each allocate() follows the same path: call the
 * native function, throw RuntimeFailure if a non-empty request came back null, offer the pointer
 * for tagging, then return it. Allocators built on a device check its kind in the constructor,
 * while the managed one looks up the current context and device on every allocate(). The shared
 * state is one process-wide tag source behind a mutex; allocations made before a source is set get
 * no tag from here.
 */
#include "ruzu/allocator.h"

#include <mutex>

#include "ruzu/device.h"
#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/alloc_tracker.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/runtime.h"

namespace rz {

namespace {

// Throws InvalidValue unless `ok`; `kind` is only message text, so the caller must pass the
// matching test. A CUDA device given to the pinned allocator yields "CpuPinnedAllocator requires a
// CPU device, got '...'" with the device's alias.
void require(bool ok, const char* allocator, const char* kind, const Device& device) {
  if (!ok) {
    throw InvalidValue(std::string(allocator) + " requires a " + kind + " device, got '" +
                       device.alias() + "'");
  }
}

// `where` completes the sentence: 1024 and "on device 'cpu'" give "Failed to allocate 1024 bytes
// on device 'cpu'". Callers append any further reason themselves.
std::string failed(size_t size_in_bytes, const std::string& where) {
  return "Failed to allocate " + std::to_string(size_in_bytes) + " bytes " + where;
}

std::string on_device(const Device& device) { return "on device '" + device.alias() + "'"; }

// Null for zero bytes is no failure: there is nothing to hand out.
bool failed_allocation(const void* ptr, size_t size_in_bytes) {
  return ptr == nullptr && size_in_bytes > 0;
}

// A function-local static is built on first use, and thread-safely, so the lock is ready even if
// another static initializer gets here first.
std::mutex& tag_source_mutex() {
  static std::mutex m;
  return m;
}

AllocTagSource& tag_source() {
  static AllocTagSource source;
  return source;
}

}  // namespace

CpuDefaultAllocator::CpuDefaultAllocator(const Device& device) : device_(device) {
  require(device.is_cpu(), "CpuDefaultAllocator", "CPU", device);
}

void* CpuDefaultAllocator::allocate(size_t size_in_bytes) {
  void* ptr = rz_alloc_host(size_in_bytes, nullptr);
  if (failed_allocation(ptr, size_in_bytes)) {
    throw RuntimeFailure(failed(size_in_bytes, "on device 'cpu'"));
  }
  set_alloc_tag_if_tracking(ptr);
  return ptr;
}

void CpuDefaultAllocator::deallocate(void* ptr, size_t) { rz_free_host(ptr); }

// Pinned memory is host memory, so the device expected here is the CPU, not the GPU that may read
// it.
CpuPinnedAllocator::CpuPinnedAllocator(const Device& device) : device_(device) {
  require(device.is_cpu(), "CpuPinnedAllocator", "CPU", device);
}

void* CpuPinnedAllocator::allocate(size_t size_in_bytes) {
  void* ptr = rz_alloc_pinned(size_in_bytes, nullptr);
  if (failed_allocation(ptr, size_in_bytes)) {
    throw RuntimeFailure(failed(size_in_bytes, on_device(device_)));
  }
  set_alloc_tag_if_tracking(ptr);
  return ptr;
}

void CpuPinnedAllocator::deallocate(void* ptr, size_t) { rz_free_pinned(ptr); }

MetalDefaultAllocator::MetalDefaultAllocator(const Device& device) : device_(device) {
  require(device.is_metal(), "MetalDefaultAllocator", "Metal", device);
}

void* MetalDefaultAllocator::allocate(size_t size_in_bytes) {
  void* ptr = rz_alloc_metal(device_.metal_ordinal(), size_in_bytes);
  if (failed_allocation(ptr, size_in_bytes)) {
    throw RuntimeFailure(failed(size_in_bytes, on_device(device_)) + ": " + rz_get_error_string());
  }
  set_alloc_tag_if_tracking(ptr);
  return ptr;
}

void MetalDefaultAllocator::deallocate(void* ptr, size_t) {
  // The ordinal must be the one allocate() used, as both come from the same `device_`.
  rz_free_metal(device_.metal_ordinal(), ptr);
}

CudaDefaultAllocator::CudaDefaultAllocator(const Device& device) : device_(device) {
  require(device.is_cuda(), "CudaDefaultAllocator", "CUDA", device);
}

void* CudaDefaultAllocator::allocate(size_t size_in_bytes) {
  void* ptr = rz_alloc_device_default(const_cast<void*>(device_.context()), size_in_bytes);
  if (failed_allocation(ptr, size_in_bytes)) {
    // Stays empty outside graph capture, so the message then ends after the device name. During
    // capture it carries its own leading colon, and pool support decides which advice is given.
    std::string reason;
    if (device_.is_capturing()) {
      const std::string& d = device_.alias();
      reason = device_.is_mempool_supported()
                   ? ":  Failed to allocate memory during graph capture because memory pools are "
                     "not enabled on device '" +
                         d + "'.  Try calling rz.set_mempool_enabled('" + d +
                         "', True) before capture begins."
                   : ":  Failed to allocate memory during graph capture because memory pools are "
                     "not supported on device '" +
                         d + "'.  Try pre-allocating memory before capture begins.";
    }
    throw RuntimeFailure(failed(size_in_bytes, on_device(device_)) + reason);
  }
  set_alloc_tag_if_tracking(ptr);
  return ptr;
}

// Pairs with rz_alloc_device_default; pool allocations go back through rz_free_device_async
// instead.
void CudaDefaultAllocator::deallocate(void* ptr, size_t) {
  rz_free_device_default(const_cast<void*>(device_.context()), ptr);
}

CudaMempoolAllocator::CudaMempoolAllocator(const Device& device) : device_(device) {
  require(device.is_cuda(), "CudaMempoolAllocator", "CUDA", device);
  // Checked after the kind, so a CPU device is reported as the wrong kind rather than as lacking
  // pools. Checking here also spares allocate() a test on each call.
  if (!device.is_mempool_supported()) {
    throw RuntimeFailure("CudaMempoolAllocator requires memory pool support on CUDA device '" +
                         device.alias() + "'");
  }
}

void* CudaMempoolAllocator::allocate(size_t size_in_bytes) {
  void* ptr = rz_alloc_device_async(const_cast<void*>(device_.context()), size_in_bytes);
  if (failed_allocation(ptr, size_in_bytes)) {
    throw RuntimeFailure(failed(size_in_bytes, on_device(device_)));
  }
  set_alloc_tag_if_tracking(ptr);
  return ptr;
}

void CudaMempoolAllocator::deallocate(void* ptr, size_t) {
  rz_free_device_async(const_cast<void*>(device_.context()), ptr);
}

void* CudaManagedAllocator::allocate(size_t size_in_bytes) {
  void* context = rz_cuda_context_get_current();
  if (context == nullptr) {
    throw RuntimeFailure("CudaManagedAllocator.allocate() requires an active CUDA context");
  }
  // A pointer rather than a reference, so that a failed lookup can be held as null. The swallowed
  // Error then ends in the same "requires a current CUDA device" failure as a device of another
  // kind.
  const Device* device = nullptr;
  try {
    device = &runtime().get_current_cuda_device();
  } catch (const Error&) {
  }
  if (device == nullptr || !device->is_cuda()) {
    throw RuntimeFailure("CudaManagedAllocator requires a current CUDA device");
  }
  if (!device->is_managed_memory_supported()) {
    throw RuntimeFailure("CudaManagedAllocator requires CUDA managed memory support on device '" +
                         device->alias() + "'");
  }
  void* ptr = rz_alloc_device_managed(context, size_in_bytes);
  if (failed_allocation(ptr, size_in_bytes)) {
    // Copied before the message is built, because it is both tested and appended: an empty error
    // adds no trailing ": ".
    const std::string error = rz_get_error_string();
    throw RuntimeFailure(failed(size_in_bytes, "with CudaManagedAllocator " + on_device(*device)) +
                         (error.empty() ? "" : ": " + error));
  }
  set_alloc_tag_if_tracking(ptr);
  return ptr;
}

void CudaManagedAllocator::deallocate(void* ptr, size_t) {
  rz_free_device(rz_cuda_context_get_current(), ptr);
}

// Replaces the source for the whole process. A thread that has already copied the old one may
// still call it once after this returns.
void set_alloc_tag_source(AllocTagSource source) {
  std::lock_guard<std::mutex> lock(tag_source_mutex());
  tag_source() = std::move(source);
}

void set_alloc_tag_if_tracking(const void* ptr) {
  // Null gets here after a zero-byte allocation that handed out nothing. With tracking off, the
  // call ends before taking the lock or running the source.
  if (ptr == nullptr || rz_alloc_tracker_is_enabled() == 0) return;
  try {
    // The source is copied under the lock but called after its release. The mutex is not
    // recursive, so a source that itself allocated tracked memory or set a new source would
    // otherwise deadlock.
    AllocTagSource source;
    {
      std::lock_guard<std::mutex> lock(tag_source_mutex());
      source = tag_source();
    }
    if (!source) return;
    const std::string tag = source();
    if (!tag.empty()) rz_alloc_tracker_set_tag(ptr, tag.c_str());
  } catch (const std::exception&) {
    // A tag is a courtesy: it never makes an allocation fail.
  }
}

// Without a shape the result is "array[float32]"; shape {5} gives "array[float32, 5]" and {2, 3}
// gives "array[float32, (2, 3)]". A shape that is present but empty skips the loop and gives
// "array[float32, ()]".
std::string array_alloc_description(std::string_view dtype,
                                    const std::optional<std::vector<int64_t>>& shape) {
  std::string text = "array[" + std::string(dtype);
  if (shape) {
    text += ", ";
    // A single dimension is written bare; any other count, zero included, takes the parentheses.
    if (shape->size() == 1) {
      text += std::to_string(shape->front());
    } else {
      text += "(";
      for (size_t i = 0; i < shape->size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string((*shape)[i]);
      }
      text += ")";
    }
  }
  return text + "]";
}

std::string format_alloc_tag(std::string_view description, std::string_view file, int64_t line,
                             std::string_view function) {
  const size_t slash = file.find_last_of('/');
  // With no slash the whole string is the name; npos must be caught first, since npos + 1 wraps to
  // 0 and would only match by accident of arithmetic.
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::string tag;
  if (!description.empty()) tag = std::string(description) + " : ";
  return tag + std::string(base) + ":" + std::to_string(line) + " : " + std::string(function) +
         "()";
}

}  // namespace rz
