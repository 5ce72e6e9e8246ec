/*
 * Captures work on a CPU or Metal device as a Graph, then launches, saves or reloads it.
 * capture_begin fills one process-wide slot, capture_end and capture_pause empty it into a Graph,
 * and capture_resume puts a paused CPU graph back. During a capture, capture_if and capture_while
 * record the condition with its branches; otherwise they read the condition and run a branch at
 * once. A Graph holds a Metal handle, a CPU recording state or a loaded graph, and capture_launch
 * chooses the replay call by which one is set.
 */
#include "ruzu/graph.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ruzu/errors.h"
#include "ruzu/kernel.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/compiled_kernels.h"
#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/static_kernels.h"

namespace rz {

namespace {

// The process's one capture slot: the CPU graph that records, or the Metal device that does.
struct CaptureSlot {
  std::shared_ptr<Graph> apic_graph;
  // Borrowed, unlike apic_graph, so the device must outlive the capture. capture_begin and
  // capture_resume refuse to start when either field is set, so at most one is non-null.
  const Device* metal_device = nullptr;
};

CaptureSlot& slot() {
  static CaptureSlot s;
  return s;
}

// The recording state of a CPU capture under way on the calling thread, or null.
APICState* recording_cpu_state() {
  const CaptureSlot& s = slot();
  if (s.apic_graph == nullptr || !s.apic_graph->device().is_cpu()) return nullptr;
  APICState* state = s.apic_graph->cpu_state();
  // The slot belongs to the process but a recording belongs to a thread: on another thread the
  // states differ, the result is null, and conditionals there run at once instead of entering this
  // capture.
  return rz_apic_get_recording_state() == state ? state : nullptr;
}

[[noreturn]] void raise_not_cuda() { throw RuntimeFailure("Must be a CUDA device"); }

std::string native_error() { return rz_get_error_string(); }

// ---- conditionals ----

int32_t read_condition(const array_base& condition) {
  // Work queued on the Metal device may still have to write the condition, so it must finish
  // before the CPU reads the memory.
  if (condition.device().is_metal()) condition.device().metal_synchronize();
  return *static_cast<const int32_t*>(condition.ptr());
}

// Must run before read_condition, which reinterprets the memory as int32_t, and before the callers
// use the condition's device.
void check_condition(const array_base& condition) {
  if (!condition.has_device() || condition.dtype().name != "int32") {
    throw WrongType("Condition must be a Ruzu array of int32 with a single element");
  }
}

// Where the recorder places the condition; throws with the operation's name when it cannot.
APICRegionRef track_condition(APICState* state, const array_base& condition, const char* what) {
  // A null pointer never reaches the resolver and keeps the default reference; the region test
  // below then judges both cases.
  const APICRegionRef ref =
      condition.ptr() == nullptr
          ? APICRegionRef{}
          : apic_resolve_host_ptr(state, condition.ptr(), condition.capacity());
  if (ref.region < 0) {
    throw RuntimeFailure(std::string(what) +
                         "(): condition array could not be tracked for APIC capture (null "
                         "pointer?)");
  }
  return ref;
}

// Records `branch` as a detached body; on failure its operations leave the stream again.
APICBranchBody* record_branch(APICState* state, const Branch& branch) {
  APICBranchStart* start = rz_apic_begin_branch(state);
  try {
    // The refusals sit inside the try so that they too close the branch opened above.
    if (branch.graph != nullptr) {
      throw NotSupported(
          "APIC capture_if/capture_while with Graph branches is not yet implemented; pass a "
          "Callable instead");
    }
    if (!branch.call) throw WrongType("branch must be a Callable");
    branch.call();
  } catch (...) {
    // Ending the branch detaches what was recorded so far, and freeing that body discards it, so
    // the outer recording goes on without a half-finished branch.
    rz_apic_free_branch_body(rz_apic_end_branch(state, start));
    throw;
  }
  return rz_apic_end_branch(state, start);
}

void record_conditional(APICState* state, int32_t type, const array_base& condition,
                        const Branch& a, const Branch& b, const char* what) {
  // Resolved before any branch is recorded, so a failure here leaves no bodies to free.
  const APICRegionRef ref = track_condition(state, condition, what);
  APICBranchBody* body_a = nullptr;
  APICBranchBody* body_b = nullptr;
  try {
    if (a) body_a = record_branch(state, a);
    if (b) body_b = record_branch(state, b);
  } catch (...) {
    // When the second branch throws, the first is already detached and nothing else refers to it.
    // record_branch has cleaned up its own failed body by then.
    rz_apic_free_branch_body(body_a);
    throw;
  }
  // The bodies are handed over here and not freed afterwards. An absent branch is passed as null,
  // as the second one is for a while loop.
  rz_apic_record_conditional(state, type, ref.region, ref.offset, body_a, body_b);
}

// A Metal branch body: a graph captured from a callable (owned by the node), the graph of a Graph
// branch (referenced, it stays with its Graph), or null for no branch.
struct MetalBranch {
  void* graph = nullptr;
  bool owned = false;
};

MetalBranch capture_metal_branch(const Device& device, const Branch& body) {
  if (!body) return {};
  if (body.graph != nullptr) {
    // A CPU graph, captured or loaded, has no Metal handle and cannot become the body of a Metal
    // node.
    if (body.graph->handle() == nullptr) throw WrongType("Branch graphs must be Metal graphs");
    return {body.graph->handle(), false};
  }
  if (!body.call) throw WrongType("Branches must be a Callable or a Graph");
  if (rz_metal_capture_push(device.metal_ordinal()) != 0) device.raise_metal_error();
  try {
    body.call();
  } catch (...) {
    // The push must be matched by a pop even on failure, or later work would still go into the
    // nested capture instead of the outer one.
    rz_metal_graph_destroy(device.metal_ordinal(), rz_metal_capture_pop(device.metal_ordinal()));
    throw;
  }
  void* handle = rz_metal_capture_pop(device.metal_ordinal());
  if (handle == nullptr) device.raise_metal_error();
  return {handle, true};
}

void capture_metal_conditional(const Device& device, bool loop, const array_base& condition,
                               const Branch& a, const Branch& b) {
  const MetalBranch true_body = capture_metal_branch(device, a);
  const MetalBranch false_body = capture_metal_branch(device, b);
  // The owned flags matter for lifetime: ~Graph destroys the handle of a Graph branch, so claiming
  // it for the node as well would have it destroyed twice.
  if (rz_metal_capture_conditional(device.metal_ordinal(), loop ? 1 : 0, condition.ptr(),
                                   true_body.graph, false_body.graph, true_body.owned ? 1 : 0,
                                   false_body.owned ? 1 : 0) != 0) {
    device.raise_metal_error();
  }
}

// Runs a branch now: calls it, or launches its graph.
void run_now(const Branch& branch, const char* refusal) {
  if (branch.call) {
    branch.call();
  } else if (branch.graph != nullptr) {
    capture_launch(*branch.graph);
  } else if (branch.neither) {
    throw WrongType(refusal);
  }
}

// ---- saving ----

std::filesystem::path rzg_path(const std::string& path) {
  // The length test keeps size() - 4 from wrapping around on short names. In a working directory
  // /w, both "a" and "a.rzg" become "/w/a.rzg", and "x/../a" does too once normalised.
  const bool suffixed = path.size() >= 4 && path.compare(path.size() - 4, 4, ".rzg") == 0;
  return std::filesystem::absolute(suffixed ? path : path + ".rzg").lexically_normal();
}

// Removes the staging folder when the save ends, whatever happened.
struct Staging {
  std::filesystem::path dir;
  ~Staging() {
    // The error_code overload reports failure without a filesystem exception, which would end the
    // program if it escaped this destructor.
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// Publishes the staged module folder, then the staged file; puts the previous folder back when a
// rename fails.
void publish(const Staging& staging, const std::filesystem::path& file,
             const std::filesystem::path& modules) {
  namespace fs = std::filesystem;
  // Parked inside the staging folder, the old modules are deleted with it once the save succeeds.
  const fs::path previous = staging.dir / "previous_modules";
  // symlink_status does not follow links, so even a dangling link at this path counts as present
  // and is moved aside.
  const bool had_previous = fs::exists(fs::symlink_status(modules));
  if (had_previous) fs::rename(modules, previous);
  bool published_modules = false;
  try {
    // The modules go first and the file last, so a new file never appears before the modules it
    // belongs with.
    fs::rename(staging.dir / "capture_modules", modules);
    published_modules = true;
    fs::rename(staging.dir / "capture.rzg", file);
  } catch (const fs::filesystem_error&) {
    std::error_code ignored;
    // Undone in reverse order, since the new folder must leave the path before the old one can
    // return. Errors are swallowed so that the caller gets the rename failure that started this.
    if (published_modules) fs::rename(modules, staging.dir / "capture_modules", ignored);
    if (had_previous) fs::rename(previous, modules, ignored);
    throw;
  }
}

}  // namespace

Graph::Graph(const Device& device, void* metal_handle) : device_(device), handle_(metal_handle) {}

Graph::Graph(const Device& device, APICState* cpu_state, bool apic)
    : device_(device), cpu_state_(cpu_state), apic_(apic) {}

Graph::Graph(const Device& device, APICGraph* loaded) : device_(device), loaded_(loaded) {}

Graph::~Graph() {
  // Each constructor takes over one of these three pointers, so a Graph must be the sole owner of
  // what it is given.
  if (cpu_state_ != nullptr) rz_apic_destroy_state(cpu_state_);
  if (loaded_ != nullptr) rz_apic_destroy_graph(loaded_);
  if (handle_ != nullptr) rz_metal_graph_destroy(device_.metal_ordinal(), handle_);
}

void Graph::save(const std::string& path,
                 const std::vector<std::pair<std::string, array_base>>& bindings) const {
  namespace fs = std::filesystem;
  if (!apic_) {
    throw RuntimeFailure(
        "Graph was not captured with apic=True. Pass apic=True to capture_begin() or "
        "ScopedCapture().");
  }
  if (cpu_state_ == nullptr) throw RuntimeFailure("Graph has no APIC recording state.");
  // The names are registered in the recording state itself, so this has to come before the state
  // is written out below.
  for (const auto& [name, array] : bindings) {
    if (array.ptr() == nullptr) {
      throw InvalidValue("Cannot bind graph parameter '" + name + "': the array has no memory");
    }
    const APICRegionRef ref = apic_resolve_live_ptr(cpu_state_, array.ptr(), array.capacity());
    rz_apic_register_binding(cpu_state_, name.c_str(), static_cast<uint32_t>(ref.region));
  }
  apic_snapshot_regions(cpu_state_);

  const fs::path file = rzg_path(path);
  const std::string file_text = file.string();
  // rzg_path guarantees the four-character suffix, so "/w/a.rzg" gives "/w/a_modules".
  const fs::path modules = file_text.substr(0, file_text.size() - 4) + "_modules";
  fs::create_directories(file.parent_path());
  // Staging beside the target keeps the renames in publish within one file system, where a rename
  // needs no copying. mkdtemp overwrites the X characters in place, so afterwards the string holds
  // the real folder name.
  std::string pattern = (file.parent_path() / ".ruzu-apic-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw RuntimeFailure("Failed to save APIC graph to " + file_text +
                         ". Cannot create a staging folder beside it.");
  }
  // Created right after the folder, so any later throw removes it; the target path is untouched
  // until publish runs.
  const Staging staging{pattern};
  // publish renames this folder, so it must exist even when the save puts nothing in it.
  fs::create_directory(staging.dir / "capture_modules");
  const std::string staged = (staging.dir / "capture.rzg").string();
  if (!rz_apic_state_save(cpu_state_, staged.c_str(), 0)) {
    throw RuntimeFailure("Failed to save APIC graph to " + file_text + ". " + native_error());
  }
  publish(staging, file, modules);
}

// Parameters live in the loaded graph, which bind_loaded_graph supplies; a Graph made by capturing
// has none, so params, set_param and get_param are meant for loaded graphs.
std::vector<std::pair<std::string, uint64_t>> Graph::params() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  const int32_t count = rz_apic_get_num_params(loaded_);
  for (int32_t i = 0; i < count; ++i) {
    const char* name = rz_apic_get_param_name(loaded_, i);
    out.emplace_back(name, rz_apic_get_param_size(loaded_, name));
  }
  return out;
}

void Graph::set_param(const std::string& name, const void* source, uint64_t size) {
  if (!rz_apic_set_param(loaded_, name.c_str(), source, size)) {
    throw RuntimeFailure("Failed to set graph parameter '" + name + "'");
  }
}

void Graph::get_param(const std::string& name, void* destination, uint64_t size) const {
  if (!rz_apic_get_param(loaded_, name.c_str(), destination, size)) {
    throw RuntimeFailure("Failed to get graph parameter '" + name + "'");
  }
}

std::optional<ActiveCapture> active_capture(const Device& device) {
  const CaptureSlot& s = slot();
  if (device.is_cpu() && recording_cpu_state() != nullptr) {
    return ActiveCapture{s.apic_graph->apic()};
  }
  // Compares addresses, so another Device object with the same ordinal does not count as the
  // capturing one.
  if (device.is_metal() && s.metal_device == &device && device.is_capturing()) {
    // Never saveable, because capture_begin refuses apic on Metal.
    return ActiveCapture{false};
  }
  return std::nullopt;
}

void capture_begin(const Device& device, bool apic) {
  CaptureSlot& s = slot();
  // A recorder made directly also holds the thread's one recording.
  if (s.apic_graph != nullptr || s.metal_device != nullptr || apic_thread_is_recording()) {
    throw RuntimeFailure("Graph capture already in progress");
  }
  if (device.is_metal()) {
    if (rz_metal_capture_begin(device.metal_ordinal()) != 0) {
      throw RuntimeFailure(native_error());
    }
    if (apic) {
      // The capture has already begun, so it is ended and its graph destroyed before refusing. The
      // slot is still empty, and a new capture can start.
      rz_metal_graph_destroy(device.metal_ordinal(), rz_metal_capture_end(device.metal_ordinal()));
      throw NotSupported("Saveable (APIC) graph capture is not supported on Metal devices yet");
    }
    s.metal_device = &device;
    return;
  }
  if (!device.is_cpu()) raise_not_cuda();
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  // The Graph owns the state from here on. The apic flag does not change how recording starts; it
  // is kept for save, which refuses graphs captured without it.
  s.apic_graph = std::make_shared<Graph>(device, state, apic);
}

std::shared_ptr<Graph> capture_end(const Device& device) {
  CaptureSlot& s = slot();
  if (s.metal_device != nullptr) {
    const Device& metal = *s.metal_device;
    // Cleared before the native call, so a failed end still frees the slot for the next capture.
    s.metal_device = nullptr;
    void* handle = rz_metal_capture_end(metal.metal_ordinal());
    if (handle == nullptr) throw RuntimeFailure("Metal graph capture failed: " + native_error());
    // The graph belongs to the device that began the capture, whichever device the caller passed.
    return std::make_shared<Graph>(metal, handle);
  }
  (void)device;  // a CUDA capture would be found by it
  return Graph::take_recording(false);
}

std::shared_ptr<Graph> capture_pause(const Device& device) {
  (void)device;
  // During a Metal capture apic_graph is null, so this throws and the capture stays in the slot.
  return Graph::take_recording(true);
}

std::shared_ptr<Graph> Graph::take_recording(bool suspend) {
  CaptureSlot& s = slot();
  if (s.apic_graph == nullptr) raise_not_cuda();  // only a CUDA stream could be capturing
  // Moving out empties the slot, so another capture may run while this graph is paused.
  std::shared_ptr<Graph> graph = std::move(s.apic_graph);
  rz_apic_end_recording(graph->cpu_state_);
  // capture_resume accepts a graph only when this is set, so one finished by capture_end cannot be
  // reopened.
  graph->suspended_ = suspend;
  return graph;
}

void capture_resume(std::shared_ptr<Graph> graph) {
  if (graph == nullptr || !graph->device().is_cpu() || graph->cpu_state_ == nullptr) {
    raise_not_cuda();
  }
  if (!graph->suspended_) throw RuntimeFailure("CPU graph capture is not paused");
  CaptureSlot& s = slot();
  if (s.apic_graph != nullptr || s.metal_device != nullptr) {
    throw RuntimeFailure("Graph capture already in progress");
  }
  // Recording goes on in the same state as before the pause. The move into the slot comes last
  // because graph is still needed until then.
  rz_apic_begin_recording(graph->cpu_state_, 1);
  graph->suspended_ = false;
  s.apic_graph = std::move(graph);
}

void capture_launch(const Graph& graph) {
  if (graph.handle() != nullptr) {
    if (rz_metal_graph_launch(graph.device().metal_ordinal(), graph.handle()) != 0) {
      throw RuntimeFailure("Metal graph launch failed: " + native_error());
    }
    return;
  }
  if (graph.native_graph() != nullptr) {
    if (!rz_apic_cpu_replay_graph(graph.native_graph())) {
      throw RuntimeFailure("CPU graph replay failed: " + native_error());
    }
    return;
  }
  if (graph.cpu_state() != nullptr) {
    if (!rz_apic_cpu_replay_state(graph.cpu_state())) {
      // An empty message is taken to mean that the capture recorded nothing.
      const std::string error = native_error();
      throw RuntimeFailure("CPU graph replay failed: " +
                           (error.empty() ? std::string("no operations recorded") : error));
    }
    return;
  }
  raise_not_cuda();
}

namespace {

// Binds every kernel of a loaded graph to the entry points compiled into this program (the
// static-kernel registry); `origin` names the graph in messages. The graph owns `loaded`.
std::shared_ptr<Graph> bind_loaded_graph(APICGraph* loaded, const Device& device,
                                         const std::string& origin) {
  // Wrapped before the loop so that a throw for an unresolved kernel destroys the loaded graph
  // through ~Graph.
  auto graph = std::make_shared<Graph>(device, loaded);
  const std::vector<CompiledKernelEntry> entries = static_entries();
  for (int32_t i = 0; i < rz_apic_get_num_kernels(loaded); ++i) {
    const CompiledKernelEntry* forward =
        find_compiled_kernel(entries, rz_apic_get_kernel_forward_name(loaded, i));
    if (forward == nullptr) {
      const char* file = rz_apic_get_kernel_module_binary_filename(loaded, i);
      throw RuntimeFailure(std::string("Failed to resolve CPU kernel '") +
                           rz_apic_get_kernel_key(loaded, i) + "' from module '" +
                           (file != nullptr && *file != '\0' ? file : "<unknown>") + "' in " +
                           origin);
    }
    // A missing backward entry is tolerated and registered as a null address, whereas a missing
    // forward one stops the load.
    const CompiledKernelEntry* backward =
        find_compiled_kernel(entries, rz_apic_get_kernel_backward_name(loaded, i));
    rz_apic_register_loaded_cpu_kernel(loaded, rz_apic_get_kernel_key(loaded, i),
                                       rz_apic_get_kernel_module_hash(loaded, i), forward->address,
                                       backward != nullptr ? backward->address : nullptr);
  }
  return graph;
}

void require_cpu_for_loading(const Device& device, const std::string& what) {
  if (!device.is_cpu()) {
    throw RuntimeFailure("Failed to load APIC graph from " + what +
                         ": only CPU graphs load in this build");
  }
}

}  // namespace

std::shared_ptr<Graph> capture_load(const std::string& path, const Device& device) {
  const bool suffixed = path.size() >= 4 && path.compare(path.size() - 4, 4, ".rzg") == 0;
  const std::string file = suffixed ? path : path + ".rzg";
  // Checked before the native load, so a refusal has nothing to free.
  require_cpu_for_loading(device, file);
  APICGraph* loaded = rz_apic_load_graph(nullptr, file.c_str(), rzg::kDeviceCpu);
  if (loaded == nullptr) {
    throw RuntimeFailure("Failed to load APIC graph from " + file + ": " + native_error());
  }
  return bind_loaded_graph(loaded, device, "the kernels compiled into this program");
}

std::shared_ptr<Graph> capture_load_from_bytes(const void* data, uint64_t size,
                                               const Device& device) {
  require_cpu_for_loading(device, "bytes");
  APICGraph* loaded =
      rz_apic_load_graph_from_bytes(nullptr, data, size, nullptr, 0, rzg::kDeviceCpu);
  if (loaded == nullptr) {
    throw RuntimeFailure("Failed to load APIC graph from bytes: " + native_error());
  }
  return bind_loaded_graph(loaded, device, "the kernels compiled into this program");
}

void capture_if(const array_base& condition, const Branch& on_true, const Branch& on_false) {
  // With no branches it returns before the condition is checked, so even an invalid condition goes
  // unreported.
  if (!on_true && !on_false) return;
  check_condition(condition);
  const Device& device = condition.device();
  if (device.is_cpu()) {
    if (APICState* state = recording_cpu_state()) {
      // Both callables are called once while recording, whatever the condition holds now; the
      // choice between them is left to replay.
      record_conditional(state, APIC_OP_IF, condition, on_true, on_false, "capture_if");
      return;
    }
  }
  if (device.is_metal() && device.is_capturing()) {
    capture_metal_conditional(device, false, condition, on_true, on_false);
    return;
  }
  // Any non-zero value counts as true, so 2 and -1 both select on_true. An unusable branch on the
  // other side is not reported.
  const bool value = read_condition(condition) != 0;
  run_now(value ? on_true : on_false, value ? "on_true must be a Callable or a Graph"
                                            : "on_false must be a Callable or a Graph");
}

void capture_while(const array_base& condition, const Branch& body) {
  check_condition(condition);
  const Device& device = condition.device();
  if (device.is_cpu()) {
    if (APICState* state = recording_cpu_state()) {
      record_conditional(state, APIC_OP_WHILE, condition, body, {}, "capture_while");
      return;
    }
  }
  if (device.is_metal() && device.is_capturing()) {
    capture_metal_conditional(device, true, condition, body, {});
    return;
  }
  // The condition is read again before each pass, so the body must change it to finish: starting
  // at 3 and lowered by one each time, it runs three times.
  while (read_condition(condition) != 0) {
    // run_now returns quietly for an empty branch, so without this test a non-zero condition would
    // loop forever. A condition that starts at zero never reaches it.
    if (!body) throw WrongType("while_body must be a callable or a graph");
    run_now(body, "while_body must be a callable or a graph");
  }
}

}  // namespace rz
