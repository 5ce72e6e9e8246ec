// The capture and loaded-graph objects, shared by the recorder, the writer, the loader and the
// replayer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ruzu/native/rzg_format.h"

// Tables kept in registration order with lookup by key; the first registration of a key wins.
template <typename Record>
class OrderedTable {
 public:
  // Adds the record under key unless the key is present; true when added.
  bool add(const std::string& key, Record record) {
    if (index_.count(key) != 0) return false;
    index_.emplace(key, records_.size());
    records_.push_back(std::move(record));
    return true;
  }
  Record* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  const std::vector<Record>& records() const { return records_; }
  size_t size() const { return records_.size(); }

 private:
  std::vector<Record> records_;
  std::unordered_map<std::string, size_t> index_;
};

// Launches prepared once for replay, which runs every period: the entry, the bounds and the
// packed argument records with every address resolved (the memory a graph binds never moves).
struct PreparedLaunch {
  void* entry = nullptr;
  bool forward = true;
  uint8_t bounds[40] = {};
  std::vector<uint8_t> args;
  std::vector<uint8_t> adjoint_args;
};

struct ReplayCache {
  const uint8_t* ops = nullptr;  // the operation bytes the plans were made from
  size_t ops_size = 0;
  // Per stream (the whole graph or a branch body, by its first byte): one slot per operation.
  std::unordered_map<const uint8_t*, std::vector<std::unique_ptr<PreparedLaunch>>> plans;

  std::vector<std::unique_ptr<PreparedLaunch>>& plan(const std::vector<uint8_t>& stream_bytes,
                                                     const uint8_t* stream, uint32_t count) {
    if (ops != stream_bytes.data() || ops_size != stream_bytes.size()) {
      plans.clear();
      ops = stream_bytes.data();
      ops_size = stream_bytes.size();
    }
    std::vector<std::unique_ptr<PreparedLaunch>>& slots = plans[stream];
    if (slots.size() != count) slots.resize(count);
    return slots;
  }
};

struct APICState {
  struct RegionInfo {
    uint32_t id = 0;
    uint64_t size = 0;
    uint32_t attribute = 0;
    std::vector<uint8_t> data;  // initial contents, possibly shorter than size
  };
  struct PointerEntry {
    uint64_t base = 0;
    uint64_t size = 0;
    bool valid = false;
  };

  bool recording = false;
  bool cpu_capture = false;
  bool validated = false;
  std::vector<uint8_t> ops;
  uint32_t op_count = 0;
  std::map<uint32_t, RegionInfo> region_infos;
  std::vector<PointerEntry> pointer_table = std::vector<PointerEntry>(1);  // entry 0 unused
  uint32_t next_region_id = 1;
  OrderedTable<APICModule> modules;
  OrderedTable<APICKernel> kernels;
  std::vector<std::pair<std::string, uint32_t>> bindings;
  std::vector<APICPtrLocation> ptr_locations;
  std::vector<APICMeshRecord> meshes;
  std::unordered_map<std::string, APICCPUKernel> cpu_kernels;
  ReplayCache replay_cache;
};

struct APICMemory {
  uint32_t id = 0;
  uint64_t device_address = 0;  // unused on the CPU
  uint64_t size = 0;
  uint32_t attribute = 0;
  bool has_initial_data = false;
  uint64_t data_position = 0;  // of the initial data inside the memory section
  uint8_t* memory = nullptr;   // owned by the graph
};

struct APICGraph {
  void* context = nullptr;
  uint32_t target_arch = 0;
  uint8_t device_type = rz::rzg::kDeviceCpu;
  std::string runtime_version;
  OrderedTable<APICModule> modules;
  OrderedTable<APICKernel> kernels;  // load order is the listing order
  std::unordered_map<uint32_t, APICMemory> regions;
  std::unordered_map<std::string, uint32_t> bindings;
  std::vector<std::string> binding_names;  // file order, duplicates kept
  std::vector<uint8_t> ops;
  uint32_t op_count = 0;
  bool validated = false;
  std::unordered_map<uint64_t, uint64_t> mesh_ids;  // capture-time id -> rebuilt mesh id
  std::vector<APICPtrLocation> ptr_locations;
  std::vector<APICMeshRecord> mesh_records;
  std::vector<uint64_t> meshes;  // rebuilt meshes, owned
  std::unordered_map<std::string, APICCPUKernel> cpu_kernels;
  ReplayCache replay_cache;
  std::string stem;

  APICGraph() = default;
  APICGraph(const APICGraph&) = delete;
  APICGraph& operator=(const APICGraph&) = delete;
  ~APICGraph();
};
