// The kernel runtime's C++ interface in one include.
#pragma once

#include "ruzu/array.h"
#include "ruzu/copy.h"
#include "ruzu/device.h"
#include "ruzu/diagnostics.h"
#include "ruzu/elementwise.h"
#include "ruzu/graph.h"
#include "ruzu/indexed_array.h"
#include "ruzu/kernel.h"
#include "ruzu/launch.h"
#include "ruzu/logger.h"
#include "ruzu/metal_module_index.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native_library.h"
#include "ruzu/registered_gl_buffer.h"
#include "ruzu/runtime.h"
#include "ruzu/stream.h"
