#include "ruzu/graph.h"

#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"

namespace rz {

namespace {

void require_metal(const Device& device) {
  if (!device.is_metal()) {
    throw RuntimeError("Graph capture is not supported on device " + device.alias());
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

Graph::~Graph() { rz_metal_graph_destroy(device_.metal_ordinal(), handle_); }

void capture_begin(const Device& device) {
  require_metal(device);
  if (rz_metal_capture_begin(device.metal_ordinal()) != 0) device.raise_metal_error();
}

std::unique_ptr<Graph> capture_end(const Device& device) {
  require_metal(device);
  void* handle = rz_metal_capture_end(device.metal_ordinal());
  if (handle == nullptr) {
    throw RuntimeError(std::string("Metal graph capture failed: ") + rz_get_error_string());
  }
  return std::make_unique<Graph>(device, handle);
}

void capture_launch(const Graph& graph) {
  if (rz_metal_graph_launch(graph.device().metal_ordinal(), graph.handle()) != 0) {
    throw RuntimeError(std::string("Metal graph launch failed: ") + rz_get_error_string());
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
