/*
 * Owns one native capture state and drives it through recording, queries and teardown. The
 * constructor creates the state, begin_recording and end_recording bracket the recorded work, and
 * the query methods read from the state. After destroy the pointer is null, which begin_recording
 * refuses and which end_recording and destroy treat as nothing to do.
 */
#include "ruzu/api_capture.h"

#include <cstring>
#include <string>

#include "ruzu/errors.h"
#include "ruzu/native/mesh_capture.h"

namespace rz {

ApiCapture::ApiCapture(const Device& device, bool savable)
    : device_(device), savable_(savable), state_(rz_apic_create_state()) {}

ApiCapture::~ApiCapture() { destroy(); }

void ApiCapture::begin_recording() {
  if (state_ == nullptr) throw RuntimeFailure("APICapture was destroyed");
  if (recording_) return;
  // Tested after the early return above, so a repeated begin on this object is a no-op, while a
  // capture already open elsewhere on the thread is refused.
  if (apic_thread_is_recording()) throw RuntimeFailure("Graph capture already in progress");
  rz_apic_begin_recording(state_, device_.is_cpu() ? 1 : 0);
  recording_ = true;
}

void ApiCapture::end_recording() {
  if (state_ == nullptr || !recording_) return;
  rz_apic_end_recording(state_);
  recording_ = false;
}

void ApiCapture::destroy() {
  if (state_ == nullptr) return;
  // An open recording is ended first, because the native end call needs the state that the next
  // line destroys.
  end_recording();
  rz_apic_destroy_state(state_);
  state_ = nullptr;
}

APICRegionRef ApiCapture::track(const void* address) const {
  return apic_find_ptr(state_, address);
}

std::vector<APICRegionView> ApiCapture::regions() const { return apic_regions(state_); }

// Scans the buffer for 8-byte words that the native layer recognises as mesh ids and returns them
// without duplicates, in order of first appearance.
std::vector<uint64_t> ApiCapture::collect_region_mesh_ids(uint32_t region, const void* address,
                                                          uint64_t capacity) const {
  bool known = false;
  for (const APICRegionView& r : regions()) known = known || r.id == region;
  if (!known) throw InvalidValue("APICapture holds no region " + std::to_string(region));
  std::vector<uint64_t> ids;
  if (address == nullptr) return ids;
  const auto* bytes = static_cast<const uint8_t*>(address);
  const uint64_t misalign = reinterpret_cast<uintptr_t>(bytes) % sizeof(uint64_t);
  // Skips to the next address divisible by 8: an address with remainder 3 starts at offset 5.
  const uint64_t start = misalign == 0 ? 0 : sizeof(uint64_t) - misalign;
  for (uint64_t at = start; at + sizeof(uint64_t) <= capacity; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at, sizeof(word));
    if (word == 0 || !rz_apic_is_mesh(word)) continue;
    bool seen = false;
    for (uint64_t id : ids) seen = seen || id == word;
    if (!seen) ids.push_back(word);
  }
  return ids;
}

std::vector<APICModule> ApiCapture::collected_modules() const { return apic_modules(state_); }

std::vector<APICKernel> ApiCapture::collected_kernels() const { return apic_kernels(state_); }

std::vector<uint64_t> ApiCapture::collected_mesh_ids() const {
  std::vector<uint64_t> ids;
  for (const APICMeshRecord& mesh : apic_meshes(state_)) ids.push_back(mesh.mesh_id);
  return ids;
}

}  // namespace rz
