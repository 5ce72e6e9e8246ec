// Every native built-in of the kernel language, as the compiled kernels and the exported
// evaluators call them (rz::<key>).
#pragma once

#include "ruzu/native/builtin_assertions.h"
#include "ruzu/native/builtin_classification.h"
#include "ruzu/native/builtin_decompositions.h"
#include "ruzu/native/builtin_interpolation.h"
#include "ruzu/native/builtin_launch.h"
#include "ruzu/native/builtin_noise.h"
#include "ruzu/native/builtin_operators.h"
#include "ruzu/native/builtin_random.h"
#include "ruzu/native/builtin_scalar_math.h"
#include "ruzu/native/builtin_volume.h"
#include "ruzu/native/value_types.h"
