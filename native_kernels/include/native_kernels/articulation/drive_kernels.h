// The engine's joint drive kernels and the contact kernels of the GPU back end's rolling step,
// compiled ahead of time. Launch dimensions: one thread per drive (pd_drive: drive j reads
// coordinate j + 7 and velocity entry j + 6 behind a free base; pd and guarded_pd: one thread per
// (coordinate, DOF) entry), per contact slot (sphere_witness_at_centre) and per rolling entry
// (rolling_resistance). Argument orders are those of the signatures in drive_kernels.cc.
#pragma once

#include "ruzu/kernel.h"

namespace rirura::native_kernels {

// Modules of the kernels, as the engine's kernel modules name them.
inline constexpr const char* kFloatingBaseDriveModule = "rirura.native_kernels.drive";
inline constexpr const char* kPdModule = "yarvel_kernels";
inline constexpr const char* kGuardedPdModule = "yarvel_limit_kernels";
inline constexpr const char* kSteelModule = "yarvel_steel_kernels";

struct DriveKernels {
  const rz::Kernel& pd_drive;  // key "pd_kernel" of kFloatingBaseDriveModule
  const rz::Kernel& pd;        // key "pd_kernel" of kPdModule
  const rz::Kernel& guarded_pd;
  const rz::Kernel& sphere_witness_at_centre;
  const rz::Kernel& rolling_resistance;
};

// Registers the kernels on first use.
const DriveKernels& drive_kernels();

}  // namespace rirura::native_kernels
