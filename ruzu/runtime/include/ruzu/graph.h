// Graph capture: launches and memory operations issued between capture_begin and capture_end
// are recorded instead of run, and the graph replays them. A Metal device records into a Metal
// graph; the CPU records through the native recorder (the API capture), whose graphs can be saved
// as .rzg files and loaded back, here or in a program with no interpreter (nr_load). The process
// has one capture slot: while a capture records, no other can begin.
//
// Captures are driven from one thread; launches of other threads are not recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ruzu/array.h"
#include "ruzu/device.h"

struct APICState;
struct APICGraph;

namespace rz {

class Graph {
 public:
  // A Metal graph handle, the recording state of a CPU capture, or a graph loaded from a file.
  Graph(const Device& device, void* metal_handle);
  Graph(const Device& device, APICState* cpu_state, bool apic);
  Graph(const Device& device, APICGraph* loaded);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  const Device& device() const { return device_; }
  void* handle() const { return handle_; }
  APICState* cpu_state() const { return cpu_state_; }
  APICGraph* native_graph() const { return loaded_; }
  // Captured with apic=true: the graph can be saved.
  bool apic() const { return apic_; }
  bool recording_suspended() const { return suspended_; }

  // Writes the graph as `<stem>.rzg` (".rzg" is appended to a path without it) beside an empty
  // `<stem>_modules/` folder: CPU kernels are compiled into the programs that replay them. Each
  // named array becomes a parameter of the file, bound to the recorded region that holds it; the
  // file starts from what the recorded memory holds now. The previous files are replaced only
  // once the new ones are complete.
  void save(const std::string& path,
            const std::vector<std::pair<std::string, array_base>>& bindings = {}) const;

  // Parameters of a loaded graph by name: their byte sizes, and reads and writes of their bytes.
  std::vector<std::pair<std::string, uint64_t>> params() const;
  void set_param(const std::string& name, const void* source, uint64_t size);
  void get_param(const std::string& name, void* destination, uint64_t size) const;

 private:
  friend void capture_begin(const Device&, bool);
  friend std::shared_ptr<Graph> capture_pause(const Device&);
  friend void capture_resume(std::shared_ptr<Graph>);
  friend std::shared_ptr<Graph> capture_end(const Device&);
  // Stops the CPU capture that records and hands its graph over, marked suspended or not.
  static std::shared_ptr<Graph> take_recording(bool suspend);
  const Device& device_;
  void* handle_ = nullptr;
  APICState* cpu_state_ = nullptr;
  APICGraph* loaded_ = nullptr;
  bool apic_ = false;
  bool suspended_ = false;
};

// The graph capture under way on a device; `saveable` when it was begun with apic=true.
struct ActiveCapture {
  bool saveable = false;
};
std::optional<ActiveCapture> active_capture(const Device& device);

// Begins a capture on the device. Throws RuntimeFailure "Graph capture already in progress"
// while any capture records; NotSupported for `apic` on a Metal device. A CPU capture records
// whatever `apic` says; `apic` marks its graph saveable.
void capture_begin(const Device& device, bool apic = false);
// Ends the capture that records (a Metal capture whatever device is given). Throws RuntimeFailure
// "Metal graph capture failed: {native error}", or "Must be a CUDA device" when nothing records.
std::shared_ptr<Graph> capture_end(const Device& device);
// Stops recording a CPU capture and hands its graph back; work issued meanwhile runs at once and
// a new capture may begin. Metal captures cannot be paused: "Must be a CUDA device".
std::shared_ptr<Graph> capture_pause(const Device& device);
// Records into a paused graph again. Throws RuntimeFailure "CPU graph capture is not paused".
void capture_resume(std::shared_ptr<Graph> graph);
// Replays a graph. Throws RuntimeFailure "Metal graph launch failed: ..." or "CPU graph replay
// failed: ...".
void capture_launch(const Graph& graph);

// Loads a saved graph for the device (the CPU only here), binding its kernels to the entry
// points compiled into this program. Throws RuntimeFailure "Failed to load APIC graph from
// {path}: ...", or "Failed to resolve CPU kernel '{key}' from module '{file}' in ..." for a
// kernel this program does not have.
std::shared_ptr<Graph> capture_load(const std::string& path, const Device& device);
// The same from the bytes of a .rzg file. Throws RuntimeFailure "Failed to load APIC graph from
// bytes: ...".
std::shared_ptr<Graph> capture_load_from_bytes(const void* data, uint64_t size,
                                               const Device& device);

// A branch of a conditional: a callable whose launches form the branch, a captured graph, or (from
// a dynamic caller) something that is neither, refused where it would be used. Empty: no branch.
struct Branch {
  std::function<void()> call;
  std::shared_ptr<Graph> graph;
  bool neither = false;

  Branch() = default;
  Branch(std::function<void()> f) : call(std::move(f)) {}  // NOLINT(runtime/explicit)
  template <class F>
  requires std::is_invocable_v<F&> Branch(F f)  // NOLINT(runtime/explicit)
      : call(std::move(f)) {}
  Branch(std::shared_ptr<Graph> g) : graph(std::move(g)) {}  // NOLINT(runtime/explicit)
  static Branch neither_callable_nor_graph() {
    Branch b;
    b.neither = true;
    return b;
  }
  explicit operator bool() const { return call || graph != nullptr || neither; }
};

// Runs `on_true` when the first int32 of `condition` is nonzero, else `on_false`; the condition's
// device chooses how. During a CPU capture both branches are recorded (each called once, now) into
// an if-record that chooses at every replay; during a Metal capture an if-else node does the same;
// otherwise the condition is read now and the chosen branch runs (a graph branch is launched).
// Throws WrongType "Condition must be a Ruzu array of int32 with a single element" for another
// element type. A graph branch of a Metal capture is referenced by the node (it stays with its
// Graph); one cannot be recorded into a CPU capture (NotSupported).
void capture_if(const array_base& condition, const Branch& on_true, const Branch& on_false = {});
// Runs `body` while the first int32 of `condition` is nonzero: recorded once into a loop record
// (CPU capture) or loop node (Metal capture), or looped now, reading the condition before every
// iteration.
void capture_while(const array_base& condition, const Branch& body);

}  // namespace rz
