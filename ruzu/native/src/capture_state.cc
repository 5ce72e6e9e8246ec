/*
 * Keeps what belongs to a captured stream of operations: memory regions, modules, kernels,
 * bindings and pointer locations, gathered in an APICState. Beginning a capture makes its state
 * current for the calling thread, the getters hand it out there, and ending it validates the
 * stream so that it may be replayed. Addresses turn into a region id plus offset through the
 * pointer table, where the index is the id and the lookups start at 1. Region bytes live apart, in
 * region_infos, and can lag behind the memory until apic_snapshot_regions copies it again.
 */
#include "ruzu/native/capture_state.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "apic_state.h"
#include "ruzu/native/stream_validation.h"

namespace {

// The state being recorded on this thread, or null. It does not own the state, and being
// thread-local it lets two threads capture into different states at once.
thread_local APICState* t_current_capture = nullptr;

// Registration arguments may be null, and constructing a std::string from a null pointer is
// undefined, so null becomes an empty string here.
std::string text_or_empty(const char* text) { return text != nullptr ? text : std::string(); }

// Copies the bytes of [base, base + size) that the region's snapshot does not hold yet; bytes
// seen once are never refreshed.
void apic_sync_serialized_host_region(APICState* state, uint32_t region, uint64_t base,
                                      uint64_t size) {
  if (region == 0) return;
  APICState::RegionInfo& info = state->region_infos[region];
  info.id = region;
  if (info.attribute == 0) info.attribute = 1;
  if (info.size < size) info.size = size;
  // The id, attribute and size are updated before this exit, so a region with a null base or an
  // already long enough snapshot still has its metadata kept current.
  if (base == 0 || size == 0 || info.data.size() >= size) return;
  const size_t old_length = info.data.size();
  info.data.resize(size);
  // Appends just the tail. With 16 bytes held and a size of 64, bytes 16 to 63 are copied and the
  // first 16 keep the values they had when first seen.
  std::memcpy(info.data.data() + old_length, reinterpret_cast<const uint8_t*>(base) + old_length,
              size - old_length);
}

// Maps an address to a region, creating one when no entry contains it. The first containing entry
// wins, so the lowest id is chosen where entries overlap. A null state gives a default reference.
rz::APICRegionRef apic_resolve_ptr(APICState* state, const void* address, uint64_t length,
                                   bool snapshot) {
  if (state == nullptr) return {};
  const auto at = reinterpret_cast<uint64_t>(address);
  std::vector<APICState::PointerEntry>& table = state->pointer_table;
  uint32_t id = 0;
  for (uint32_t i = 1; i < table.size(); ++i) {
    // Testing at >= base first keeps the subtraction from wrapping, and comparing the distance
    // avoids computing base + size, which could overflow.
    if (table[i].valid && at >= table[i].base && at - table[i].base < table[i].size) {
      id = i;
      break;
    }
  }
  rz::APICRegionRef ref;
  if (id != 0) {
    APICState::PointerEntry& entry = table[id];
    // An access that starts inside an entry but runs past its end extends the entry. For base
    // 1000, size 64, address 1040 and length 40, end is 80, so the size becomes 80 and the offset
    // is 40.
    const uint64_t end = at - entry.base + length;
    if (end > entry.size) entry.size = end;
    ref = {static_cast<int32_t>(id), at - entry.base};
  } else {
    id = state->next_region_id++;
    // The id is the table index, so the table must reach it before the entry is written.
    if (table.size() <= id) table.resize(id + 1);
    // A zero length is stored as 1, because an entry of size 0 contains no address and the next
    // lookup of the same pointer would create a second region.
    table[id] = {at, length > 0 ? length : 1, true};
    ref = {static_cast<int32_t>(id), 0};
  }
  // Covers the whole entry from its base, not just the requested range, since the snapshot is one
  // contiguous prefix of the region.
  if (snapshot) apic_sync_serialized_host_region(state, id, table[id].base, table[id].size);
  return ref;
}

}  // namespace

namespace rz {

APICRegionRef apic_resolve_host_ptr(APICState* state, const void* address, uint64_t length) {
  return apic_resolve_ptr(state, address, length, true);
}

// Registers the address without copying bytes, so the contents have to come from a later
// apic_snapshot_regions call or another registration.
APICRegionRef apic_resolve_live_ptr(APICState* state, const void* address, uint64_t length) {
  return apic_resolve_ptr(state, address, length, false);
}

// Replaces each stored snapshot with the bytes now in memory, unlike the resolving path, which
// keeps bytes already seen. The registered ranges are read through their raw addresses and must
// still be readable at this point.
void apic_snapshot_regions(APICState* state) {
  if (state == nullptr) return;
  const std::vector<APICState::PointerEntry>& table = state->pointer_table;
  for (uint32_t id = 1; id < table.size(); ++id) {
    if (!table[id].valid || table[id].base == 0) continue;
    rz_apic_register_memory_region(state, id, table[id].size, 1,
                                   reinterpret_cast<const void*>(table[id].base));
  }
}

std::vector<APICRegionView> apic_regions(const APICState* state) {
  std::vector<APICRegionView> out;
  if (state == nullptr) return out;
  const std::vector<APICState::PointerEntry>& table = state->pointer_table;
  for (uint32_t id = 1; id < table.size(); ++id) {
    if (!table[id].valid) continue;
    const auto info = state->region_infos.find(id);
    // A region that was resolved live and not yet snapshotted has no region_infos entry; it is
    // reported with attribute 0.
    out.push_back({id, table[id].base, table[id].size,
                   info == state->region_infos.end() ? 0u : info->second.attribute});
  }
  return out;
}

// Lookup without side effects: it neither adds a region nor extends one, and a miss gives a
// default reference.
APICRegionRef apic_find_ptr(const APICState* state, const void* address) {
  if (state == nullptr) return {};
  const auto at = reinterpret_cast<uint64_t>(address);
  const std::vector<APICState::PointerEntry>& table = state->pointer_table;
  for (uint32_t i = 1; i < table.size(); ++i) {
    if (table[i].valid && at >= table[i].base && at - table[i].base < table[i].size) {
      return {static_cast<int32_t>(i), at - table[i].base};
    }
  }
  return {};
}

std::vector<APICModule> apic_modules(const APICState* state) {
  return state == nullptr ? std::vector<APICModule>{} : state->modules.records();
}

std::vector<APICKernel> apic_kernels(const APICState* state) {
  return state == nullptr ? std::vector<APICKernel>{} : state->kernels.records();
}

std::vector<APICMeshRecord> apic_meshes(const APICState* state) {
  return state == nullptr ? std::vector<APICMeshRecord>{} : state->meshes;
}

bool apic_thread_is_recording() { return t_current_capture != nullptr; }

}  // namespace rz

extern "C" {

// The caller owns the result and releases it with rz_apic_destroy_state.
APICState* rz_apic_create_state(void) { return new APICState; }

void rz_apic_destroy_state(APICState* state) {
  // Leaves no dangling pointer behind for the getters. This clears the calling thread's pointer
  // alone, so a state must not be destroyed while another thread is recording into it.
  if (state != nullptr && t_current_capture == state) t_current_capture = nullptr;
  delete state;
}

void rz_apic_begin_recording(APICState* state, int32_t cpu) {
  if (state == nullptr) return;
  if (t_current_capture != nullptr) {
    std::fprintf(stderr, "Ruzu APIC error: nested APIC capture is not supported\n");
    // The capture already running stays current and the new state is left untouched.
    return;
  }
  state->recording = true;
  state->cpu_capture = cpu != 0;
  // Replay refuses the state until rz_apic_end_recording has checked the stream again, as new
  // operations may follow.
  state->validated = false;
  t_current_capture = state;
}

void rz_apic_end_recording(APICState* state) {
  if (state == nullptr) return;
  state->recording = false;
  // The result is what rz_apic_cpu_replay_state tests, so a stream that fails validation stays
  // recorded but cannot be replayed.
  state->validated = rz::apic_validate_operation_stream(state->ops.data(), state->ops.size(),
                                                        state->op_count, 0, rz::rzg::kVersion);
  t_current_capture = nullptr;
}

// This getter and the CUDA one split on cpu_capture, so during a capture exactly one of them
// returns the state and the other returns null.
APICState* rz_apic_get_recording_state(void) {
  APICState* state = t_current_capture;
  return state != nullptr && state->cpu_capture ? state : nullptr;
}

APICState* rz_apic_get_cuda_recording_state(void) {
  APICState* state = t_current_capture;
  return state != nullptr && !state->cpu_capture ? state : nullptr;
}

uint32_t rz_apic_get_operation_count(APICState* state) {
  return state != nullptr ? state->op_count : 0;
}

// Matches on the exact base address, unlike apic_resolve_ptr, which also accepts addresses inside
// an entry. An existing entry keeps its size whatever size is passed. Returns 0 for a null state.
uint32_t rz_apic_register_memory_region_by_ptr(APICState* state, const void* address,
                                               uint64_t size) {
  if (state == nullptr) return 0;
  const auto base = reinterpret_cast<uint64_t>(address);
  std::vector<APICState::PointerEntry>& table = state->pointer_table;
  for (uint32_t i = 1; i < table.size(); ++i) {
    if (table[i].valid && table[i].base == base) return i;
  }
  const uint32_t id = state->next_region_id++;
  if (table.size() <= id) table.resize(id + 1);
  table[id] = {base, size, true};
  return id;
}

// Overwrites whatever was stored for the region. With null data the size is kept but the snapshot
// is empty.
void rz_apic_register_memory_region(APICState* state, uint32_t region, uint64_t size,
                                    uint32_t attribute, const void* data) {
  if (state == nullptr) return;
  APICState::RegionInfo& info = state->region_infos[region];
  info.id = region;
  info.size = size;
  info.attribute = attribute;
  info.data.clear();
  if (data != nullptr && size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    info.data.assign(bytes, bytes + size);
  }
}

void rz_apic_register_module(APICState* state, const char* module_hash, const char* name,
                             const char* binary_filename, int32_t target_arch) {
  if (state == nullptr || module_hash == nullptr) return;
  APICModule module;
  module.hash = module_hash;
  module.name = text_or_empty(name);
  module.binary_filename = text_or_empty(binary_filename);
  module.target_arch = target_arch;
  state->modules.add(module.hash, std::move(module));
}

void rz_apic_register_cuda_module_artifacts(APICState* state, const char* module_hash,
                                            const char* binary_digest, const char* source_filename,
                                            const char* source_digest, uint8_t binary_kind,
                                            uint8_t fallback_reason, const uint8_t* recipe) {
  if (state == nullptr || module_hash == nullptr) return;
  // The module must have been registered under this hash first; otherwise the artifacts are
  // dropped without a message.
  APICModule* module = state->modules.find(module_hash);
  if (module == nullptr) return;
  module->binary_digest = text_or_empty(binary_digest);
  module->source_filename = text_or_empty(source_filename);
  module->source_digest = text_or_empty(source_digest);
  module->binary_kind = binary_kind;
  module->fallback_reason = fallback_reason;
  // Cleared first so that a null recipe does not leave an earlier one in place. A non-null recipe
  // must supply the full array.
  module->recipe = {};
  if (recipe != nullptr) std::memcpy(module->recipe.bytes, recipe, sizeof module->recipe.bytes);
}

void rz_apic_register_kernel(APICState* state, const char* kernel_key, const char* module_hash,
                             const char* forward_name, const char* backward_name,
                             uint32_t attribute0, uint32_t attribute1, uint32_t attribute2) {
  if (state == nullptr || kernel_key == nullptr) return;
  APICKernel kernel;
  kernel.key = kernel_key;
  kernel.module_hash = text_or_empty(module_hash);
  kernel.forward_name = text_or_empty(forward_name);
  kernel.backward_name = text_or_empty(backward_name);
  kernel.attributes[0] = attribute0;
  kernel.attributes[1] = attribute1;
  kernel.attributes[2] = attribute2;
  // Built before the move below, because it reads strings the move may empty. Replay forms its
  // lookup keys with the same function.
  const std::string key = rz::rzg::apic_kernel_map_key(kernel.module_hash, kernel.key);
  state->kernels.add(key, std::move(kernel));
}

void rz_apic_register_binding(APICState* state, const char* name, uint32_t region) {
  if (state == nullptr) return;
  state->bindings.emplace_back(text_or_empty(name), region);
}

void rz_apic_register_ptr_location(APICState* state, uint32_t region, uint64_t offset,
                                   uint64_t stride, uint64_t count) {
  if (state == nullptr) return;
  state->ptr_locations.push_back({region, offset, stride, count});
}

void rz_apic_register_cpu_kernel(APICState* state, const char* kernel_key, const char* module_hash,
                                 void* forward, void* backward) {
  if (state == nullptr || kernel_key == nullptr) return;
  // Registering the same kernel again replaces both entry points. They are stored as plain
  // addresses, so their code must stay loaded for as long as replay may call them.
  state->cpu_kernels[rz::rzg::apic_kernel_map_key(text_or_empty(module_hash), kernel_key)] = {
      forward, backward};
}
}
