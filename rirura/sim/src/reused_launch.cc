/*
 * Keeps one launch command and repeats it, updating only what changed since the last launch.
 * launch_joined builds the command when there is none or when the kernel, device or argument count
 * differs; otherwise it compares each argument with its Bound record and sets those that differ.
 * relaunch is the shorter path for callers whose arrays alone need checking. bound_ must match the
 * command's parameters index by index, since both paths rely on it to tell what the command holds.
 */
#include "rirura/sim/reused_launch.h"

#include <algorithm>
#include <cstring>

namespace rirura {

namespace {

// Byte for byte, so that the comparison needs no call: the extents past the rank are zero in
// both, and a difference there would only cost a re-pack.
bool same_dims(const rz::Dims& a, const rz::Dims& b) {
  return std::memcmp(&a, &b, sizeof(rz::Dims)) == 0;
}

}  // namespace

ReusedLaunch::Bound ReusedLaunch::Bound::of(const rz::Arg& arg) {
  Bound b;
  b.dtype = &arg.dtype();
  if (arg.indexed_value() != nullptr) {
    b.indexed = true;
  } else if (const rz::array_base* a = arg.array_value()) {
    b.array = true;
    b.memory = a->ptr();
    b.grad = a->grad() != nullptr ? a->grad()->ptr() : nullptr;
    b.shape = a->shape();
    b.strides = a->strides();
  } else {
    const auto* bytes = static_cast<const unsigned char*>(arg.value_bytes());
    b.value.assign(bytes, bytes + arg.dtype().size);
  }
  return b;
}

bool ReusedLaunch::Bound::same(const rz::Arg& arg) const {
  // An indexed argument never counts as unchanged, so launch_joined sets it again each time.
  if (indexed || arg.indexed_value() != nullptr || dtype != &arg.dtype()) return false;
  const rz::array_base* a = arg.array_value();
  if (array != (a != nullptr)) return false;
  if (a != nullptr) return same_array(*a);
  // Values are a few bytes: the predicate keeps the comparison inline (no memcmp call).
  const auto* bytes = static_cast<const unsigned char*>(arg.value_bytes());
  // The dtype was found equal above, so both sides have the same size and the read stays within
  // the argument's bytes.
  return std::equal(value.begin(), value.end(), bytes,
                    [](unsigned char a, unsigned char b) { return a == b; });
}

bool ReusedLaunch::Bound::same_array(const rz::array_base& a) const {
  // The command keeps its arrays alive, so no other array can take over this memory.
  const void* g = a.grad() != nullptr ? a.grad()->ptr() : nullptr;
  return array && !indexed && dtype == &a.dtype() && memory == a.ptr() && grad == g &&
         same_dims(shape, a.shape()) && same_dims(strides, a.strides());
}

// Launches only if the given arrays match the bound ones in order and number; otherwise returns
// false without launching. Plain values and the dimension are not checked and stay as last set.
bool ReusedLaunch::relaunch(std::span<const rz::array_base* const> arrays) {
  if (!command_) return false;
  size_t next = 0;
  for (const Bound& b : bound_) {
    if (!b.array && !b.indexed) continue;
    // An indexed entry is not skipped: same_array refuses it, so a command holding one cannot be
    // relaunched this way.
    if (next == arrays.size() || !b.same_array(*arrays[next++])) return false;
  }
  if (next != arrays.size()) return false;
  command_->launch();
  return true;
}

void ReusedLaunch::launch_joined(const rz::Kernel& kernel, int64_t dim,
                                 std::initializer_list<std::span<const rz::Arg>> parts,
                                 const rz::Device& device) {
  size_t count = 0;
  for (const std::span<const rz::Arg> part : parts) count += part.size();
  if (!command_ || kernel_ != &kernel || device_ != &device || bound_.size() != count) {
    std::vector<rz::Arg> inputs;
    inputs.reserve(count);
    for (const std::span<const rz::Arg> part : parts)
      inputs.insert(inputs.end(), part.begin(), part.end());
    // Dropped before rebuilding, so if construction throws there is no command left and the next
    // call builds again.
    command_.reset();
    dim_ = {dim};
    command_.emplace(kernel, dim_, inputs, rz::LaunchOptions{.device = &device});
    kernel_ = &kernel;
    device_ = &device;
    bound_.clear();
    for (const rz::Arg& arg : inputs) bound_.push_back(Bound::of(arg));
  } else {
    if (dim_[0] != dim) {
      dim_[0] = dim;
      command_->set_dim(dim_);
    }
    size_t i = 0;
    for (const std::span<const rz::Arg> part : parts) {
      for (const rz::Arg& arg : part) {
        if (!bound_[i].same(arg)) {
          command_->set_param_at_index(i, arg);
          bound_[i] = Bound::of(arg);
        }
        ++i;
      }
    }
  }
  command_->launch();
}

}  // namespace rirura
