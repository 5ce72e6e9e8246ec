// A recorder of the work issued on one device into a native capture state, and what it has
// collected: the memory regions the recorded operations touch, the modules, kernels and meshes
// they use. The capture, save and load steps read these to write or bind a graph.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ruzu/device.h"
#include "ruzu/native/capture_state.h"

namespace rz {

class ApiCapture {
 public:
  // `savable`: the recording is meant to be saved as a graph file.
  ApiCapture(const Device& device, bool savable);
  ~ApiCapture();
  ApiCapture(const ApiCapture&) = delete;
  ApiCapture& operator=(const ApiCapture&) = delete;

  const Device& device() const { return device_; }
  bool savable() const { return savable_; }
  // The native state; null once destroyed.
  APICState* state() const { return state_; }
  // Starts recording on the calling thread, or resumes after end_recording. RuntimeFailure
  // "Graph capture already in progress" while another capture records on this thread, and
  // "APICapture was destroyed" after destroy.
  void begin_recording();
  void end_recording();
  bool recording() const { return recording_; }
  // Releases the native state (ending a recording under way); later calls of destroy do nothing.
  void destroy();

  // Where `address` lies in the recorded regions: region -1 when it lies in none.
  APICRegionRef track(const void* address) const;
  std::vector<APICRegionView> regions() const;
  // Regions whose contents a saved graph need not hold; the owner marks them.
  std::set<uint32_t>& transient_regions() { return transient_; }
  // The live mesh identifiers among the aligned 8-byte words of [address, address + capacity),
  // memory of region `region`. InvalidValue for a region the recorder does not hold.
  std::vector<uint64_t> collect_region_mesh_ids(uint32_t region, const void* address,
                                                uint64_t capacity) const;
  std::vector<APICModule> collected_modules() const;
  std::vector<APICKernel> collected_kernels() const;
  std::vector<uint64_t> collected_mesh_ids() const;

 private:
  const Device& device_;
  bool savable_ = false;
  bool recording_ = false;
  APICState* state_ = nullptr;
  std::set<uint32_t> transient_;
};

}  // namespace rz
