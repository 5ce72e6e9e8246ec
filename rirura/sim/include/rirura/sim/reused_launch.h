// A launch command built on first use and kept for the next ones: a later launch of the same
// kernel re-packs only the arguments whose array or value changed, so a step that runs the same
// kernels on the same buffers pays for no argument packing, whatever extent each launch takes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "ruzu/launch.h"

namespace rirura {

class ReusedLaunch {
 public:
  // Runs `kernel` over `dim` with `inputs` on `device`; a different kernel or device builds the
  // command anew.
  void launch(const rz::Kernel& kernel, int64_t dim, std::span<const rz::Arg> inputs,
              const rz::Device& device) {
    launch_joined(kernel, dim, {inputs}, device);
  }
  void launch(const rz::Kernel& kernel, int64_t dim, std::initializer_list<rz::Arg> inputs,
              const rz::Device& device) {
    launch(kernel, dim, std::span<const rz::Arg>(inputs.begin(), inputs.size()), device);
  }
  // The same with the inputs given as lists one after another, which are not copied into one.
  void launch_joined(const rz::Kernel& kernel, int64_t dim,
                     std::initializer_list<std::span<const rz::Arg>> parts,
                     const rz::Device& device);
  // Runs the kept command again when its array inputs are still bound to `arrays` (in order;
  // its extent and value inputs count as unchanged): a step that re-points nothing then builds no
  // arguments. False, launching nothing, when there is no command or an array differs.
  bool relaunch(std::span<const rz::array_base* const> arrays);

 private:
  // What an argument was bound to: an array's memory, gradient and layout, or a value's bytes.
  // Indexed arrays are never taken as unchanged.
  struct Bound {
    const rz::DType* dtype = nullptr;
    bool array = false;
    bool indexed = false;
    const void* memory = nullptr;
    const void* grad = nullptr;
    rz::Dims shape, strides;
    std::vector<unsigned char> value;
    bool same(const rz::Arg& arg) const;
    bool same_array(const rz::array_base& a) const;
    static Bound of(const rz::Arg& arg);
  };
  std::optional<rz::Launch> command_;
  const rz::Kernel* kernel_ = nullptr;
  const rz::Device* device_ = nullptr;
  rz::LaunchDim dim_;  // kept, so that a new extent allocates nothing
  std::vector<Bound> bound_;
};

}  // namespace rirura
