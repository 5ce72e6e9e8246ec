// The registry of kernels compiled into the program: modules by name and content hash, each with
// its metadata and its entry points by name. Kernel libraries register themselves when they load;
// module loading finds a module's code here, and native graph replay binds recorded kernels to
// the entry points by name.
//
// Registration and lookups may come from any thread; the registry takes a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ruzu/native/compiled_kernels.h"
#include "ruzu/native/export.h"

namespace rz {

// Adds a module, or adds the hash and updates the metadata of the module of that name, and returns
// its index (stable for the process). A module is found under each hash it was registered with: the
// program's code serves every variant of its modules.
int32_t static_register_module(const std::string& name, const std::string& hash_hex,
                               const std::string& meta_json = {});
// The index of the module of that name whatever its hashes; negative when none is registered.
int32_t static_module_index(const std::string& name);
// Adds an entry point to a module; an entry of that name already there is replaced.
void static_register_entry(int32_t module, const std::string& name, void* address);
// Every registered entry point, in registration order.
std::vector<CompiledKernelEntry> static_entries();

}  // namespace rz

extern "C" {
// The index of the module with that name registered under that hash (64 lower-case hexadecimal
// digits); negative when none is.
RZ_EXPORT int32_t rz_static_find_module(const char* name, const char* hash);
// The module's metadata as JSON text, or null when none is stored or the index is unknown.
RZ_EXPORT const char* rz_static_module_meta(int32_t index);
RZ_EXPORT int32_t rz_static_module_count(void);
// The address of the module's entry point of that name; 0 when absent.
RZ_EXPORT uint64_t rz_static_lookup(int32_t index, const char* name);
}
