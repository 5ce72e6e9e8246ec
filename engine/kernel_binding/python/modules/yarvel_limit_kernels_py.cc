// yarvel_limit_kernels: the joint PD kernel with limit guards `guarded_pd_kernel`, compiled ahead
// of time.
#include "kernel_binding/compiled_kernel_module.h"
#include "native_kernels/articulation/drive_kernels.h"

PYBIND11_MODULE(yarvel_limit_kernels, m) {
  yarvel::engine::kernel_binding::declare_compiled_kernels(
      m, {&rirura::native_kernels::drive_kernels().guarded_pd});
}
