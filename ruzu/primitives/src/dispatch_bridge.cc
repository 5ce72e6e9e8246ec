#include "ruzu/primitives/dispatch_bridge.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "ruzu/errors.h"
#include "ruzu/kernel_module.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/primitives/shader_registry.h"

namespace rz::dispatch_bridge {

namespace {

constexpr const char* kIndexName = "bridge-kernels.json";

const nlohmann::json& member(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object() || !entry.contains(name)) throw NotFound(name);
  return entry.at(name);
}

}  // namespace

const nlohmann::json& index_of(const std::string& directory) {
  static std::string cached_directory;
  static std::optional<nlohmann::json> cached;
  if (cached && cached_directory == directory) return *cached;
  const std::filesystem::path file = std::filesystem::path(directory) / kIndexName;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw RuntimeFailure("Cannot read " + file.string());
  std::stringstream bytes;
  bytes << in.rdbuf();
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(bytes.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw InvalidValue(file.string() + ": " + e.what());
  }
  cached = std::move(parsed);
  cached_directory = directory;
  return *cached;
}

std::optional<Found> lookup(const std::string& module_name, const std::string& module_hash_hex,
                            const std::string& mangled) {
  const std::string identifier = "rz_" + module_name + "_" + module_hash_hex.substr(0, 7);
  const char* env = std::getenv("RZ_METAL_LIBRARY_PATH");
  const std::string list = env != nullptr ? env : "";
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    const std::string directory = list.substr(start, end - start);
    start = end + 1;
    std::error_code error;
    if (directory.empty() ||
        !std::filesystem::is_regular_file(std::filesystem::path(directory) / kIndexName, error)) {
      continue;
    }
    const nlohmann::json& index = index_of(directory);
    if (!index.is_object()) throw InvalidValue("The index of " + directory + " is not an object");
    const auto table = index.find(identifier);
    if (table == index.end()) continue;
    if (!table->is_object()) {
      throw InvalidValue("The module table " + identifier + " of " + directory +
                         " is not an object");
    }
    const auto kernel = table->find(mangled);
    if (kernel == table->end() || kernel->is_null()) continue;
    return Found{directory, *kernel};
  }
  return std::nullopt;
}

void* open_library(int32_t ordinal, const std::string& directory, const std::string& key) {
  static std::map<std::tuple<int32_t, std::string, std::string>, void*> libraries;
  const auto id = std::make_tuple(ordinal, directory, key);
  if (const auto found = libraries.find(id); found != libraries.end()) return found->second;
  const std::filesystem::path file = std::filesystem::path(directory) / (key + ".metallib");
  void* library = rz_metal_load_library_file(ordinal, file.c_str());
  if (library == nullptr) throw RuntimeFailure("Cannot open compiled Metal library " + key);
  libraries.emplace(id, library);
  return library;
}

void* pipeline(int32_t ordinal, const std::string& directory, const nlohmann::json& entry,
               const std::vector<std::pair<int64_t, int64_t>>& fields, int64_t size) {
  const nlohmann::json& expected = member(entry, "fields");
  bool same = expected.is_array() && expected.size() == fields.size();
  for (size_t i = 0; same && i < fields.size(); ++i) {
    const nlohmann::json& pair = expected[i];
    same = pair.is_array() && pair.size() == 2 && pair[0] == fields[i].first &&
           pair[1] == fields[i].second;
  }
  const nlohmann::json& symbol_value = member(entry, "symbol");
  const std::string symbol =
      symbol_value.is_string() ? symbol_value.get<std::string>() : symbol_value.dump();
  if (!same || member(entry, "size") != size) {
    throw RuntimeFailure("Incompatible Metal argument layout for " + symbol);
  }
  const nlohmann::json& key_value = member(entry, "key");
  const std::string key = key_value.is_string() ? key_value.get<std::string>() : key_value.dump();
  void* library = open_library(ordinal, directory, key);
  void* kernel = rz_metal_get_kernel(library, symbol.c_str());
  if (kernel == nullptr) throw RuntimeFailure("Missing Metal entry point " + symbol);
  const nlohmann::json& threads = member(entry, "threads");
  if (!threads.is_number() ||
      rz_metal_get_kernel_max_threads_per_threadgroup(kernel) < threads.get<double>()) {
    throw RuntimeFailure("Metal threadgroup limit is too small for " + symbol);
  }
  return kernel;
}

void install() {
  set_gpu_dispatch_bridge(
      {[](const std::string& module, const std::string& hash, const std::string& kernel) {
         return lookup(module, hash, kernel).has_value();
       },
       [](KernelModule&, const ContentHash&, int64_t, const std::map<std::string, std::string>&) {
       }});
}

}  // namespace rz::dispatch_bridge
