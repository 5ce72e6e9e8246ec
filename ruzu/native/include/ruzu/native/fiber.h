// Cooperative fibers on the calling thread, each with its own guarded stack.
//
// A fiber only ever runs on the thread that switches to it. Every thread has its own main record
// (standing for the thread's own stack) and its own notion of the running fiber; nothing locks.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

extern "C" {

typedef void (*rz_fiber_entry)(void* user_data);

struct rz_fiber {
  void* stack_pointer;  // saved context frame of a suspended fiber
  void* stack_base;     // start of the stack mapping (guard page first); null for a main record
  uint64_t stack_size;  // mapping length in bytes, guard page included
  rz_fiber_entry entry;
  void* user_data;
  int32_t finished;  // 1 once entry has returned
};

// A new fiber with at least 16 KiB of stack above one inaccessible guard page; null for a null
// entry or when memory cannot be obtained. It starts in entry(user_data) at the first switch.
RZ_EXPORT rz_fiber* rz_fiber_create(rz_fiber_entry entry, void* user_data, uint64_t stack_size);
// Suspends the running fiber and continues target; nothing for null or the running fiber.
RZ_EXPORT void rz_fiber_switch(rz_fiber* target);
// Releases the stack and the record; nothing for null, the running fiber or a main record.
RZ_EXPORT void rz_fiber_destroy(rz_fiber* fiber);
// The running fiber of this thread (its main record when nothing was switched to yet).
RZ_EXPORT rz_fiber* rz_fiber_active(void);
// 1 when the fiber's entry has returned (or for null), else 0.
RZ_EXPORT int32_t rz_fiber_finished(rz_fiber* fiber);
}
