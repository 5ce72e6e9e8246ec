// Every native value type of the runtime: scalars, vectors, matrices, quaternions, transforms,
// spatial types and shapes.
#pragma once

#include "ruzu/native/bfloat16.h"
#include "ruzu/native/half.h"
#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/scalar.h"
#include "ruzu/native/shape.h"
#include "ruzu/native/spatial.h"
#include "ruzu/native/transform.h"
#include "ruzu/native/vec.h"
