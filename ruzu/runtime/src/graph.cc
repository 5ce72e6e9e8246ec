#include "ruzu/graph.h"

#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_save.h"

namespace rz {

namespace {

void require_metal(const Device& device) {
  if (!device.is_metal()) {
    throw RuntimeFailure("Conditional graph nodes are not supported on device " + device.alias());
  }
}

// Captures `body` as a branch body; null for an empty callable.
void* capture_branch(const Device& device, const std::function<void()>& body) {
  if (!body) return nullptr;
  if (rz_metal_capture_push(device.metal_ordinal()) != 0) device.raise_metal_error();
  try {
    body();
  } catch (...) {
    rz_metal_graph_destroy(device.metal_ordinal(), rz_metal_capture_pop(device.metal_ordinal()));
    throw;
  }
  void* handle = rz_metal_capture_pop(device.metal_ordinal());
  if (handle == nullptr) device.raise_metal_error();
  return handle;
}

void capture_conditional(const Device& device, bool loop, const int32_t* condition,
                         const std::function<void()>& then, const std::function<void()>& orelse) {
  require_metal(device);
  void* true_body = capture_branch(device, then);
  void* false_body = capture_branch(device, orelse);
  if (rz_metal_capture_conditional(device.metal_ordinal(), loop ? 1 : 0,
                                   const_cast<int32_t*>(condition), true_body, false_body, 1,
                                   1) != 0) {
    device.raise_metal_error();
  }
}

}  // namespace

Graph::Graph(const Device& device, void* handle) : device_(device), handle_(handle) {}

Graph::Graph(const Device& device, APICState* cpu_state) : device_(device), cpu_state_(cpu_state) {}

Graph::~Graph() {
  if (cpu_state_ != nullptr) {
    rz_apic_destroy_state(cpu_state_);
  } else {
    rz_metal_graph_destroy(device_.metal_ordinal(), handle_);
  }
}

void Graph::save(const std::string& path) const {
  if (cpu_state_ == nullptr) {
    throw RuntimeFailure("Only graphs captured on the CPU can be saved, this one is on " +
                         device_.alias());
  }
  if (!rz_apic_state_save(cpu_state_, path.c_str(), 0)) {
    throw RuntimeFailure("Failed to save the graph to " + path + ": " + rz_get_error_string());
  }
}

std::optional<ActiveCapture> active_capture(const Device& device) {
  if (!device.is_capturing()) return std::nullopt;
  return ActiveCapture{device.is_cpu()};
}

void capture_begin(const Device& device) {
  if (device.is_cpu()) {
    if (rz_apic_get_recording_state() != nullptr) {
      throw RuntimeFailure("A graph capture is already under way on device cpu");
    }
    rz_apic_begin_recording(rz_apic_create_state(), 1);
    return;
  }
  if (rz_metal_capture_begin(device.metal_ordinal()) != 0) device.raise_metal_error();
}

std::unique_ptr<Graph> capture_end(const Device& device) {
  if (device.is_cpu()) {
    APICState* state = rz_apic_get_recording_state();
    if (state == nullptr) throw RuntimeFailure("No graph capture is under way on device cpu");
    rz_apic_end_recording(state);
    return std::make_unique<Graph>(device, state);
  }
  void* handle = rz_metal_capture_end(device.metal_ordinal());
  if (handle == nullptr) {
    throw RuntimeFailure(std::string("Metal graph capture failed: ") + rz_get_error_string());
  }
  return std::make_unique<Graph>(device, handle);
}

void capture_launch(const Graph& graph) {
  if (graph.cpu_state() != nullptr) {
    if (!rz_apic_cpu_replay_state(graph.cpu_state())) {
      throw RuntimeFailure(std::string("CPU graph replay failed: ") + rz_get_error_string());
    }
    return;
  }
  if (rz_metal_graph_launch(graph.device().metal_ordinal(), graph.handle()) != 0) {
    throw RuntimeFailure(std::string("Metal graph launch failed: ") + rz_get_error_string());
  }
}

void capture_while(const Device& device, const int32_t* condition,
                   const std::function<void()>& body) {
  capture_conditional(device, true, condition, body, {});
}

void capture_if(const Device& device, const int32_t* condition, const std::function<void()>& then,
                const std::function<void()>& orelse) {
  capture_conditional(device, false, condition, then, orelse);
}

}  // namespace rz
