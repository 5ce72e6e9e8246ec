// yarvel_steel_kernels: the forward-only contact kernels of the GPU back end's collision and
// rolling steps, `sphere_witness_at_centre` and `rolling_resistance`, compiled ahead of time.
#include "kernel_binding/compiled_kernel_module.h"
#include "native_kernels/articulation/drive_kernels.h"

PYBIND11_MODULE(yarvel_steel_kernels, m) {
  const auto& k = rirura::native_kernels::drive_kernels();
  yarvel::engine::kernel_binding::declare_compiled_kernels(
      m, {&k.sphere_witness_at_centre, &k.rolling_resistance});
}
