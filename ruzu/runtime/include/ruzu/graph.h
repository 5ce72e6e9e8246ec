// Graph capture: launches and memory operations issued between capture_begin and capture_end
// are recorded instead of run, and the graph replays them. On a Metal device conditional nodes
// run a captured body while (or if) an int32 condition in device memory is nonzero. On the CPU
// the native recorder takes the operations of the calling thread, and the graph can be saved as
// a .rzg file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ruzu/device.h"

struct APICState;

namespace rz {

class Graph {
 public:
  // A Metal graph handle, or the recording state of a CPU capture.
  Graph(const Device& device, void* handle);
  Graph(const Device& device, APICState* cpu_state);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  const Device& device() const { return device_; }
  void* handle() const { return handle_; }
  APICState* cpu_state() const { return cpu_state_; }
  // Writes a CPU graph as a .rzg file; throws RuntimeFailure when it cannot.
  void save(const std::string& path) const;

 private:
  const Device& device_;
  void* handle_ = nullptr;
  APICState* cpu_state_ = nullptr;
};

// The graph capture under way on a device. A CPU capture goes through the native recorder and can
// be saved as a .rzg file; the captures of other devices cannot be saved.
struct ActiveCapture {
  bool saveable = false;
};
std::optional<ActiveCapture> active_capture(const Device& device);

// Throws RuntimeFailure when a capture is already under way on the device.
void capture_begin(const Device& device);
// Throws RuntimeFailure "Metal graph capture failed: {native error text}".
std::unique_ptr<Graph> capture_end(const Device& device);
// Throws RuntimeFailure "Metal graph launch failed: {native error text}".
void capture_launch(const Graph& graph);

// Records into the capture under way a node that runs `body` (captured now) while (loop) or if
// the int32 at `condition` is nonzero, else `orelse` when given.
void capture_while(const Device& device, const int32_t* condition,
                   const std::function<void()>& body);
void capture_if(const Device& device, const int32_t* condition, const std::function<void()>& then,
                const std::function<void()>& orelse = {});

}  // namespace rz
