#include "ruzu/allocator.h"

#include "ruzu/device.h"
#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_memory.h"

namespace rz {

void* CpuDefaultAllocator::allocate(size_t size_in_bytes) {
  void* ptr =
      pinned_ ? rz_alloc_pinned(size_in_bytes, nullptr) : rz_alloc_host(size_in_bytes, nullptr);
  if (ptr == nullptr && size_in_bytes > 0) {
    throw RuntimeError("Failed to allocate " + std::to_string(size_in_bytes) +
                       " bytes on device '" + device_.alias() + "'");
  }
  return ptr;
}

void CpuDefaultAllocator::deallocate(void* ptr, size_t) {
  if (pinned_) {
    rz_free_pinned(ptr);
  } else {
    rz_free_host(ptr);
  }
}

void* MetalDefaultAllocator::allocate(size_t size_in_bytes) {
  void* ptr = rz_alloc_metal(device_.metal_ordinal(), size_in_bytes);
  if (ptr == nullptr && size_in_bytes > 0) {
    throw RuntimeError("Failed to allocate " + std::to_string(size_in_bytes) +
                       " bytes on device '" + device_.alias() + "': " + rz_get_error_string());
  }
  return ptr;
}

void MetalDefaultAllocator::deallocate(void* ptr, size_t) {
  rz_free_metal(device_.metal_ordinal(), ptr);
}

}  // namespace rz
