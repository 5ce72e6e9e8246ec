// Graph capture on a Metal device: launches and memory operations issued between
// capture_begin and capture_end are recorded instead of run, and the graph replays them.
// Conditional nodes run a captured body while (or if) an int32 condition in device memory is
// nonzero.
#pragma once

#include <functional>
#include <memory>

#include "ruzu/device.h"

namespace rz {

class Graph {
 public:
  Graph(const Device& device, void* handle);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  const Device& device() const { return device_; }
  void* handle() const { return handle_; }

 private:
  const Device& device_;
  void* handle_;
};

// Throws RuntimeError on a device without graph capture (the CPU here) and with the native error
// text when a capture is already under way.
void capture_begin(const Device& device);
// Throws RuntimeError "Metal graph capture failed: {native error text}".
std::unique_ptr<Graph> capture_end(const Device& device);
// Throws RuntimeError "Metal graph launch failed: {native error text}".
void capture_launch(const Graph& graph);

// Records into the capture under way a node that runs `body` (captured now) while (loop) or if
// the int32 at `condition` is nonzero, else `orelse` when given.
void capture_while(const Device& device, const int32_t* condition, const std::function<void()>& body);
void capture_if(const Device& device, const int32_t* condition, const std::function<void()>& then,
                const std::function<void()>& orelse = {});

}  // namespace rz
