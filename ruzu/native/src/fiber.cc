#include "ruzu/native/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The context switch saves exactly the registers the platform's calling convention makes a callee
// preserve, plus the floating-point control words, in a frame on the suspended fiber's stack.
//
// x86-64 frame (64 bytes, lowest address first): MXCSR (4) and x87 control word (2, padded to 4),
// r15, r14, r13, r12, rbx, rbp, return address.
// AArch64 frame (176 bytes): x19-x28, x29 (frame pointer), x30 (link register), d8-d15, FPCR, FPSR.

extern "C" {
void rz_fiber_switch_asm(rz_fiber* from, rz_fiber* to);
[[noreturn]] void rz_fiber_entry_trampoline();
}

#if defined(__x86_64__)

asm(R"(
    .text
    .globl rz_fiber_switch_asm
    .hidden rz_fiber_switch_asm
    .type rz_fiber_switch_asm, @function
    .p2align 4
rz_fiber_switch_asm:
    .cfi_startproc
    endbr64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq (%rsi), %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size rz_fiber_switch_asm, .-rz_fiber_switch_asm
)");

namespace {
constexpr size_t kFrameSize = 64;

// A new fiber's frame: control words of the creating thread, zeroed registers, the trampoline as
// return address and a zero slot above it, so the trampoline starts with the call alignment.
void init_frame(uint8_t* top, rz_fiber* fiber) {
  uint8_t* frame = top - kFrameSize - 8;
  std::memset(frame, 0, kFrameSize + 8);
  uint32_t mxcsr = 0;
  uint16_t x87_control = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87_control));
  std::memcpy(frame, &mxcsr, sizeof mxcsr);
  std::memcpy(frame + 4, &x87_control, sizeof x87_control);
  const auto trampoline = reinterpret_cast<uintptr_t>(&rz_fiber_entry_trampoline);
  std::memcpy(frame + 56, &trampoline, sizeof trampoline);
  fiber->stack_pointer = frame;
}
}  // namespace

#elif defined(__aarch64__)

asm(R"(
    .text
    .globl rz_fiber_switch_asm
    .hidden rz_fiber_switch_asm
    .type rz_fiber_switch_asm, %function
    .p2align 4
rz_fiber_switch_asm:
    .cfi_startproc
    sub sp, sp, #176
    stp x19, x20, [sp, #0]
    stp x21, x22, [sp, #16]
    stp x23, x24, [sp, #32]
    stp x25, x26, [sp, #48]
    stp x27, x28, [sp, #64]
    stp x29, x30, [sp, #80]
    stp d8, d9, [sp, #96]
    stp d10, d11, [sp, #112]
    stp d12, d13, [sp, #128]
    stp d14, d15, [sp, #144]
    mrs x9, fpcr
    mrs x10, fpsr
    stp x9, x10, [sp, #160]
    mov x9, sp
    str x9, [x0]
    ldr x9, [x1]
    mov sp, x9
    ldp x9, x10, [sp, #160]
    msr fpsr, x10
    msr fpcr, x9
    ldp d14, d15, [sp, #144]
    ldp d12, d13, [sp, #128]
    ldp d10, d11, [sp, #112]
    ldp d8, d9, [sp, #96]
    ldp x29, x30, [sp, #80]
    ldp x27, x28, [sp, #64]
    ldp x25, x26, [sp, #48]
    ldp x23, x24, [sp, #32]
    ldp x21, x22, [sp, #16]
    ldp x19, x20, [sp, #0]
    add sp, sp, #176
    ret
    .cfi_endproc
    .size rz_fiber_switch_asm, .-rz_fiber_switch_asm
)");

namespace {
constexpr size_t kFrameSize = 176;

// A new fiber's frame: zeroed registers, the trampoline in the link-register slot and the
// creating thread's FPCR and FPSR.
void init_frame(uint8_t* top, rz_fiber* fiber) {
  uint8_t* frame = top - kFrameSize;
  std::memset(frame, 0, kFrameSize);
  uint64_t fpcr = 0;
  uint64_t fpsr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  asm volatile("mrs %0, fpsr" : "=r"(fpsr));
  const auto trampoline = reinterpret_cast<uintptr_t>(&rz_fiber_entry_trampoline);
  std::memcpy(frame + 88, &trampoline, sizeof trampoline);
  std::memcpy(frame + 160, &fpcr, sizeof fpcr);
  std::memcpy(frame + 168, &fpsr, sizeof fpsr);
  fiber->stack_pointer = frame;
}
}  // namespace

#else
#error "CPU fibers need a context switch for this architecture"
#endif

namespace {

constexpr uint64_t kMinimumStackSize = 16384;

thread_local rz_fiber* g_active_fiber = nullptr;
thread_local rz_fiber g_main_fiber = {};

uint64_t page_size() {
  static const uint64_t kPageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return kPageSize;
}

rz_fiber* ensure_active() {
  if (g_active_fiber == nullptr) {
    g_main_fiber = {};
    g_active_fiber = &g_main_fiber;
  }
  return g_active_fiber;
}

}  // namespace

extern "C" {

[[noreturn]] void rz_fiber_entry_trampoline() {
  rz_fiber* self = g_active_fiber;
  self->entry(self->user_data);
  self->finished = 1;
  // A finished fiber that is switched to again goes straight back to the main record.
  for (;;) {
    g_active_fiber = &g_main_fiber;
    rz_fiber_switch_asm(self, &g_main_fiber);
  }
}

rz_fiber* rz_fiber_create(rz_fiber_entry entry, void* user_data, uint64_t stack_size) {
  if (entry == nullptr) return nullptr;
  const uint64_t usable = stack_size > kMinimumStackSize ? stack_size : kMinimumStackSize;
  auto* fiber = static_cast<rz_fiber*>(std::calloc(1, sizeof(rz_fiber)));
  if (fiber == nullptr) return nullptr;
  const uint64_t page = page_size();
  const uint64_t length = page + (usable + page - 1) / page * page;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    std::free(fiber);
    return nullptr;
  }
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, length);
    std::free(fiber);
    return nullptr;
  }
  fiber->stack_base = mapping;
  fiber->stack_size = length;
  fiber->entry = entry;
  fiber->user_data = user_data;
  fiber->finished = 0;
  const auto top = (reinterpret_cast<uintptr_t>(mapping) + length) & ~uintptr_t{15};
  init_frame(reinterpret_cast<uint8_t*>(top), fiber);
  return fiber;
}

void rz_fiber_switch(rz_fiber* target) {
  if (target == nullptr) return;
  rz_fiber* from = ensure_active();
  if (target == from) return;
  g_active_fiber = target;
  rz_fiber_switch_asm(from, target);
}

void rz_fiber_destroy(rz_fiber* fiber) {
  if (fiber == nullptr || fiber == g_active_fiber || fiber == &g_main_fiber) return;
  if (fiber->stack_base != nullptr) munmap(fiber->stack_base, fiber->stack_size);
  std::free(fiber);
}

rz_fiber* rz_fiber_active(void) { return ensure_active(); }

int32_t rz_fiber_finished(rz_fiber* fiber) { return fiber == nullptr ? 1 : fiber->finished; }
}
