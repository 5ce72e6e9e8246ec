// The CPU-backed stand-in of the Metal runtime. Index:
//   1. device state and memory (allocation, ownership, import)
//   2. libraries and kernels (resolution to registered CPU entries)
//   3. work: launches and memory operations, run at once or recorded into a capture
//   4. captures, branch bodies, conditional nodes and graph replay
#include "ruzu/metal_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ruzu/kernel.h"
#include "ruzu/native/block_runtime.h"
#include "ruzu/native/error.h"

namespace {

constexpr int32_t kDeviceCount = 1;
constexpr size_t kAlignment = 256;

// ---- 1. device state and memory ----

struct Pipeline {
  // Not owned: the kernel comes from the registry and is left alone when the library is deleted.
  const rz::Kernel* kernel;
  bool backward;
};

// Declared early because a Node points to bodies while a Body holds its nodes by value.
struct Body;

// One recorded operation.
struct Node {
  enum class Kind { kLaunch, kMemset, kMemtile, kMemcpy, kHostCall, kConditional };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  // Points into a Library, so that library must stay loaded for as long as a graph holding this
  // node may be replayed.
  const Pipeline* pipeline = nullptr;
  std::vector<unsigned char> bounds;
  std::vector<unsigned char> args;
  // Plain addresses that keep nothing alive: the memory must still be valid at each replay, not
  // just while recording.
  void* dst = nullptr;
  const void* src = nullptr;
  int32_t value = 0;
  // The whole byte count for memset and memcpy, but the length of one pattern for memtile, where
  // count gives the repeats.
  size_t size = 0;
  size_t count = 0;
  std::vector<unsigned char> pattern;
  void* function = nullptr;
  std::vector<uint64_t> words;
  bool loop = false;
  // Read through the pointer at replay, so the branch follows the value held then and not the one
  // at capture.
  const int32_t* condition = nullptr;
  // Shared because the same body may also belong to a graph handle that lives on separately.
  std::shared_ptr<Body> then_body;
  std::shared_ptr<Body> else_body;
};

struct Body {
  std::vector<Node> nodes;
};

// What capture_pop and capture_end hand out.
struct BodyHandle {
  // Shared ownership lets a conditional node keep the body after this handle is deleted.
  std::shared_ptr<Body> body;
};

struct Library {
  std::string module;
  // A deque leaves existing elements in place on push_back. Kernel handles are pointers to these
  // elements, and a vector would invalidate them as it grows.
  std::deque<Pipeline> pipelines;
};

struct MetalDevice {
  // Keyed by start address, with the size as requested by the caller, so that in_ranges can find
  // the block around an inner pointer.
  std::map<uintptr_t, size_t> allocations;
  std::map<uintptr_t, size_t> imports;
  std::vector<std::shared_ptr<Body>> captures;  // [0] the graph, the rest open branch bodies
  rz::MetalStatistics stats;
};

// One lock for the device state and the library search path. It is not recursive, so code that
// holds it must not call functions that take it, such as submit or metal_statistics.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// Returns null and sets the error string for a bad ordinal, so callers need only pass the failure
// on. The array is static, which keeps the returned pointer valid after the lock is released.
MetalDevice* device_state(int32_t ordinal) {
  static MetalDevice devices[kDeviceCount];
  if (ordinal < 0 || ordinal >= kDeviceCount) {
    rz::set_error_string("Invalid Metal device ordinal %d", ordinal);
    return nullptr;
  }
  return &devices[ordinal];
}

// Steps back from the first range that starts after the address to the one starting at or before
// it. For a range at 1000 of size 64, address 1032 fits with size 32 but not with 33. An empty
// range counts as one byte, so its start address is still recognized.
bool in_ranges(const std::map<uintptr_t, size_t>& ranges, uintptr_t address, size_t size) {
  auto it = ranges.upper_bound(address);
  if (it == ranges.begin()) return false;
  --it;
  return address >= it->first && address + size <= it->first + std::max<size_t>(it->second, 1);
}

// ---- 3. work ----

int32_t run_pipeline(const Pipeline& p, void* bounds, void* args) {
  // Discards an error left over from earlier work, so that the check after the call reports this
  // run only.
  rz_take_cpu_block_error();
  if (p.backward) {
    const rz::Kernel& k = *p.kernel;
    // The adjoint record sits behind the forward record in the same buffer, at the record size
    // rounded up to its alignment: size 20 with alignment 8 puts it at offset 24. A backward
    // launch must therefore supply both records in args.
    char* adj = static_cast<char*>(args) +
                (k.record_size + k.record_align - 1) / k.record_align * k.record_align;
    k.backward(bounds, args, adj);
  } else {
    p.kernel->forward(bounds, args);
  }
  if (const char* error = rz_take_cpu_block_error()) {
    rz::set_error_string("%s", error);
    return 1;
  }
  return 0;
}

// Declared ahead because run_node and run_body call each other for nested branches.
void run_body(const Body& body);

int32_t run_node(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kLaunch: {
      // The kernel receives writable pointers, so it gets fresh copies and each replay starts from
      // the recorded bytes.
      std::vector<unsigned char> bounds = n.bounds;
      std::vector<unsigned char> args = n.args;
      return run_pipeline(*n.pipeline, bounds.data(), args.data());
    }
    case Node::Kind::kMemset:
      // Only the low byte of the value is used, so 0x1FF fills with 0xFF.
      std::memset(n.dst, n.value & 0xFF, n.size);
      return 0;
    case Node::Kind::kMemtile:
      for (size_t i = 0; i < n.count; ++i) {
        std::memcpy(static_cast<char*>(n.dst) + i * n.size, n.pattern.data(), n.size);
      }
      return 0;
    case Node::Kind::kMemcpy:
      // memmove keeps the result right when source and destination overlap.
      std::memmove(n.dst, n.src, n.size);
      return 0;
    case Node::Kind::kHostCall: {
      // Copied for the same reason as launch arguments: the function may write to its words
      // without changing the recording.
      std::vector<uint64_t> words = n.words;
      reinterpret_cast<void (*)(uint64_t*)>(n.function)(words.data());
      return 0;
    }
    case Node::Kind::kConditional:
      // A loop tests the condition before every turn, so its body may run zero times and must
      // itself bring the value to 0 for the loop to end. The else body is used only when this is
      // not a loop.
      if (n.loop) {
        while (*n.condition != 0) run_body(*n.then_body);
      } else if (*n.condition != 0) {
        run_body(*n.then_body);
      } else if (n.else_body) {
        run_body(*n.else_body);
      }
      return 0;
  }
  return 1;
}

void run_body(const Body& body) {
  for (const Node& n : body.nodes) {
    if (run_node(n) != 0) return;
  }
}

// Records `node` when the device captures, else runs it.
int32_t submit(int32_t ordinal, Node node) {
  // The caller must not hold the state lock, which is taken below.
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 1;
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    // Work is counted when submitted, whether it is recorded or run. Replaying a graph goes
    // straight to run_node and adds nothing to these two counters.
    if (node.kind == Node::Kind::kLaunch) {
      ++d->stats.kernel_launches;
    } else {
      ++d->stats.memory_operations;
    }
    if (!d->captures.empty()) {
      // The last entry is the innermost open body, so work lands in the current branch and not in
      // the graph around it.
      d->captures.back()->nodes.push_back(std::move(node));
      return 0;
    }
  }
  // Runs after the lock is released, so long work does not block other threads' access to the
  // device state.
  return run_node(node);
}

}  // namespace

namespace rz {

MetalStatistics metal_statistics(int32_t ordinal) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  // Returns a snapshot by value; a bad ordinal gives default statistics and sets the error string.
  return d ? d->stats : MetalStatistics{};
}

bool metal_is_capturing(int32_t ordinal) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  return d != nullptr && !d->captures.empty();
}

std::string metal_library_path(const std::string& module) { return module + ".metallib"; }

namespace {

// Both reading and writing this string happen under the state lock.
std::string& library_search_path() {
  static std::string path;
  return path;
}

}  // namespace

void set_metal_library_search_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_mutex());
  library_search_path() = path;
}

}  // namespace rz

extern "C" {

int32_t rz_is_metal_enabled(void) { return 1; }

const char* rz_metal_get_library_path(void) {
  // The answer is copied into a string per thread, so a path change elsewhere cannot invalidate
  // the returned pointer. It holds until the same thread asks again.
  thread_local std::string answer;
  std::lock_guard<std::mutex> lock(state_mutex());
  answer = rz::library_search_path();
  return answer.c_str();
}
int32_t rz_metal_device_get_count(void) { return kDeviceCount; }
const char* rz_metal_device_get_name(int32_t) { return "CPU-backed Metal device"; }
int32_t rz_metal_device_get_max_threadgroup_memory(int32_t) { return 32768; }
int32_t rz_metal_device_get_max_threads_per_threadgroup(int32_t) { return 1024; }
int32_t rz_metal_device_get_core_count(int32_t) {
  // The standard allows 0 here when the number of threads is unknown.
  return static_cast<int32_t>(std::thread::hardware_concurrency());
}

void* rz_alloc_metal(int32_t ordinal, size_t size) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment. A request for 300 bytes
  // reserves 512, and one for 0 reserves 256, which gives even empty buffers an address of their
  // own.
  const size_t rounded = (std::max<size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
  void* ptr = std::aligned_alloc(kAlignment, rounded);
  if (ptr == nullptr) {
    rz::set_error_string("Metal buffer allocation of %zu bytes failed", size);
    return nullptr;
  }
  // The requested size is stored, not the rounded one, so ownership checks stop at what the caller
  // asked for and freeing subtracts exactly what was added here.
  d->allocations[reinterpret_cast<uintptr_t>(ptr)] = size;
  d->stats.bytes_in_use += size;
  d->stats.peak_bytes_in_use = std::max(d->stats.peak_bytes_in_use, d->stats.bytes_in_use);
  return ptr;
}

void rz_free_metal(int32_t ordinal, void* ptr) {
  if (ptr == nullptr) return;
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return;
  // Only the exact start address matches; a pointer into the middle of a buffer is ignored like a
  // foreign one.
  auto it = d->allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == d->allocations.end()) return;  // not ours: never free foreign memory
  d->stats.bytes_in_use -= it->second;
  d->allocations.erase(it);
  std::free(ptr);
}

// Buffers live in host memory here, so the device address is the pointer itself.
uint64_t rz_metal_gpu_address(int32_t, void* ptr) { return reinterpret_cast<uint64_t>(ptr); }

int32_t rz_metal_owns_pointer(int32_t ordinal, const void* ptr) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr || ptr == nullptr) return 0;
  const auto address = reinterpret_cast<uintptr_t>(ptr);
  // Asks about a single byte, so any address inside an allocation or an import counts as owned.
  return in_ranges(d->allocations, address, 1) || in_ranges(d->imports, address, 1);
}

// Returns 0 on failure, 1 when the range already lies wholly inside a known allocation or import,
// and 2 when a new import was recorded. Only 2 adds an entry that a release can later remove. The
// memory is neither copied nor taken over.
int32_t rz_metal_import_host_memory(int32_t ordinal, void* ptr, size_t size) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 0;
  if (ptr == nullptr) {
    rz::set_error_string("Cannot import a null host address into Metal device %d", ordinal);
    return 0;
  }
  const auto address = reinterpret_cast<uintptr_t>(ptr);
  if (in_ranges(d->allocations, address, size) || in_ranges(d->imports, address, size)) return 1;
  d->imports[address] = size;
  d->stats.imported_bytes += size;
  return 2;
}

void rz_metal_release_host_memory(int32_t ordinal, void* ptr, size_t size) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return;
  auto it = d->imports.find(reinterpret_cast<uintptr_t>(ptr));
  // Both address and size must match the recorded import, otherwise nothing happens. The host
  // memory stays with its owner and is not freed.
  if (it == d->imports.end() || it->second != size) return;
  d->stats.imported_bytes -= size;
  d->imports.erase(it);
}

// ---- 2. libraries and kernels ----

void* rz_metal_load_library(int32_t ordinal, const char* path) {
  if (device_state(ordinal) == nullptr) return nullptr;
  std::string module = path ? path : "";
  const std::string suffix = ".metallib";
  if (module.size() < suffix.size() ||
      module.compare(module.size() - suffix.size(), suffix.size(), suffix) != 0) {
    rz::set_error_string("Not a Metal library: %s", module.c_str());
    return nullptr;
  }
  // The file is not opened; only its name counts. "foo.metallib" becomes "foo", undoing
  // metal_library_path, and that is the module name used to look up kernels.
  module.resize(module.size() - suffix.size());
  auto* library = new Library;
  library->module = module;
  return library;
}

// Deletes the pipelines too, so kernel handles from this library, and graphs that recorded them,
// must not be used afterwards.
void rz_metal_unload_library(void* library) { delete static_cast<Library*>(library); }

void* rz_metal_get_kernel(void* library, const char* name) {
  auto* lib = static_cast<Library*>(library);
  if (lib == nullptr || name == nullptr) return nullptr;
  const std::string text = name;
  // The suffix selects the direction: "scale_metal_backward" fails the forward test, then matches
  // the backward one with the stem "scale".
  for (const bool backward : {false, true}) {
    const std::string suffix = backward ? "_metal_backward" : "_metal_forward";
    // Equality is refused as well, since a name made of the suffix alone would leave an empty
    // stem.
    if (text.size() <= suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // Entries are named by the kernel's mangled name, or by its bare key.
    const std::string stem = text.substr(0, text.size() - suffix.size());
    const rz::Kernel* kernel = rz::find_kernel(lib->module, stem);
    // The direct lookup has priority; the mangled names matter only when it found nothing, and
    // then the first match is taken.
    for (const rz::Kernel* k : rz::module_kernels(lib->module)) {
      if (kernel == nullptr && k->mangled_name() == stem) kernel = k;
    }
    // Kernels without a backward entry are refused here, so run_pipeline can call that entry
    // without testing it.
    if (kernel == nullptr || (backward && kernel->backward == nullptr)) return nullptr;
    lib->pipelines.push_back(Pipeline{kernel, backward});
    return &lib->pipelines.back();
  }
  return nullptr;
}

// ---- 3. work ----

int32_t rz_metal_launch_kernel(int32_t ordinal, void* kernel, size_t, int32_t, void* bounds,
                               size_t bounds_size, void* args, size_t args_size, size_t*, int32_t,
                               size_t) {
  if (kernel == nullptr) {
    rz::set_error_string("Metal launch without a kernel");
    return 1;
  }
  Node node(Node::Kind::kLaunch);
  node.pipeline = static_cast<const Pipeline*>(kernel);
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 1;
  bool capturing;
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    capturing = !d->captures.empty();
  }
  // An immediate launch is counted here and a recorded one inside submit, so each is counted once.
  // The immediate path also skips submit's node copies and gives the kernel the caller's own
  // buffers.
  if (!capturing) {
    std::lock_guard<std::mutex> lock(state_mutex());
    ++d->stats.kernel_launches;
  } else {
    // The graph keeps its own copies of the records; their addresses stay the caller's arrays.
    const auto* b = static_cast<const unsigned char*>(bounds);
    const auto* a = static_cast<const unsigned char*>(args);
    node.bounds.assign(b, b + bounds_size);
    node.args.assign(a, a + args_size);
    return submit(ordinal, std::move(node));
  }
  return run_pipeline(*node.pipeline, bounds, args);
}

// Work that is not captured runs on the calling thread before its call returns, so nothing is left
// to wait for.
int32_t rz_metal_synchronize(int32_t ordinal) { return device_state(ordinal) ? 0 : 1; }

int32_t rz_metal_memset(int32_t ordinal, void* dst, int32_t value, size_t size) {
  Node node(Node::Kind::kMemset);
  node.dst = dst;
  node.value = value;
  node.size = size;
  return submit(ordinal, std::move(node));
}

int32_t rz_metal_memtile(int32_t ordinal, void* dst, const void* pattern, size_t pattern_size,
                         size_t count) {
  Node node(Node::Kind::kMemtile);
  node.dst = dst;
  node.size = pattern_size;
  node.count = count;
  const auto* p = static_cast<const unsigned char*>(pattern);
  // The pattern is copied, so the caller may reuse its buffer as soon as this returns, even during
  // a capture.
  node.pattern.assign(p, p + pattern_size);
  return submit(ordinal, std::move(node));
}

int32_t rz_metal_memcpy(int32_t ordinal, void* dst, const void* src, size_t size) {
  Node node(Node::Kind::kMemcpy);
  node.dst = dst;
  node.src = src;
  node.size = size;
  return submit(ordinal, std::move(node));
}

// Returns 1 when the call was recorded and 0 when it was not, as with no capture under way. The
// function is not run here in either case, which is why this does not go through submit.
int32_t rz_metal_capture_host_call(int32_t ordinal, void* function, uint64_t* args,
                                   int32_t arg_count) {
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr || function == nullptr) return 0;
  std::lock_guard<std::mutex> lock(state_mutex());
  if (d->captures.empty()) return 0;
  Node node(Node::Kind::kHostCall);
  node.function = function;
  // A negative count is treated as zero arguments.
  node.words.assign(args, args + std::max(arg_count, 0));
  d->captures.back()->nodes.push_back(std::move(node));
  return 1;
}

// ---- 4. captures and graphs ----

int32_t rz_metal_capture_begin(int32_t ordinal) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 1;
  if (!d->captures.empty()) {
    rz::set_error_string("A graph capture is already under way on Metal device %d", ordinal);
    return 1;
  }
  // This first body is the graph itself; branch bodies are stacked on top of it.
  d->captures.push_back(std::make_shared<Body>());
  return 0;
}

void* rz_metal_capture_end(int32_t ordinal) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return nullptr;
  // Exactly one body may be open: none means no capture was begun, and more than one means a
  // branch was pushed but not popped.
  if (d->captures.size() != 1) {
    rz::set_error_string(d->captures.empty() ? "No graph capture is under way on Metal device %d"
                                             : "A branch capture is still open on Metal device %d",
                         ordinal);
    return nullptr;
  }
  // The caller owns the handle and gives it back through rz_metal_graph_destroy.
  auto* handle = new BodyHandle{d->captures.back()};
  d->captures.clear();
  return handle;
}

int32_t rz_metal_graph_launch(int32_t ordinal, void* graph) {
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 1;
  if (graph == nullptr) {
    rz::set_error_string("Launch of a null Metal graph");
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex());
    ++d->stats.graph_launches;
  }
  // Nodes run in recorded order without the lock, and the first failure ends the replay with the
  // effects of earlier nodes left in place. A launch made during a capture is run at once and not
  // recorded.
  for (const Node& n : static_cast<BodyHandle*>(graph)->body->nodes) {
    if (run_node(n) != 0) return 1;
  }
  return 0;
}

// The body itself survives if a conditional node still shares it.
void rz_metal_graph_destroy(int32_t, void* graph) { delete static_cast<BodyHandle*>(graph); }

int32_t rz_metal_capture_push(int32_t ordinal) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 1;
  if (d->captures.empty()) {
    rz::set_error_string("No graph capture is under way on Metal device %d", ordinal);
    return 1;
  }
  // From here on submitted work goes into this new body until it is popped or another is pushed.
  d->captures.push_back(std::make_shared<Body>());
  return 0;
}

void* rz_metal_capture_pop(int32_t ordinal) {
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return nullptr;
  // Two are needed because the bottom entry is the graph, which only rz_metal_capture_end may
  // take.
  if (d->captures.size() < 2) {
    rz::set_error_string("No branch capture is open on Metal device %d", ordinal);
    return nullptr;
  }
  // The popped body is attached to nothing yet; rz_metal_capture_conditional puts it into the
  // enclosing capture, and deletes the handle when told it was captured.
  auto* handle = new BodyHandle{d->captures.back()};
  d->captures.pop_back();
  return handle;
}

int32_t rz_metal_capture_conditional(int32_t ordinal, int32_t loop, void* condition,
                                     void* true_body, void* false_body, int32_t true_captured,
                                     int32_t false_captured) {
  // A just-captured body belongs to the node from now on; a graph's body stays its graph's.
  auto take = [](void* handle, int32_t captured) -> std::shared_ptr<Body> {
    if (handle == nullptr) return nullptr;
    auto* h = static_cast<BodyHandle*>(handle);
    std::shared_ptr<Body> body = h->body;
    if (captured) delete h;
    return body;
  };
  // Both handles are taken before any check, so captured ones are released on the error paths too.
  // The caller must not use them again, whatever this returns.
  std::shared_ptr<Body> then_body = take(true_body, true_captured);
  std::shared_ptr<Body> else_body = take(false_body, false_captured);
  std::lock_guard<std::mutex> lock(state_mutex());
  MetalDevice* d = device_state(ordinal);
  if (d == nullptr) return 1;
  // A missing else body is allowed, and such a node does nothing when its condition is 0.
  if (d->captures.empty() || condition == nullptr || !then_body) {
    rz::set_error_string("A conditional node needs a capture under way, a condition and a body");
    return 1;
  }
  Node node(Node::Kind::kConditional);
  node.loop = loop != 0;
  node.condition = static_cast<const int32_t*>(condition);
  node.then_body = std::move(then_body);
  node.else_body = std::move(else_body);
  // The branches must be popped first, so that the last capture is the body that should contain
  // this node.
  d->captures.back()->nodes.push_back(std::move(node));
  return 0;
}

const char* rz_metal_profile_report(void) {
  // The text lives in a static string that the next call rewrites, so callers should copy it if
  // they want to keep it.
  static std::string report;
  const rz::MetalStatistics s = rz::metal_statistics(0);
  report = "metal:0 kernel launches " + std::to_string(s.kernel_launches) + ", graph launches " +
           std::to_string(s.graph_launches) + ", memory operations " +
           std::to_string(s.memory_operations) + ", bytes in use " +
           std::to_string(s.bytes_in_use) + " (peak " + std::to_string(s.peak_bytes_in_use) + ")";
  return report.c_str();
}

}  // extern "C"
