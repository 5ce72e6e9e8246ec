// The kernel runtime's C++ interface in one include.
#pragma once

#include "ruzu/array.h"
#include "ruzu/copy.h"
#include "ruzu/device.h"
#include "ruzu/elementwise.h"
#include "ruzu/graph.h"
#include "ruzu/indexed_array.h"
#include "ruzu/kernel.h"
#include "ruzu/launch.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/runtime.h"
