#include "ruzu/native/static_kernels.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace {

struct StaticModule {
  std::string name;
  std::set<std::string> hashes;
  std::string meta;
  std::map<std::string, void*> entries;
  std::vector<std::string> order;  // entry names in registration order
};

struct Registry {
  std::mutex mutex;
  std::deque<StaticModule> modules;  // a deque: metadata texts handed out stay valid
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every library that registers at exit
  return *r;
}

}  // namespace

namespace rz {

int32_t static_register_module(const std::string& name, const std::string& hash_hex,
                               const std::string& meta_json) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (size_t i = 0; i < r.modules.size(); ++i) {
    if (r.modules[i].name == name) {
      r.modules[i].hashes.insert(hash_hex);
      if (!meta_json.empty()) r.modules[i].meta = meta_json;
      return static_cast<int32_t>(i);
    }
  }
  r.modules.push_back({name, {hash_hex}, meta_json, {}, {}});
  return static_cast<int32_t>(r.modules.size() - 1);
}

int32_t static_module_index(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (size_t i = 0; i < r.modules.size(); ++i) {
    if (r.modules[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

void static_register_entry(int32_t module, const std::string& name, void* address) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (module < 0 || static_cast<size_t>(module) >= r.modules.size()) return;
  StaticModule& m = r.modules[static_cast<size_t>(module)];
  if (m.entries.count(name) == 0) m.order.push_back(name);
  m.entries[name] = address;
}

std::vector<CompiledKernelEntry> static_entries() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<CompiledKernelEntry> out;
  for (const StaticModule& m : r.modules) {
    for (const std::string& name : m.order) {
      // The names live in the module's map, whose nodes never move.
      out.push_back({m.entries.find(name)->first.c_str(), m.entries.find(name)->second});
    }
  }
  return out;
}

}  // namespace rz

extern "C" {

int32_t rz_static_find_module(const char* name, const char* hash) {
  if (name == nullptr || hash == nullptr) return -1;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (size_t i = 0; i < r.modules.size(); ++i) {
    if (r.modules[i].name == name && r.modules[i].hashes.count(hash) != 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

const char* rz_static_module_meta(int32_t index) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (index < 0 || static_cast<size_t>(index) >= r.modules.size()) return nullptr;
  const std::string& meta = r.modules[static_cast<size_t>(index)].meta;
  return meta.empty() ? nullptr : meta.c_str();
}

int32_t rz_static_module_count(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int32_t>(r.modules.size());
}

uint64_t rz_static_lookup(int32_t index, const char* name) {
  if (name == nullptr) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (index < 0 || static_cast<size_t>(index) >= r.modules.size()) return 0;
  const StaticModule& m = r.modules[static_cast<size_t>(index)];
  auto found = m.entries.find(name);
  return found == m.entries.end() ? 0 : reinterpret_cast<uint64_t>(found->second);
}
}
