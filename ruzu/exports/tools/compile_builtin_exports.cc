// Compiles the C export file against the native built-ins, so a forwarder that names a built-in
// or a type the runtime lacks fails the build.
#include "ruzu/native/builtins.h"
#include "ruzu/native/export.h"

#define RZ_API RZ_EXPORT
#include RUZU_BUILTIN_EXPORTS_FILE
