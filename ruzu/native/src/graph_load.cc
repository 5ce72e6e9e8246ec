#include "ruzu/native/graph_load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apic_state.h"
#include "graph_meshes.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/stream_validation.h"

namespace {

using rz::set_error_string;
using rz::rzg::ByteReader;
using rz::rzg::load;

struct Section {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

bool is_sha256_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool recipe_in_bounds(const APICCudaCompileRecipe& recipe) {
  constexpr uint8_t kBounds[7] = {2, 4, 2, 2, 2, 2, 3};
  for (int i = 0; i < 7; ++i) {
    if (recipe.bytes[i] >= kBounds[i]) return false;
  }
  for (int i = 7; i < 16; ++i) {
    if (recipe.bytes[i] != 0) return false;
  }
  return true;
}

bool recipe_is_zero(const APICCudaCompileRecipe& recipe) {
  for (uint8_t byte : recipe.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

const char* validate_gpu_artifacts(const APICModule& m) {
  if (m.binary_digest.empty()) {
    if (!m.source_filename.empty() || !m.source_digest.empty() ||
        m.binary_kind != APIC_CUDA_BINARY_NONE ||
        m.fallback_reason != APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE || !recipe_is_zero(m.recipe)) {
      return "CUDA binary-only module contains incomplete artifact metadata";
    }
    return nullptr;
  }
  if (!is_sha256_hex(m.binary_digest) ||
      (m.binary_kind != APIC_CUDA_BINARY_PTX && m.binary_kind != APIC_CUDA_BINARY_CUBIN) ||
      m.fallback_reason > 6 || !recipe_in_bounds(m.recipe)) {
    return "CUDA artifact digest, kind, fallback reason, or compile recipe is invalid";
  }
  if (!ends_with(m.binary_filename, m.binary_kind == APIC_CUDA_BINARY_PTX ? ".ptx" : ".cubin")) {
    return "CUDA binary kind does not match its filename";
  }
  const bool has_source = !m.source_filename.empty();
  if (has_source != !m.source_digest.empty() ||
      (has_source && (!is_bare_file_name(m.source_filename) ||
                      !ends_with(m.source_filename, ".cu") || !is_sha256_hex(m.source_digest)))) {
    return "CUDA source filename or digest is invalid";
  }
  const uint8_t suffix = m.recipe.bytes[6];
  if ((suffix == APIC_CUDA_ARCH_SUFFIX_A && m.target_arch < 90) ||
      (suffix == APIC_CUDA_ARCH_SUFFIX_F && m.target_arch < 100)) {
    return "CUDA architecture suffix is invalid for the module target";
  }
  if (m.fallback_reason == APIC_CUDA_FALLBACK_AVAILABLE && !has_source) {
    return "CUDA source fallback is marked available without source";
  }
  return nullptr;
}

bool read_module(ByteReader& in, APICModule& m) {
  return in.get_string(m.hash) && in.get_string(m.name) && in.get_string(m.binary_filename) &&
         in.get(m.target_arch) && in.get_string(m.binary_digest) &&
         in.get_string(m.source_filename) && in.get_string(m.source_digest) &&
         in.get(m.binary_kind) && in.get(m.fallback_reason) &&
         in.get_bytes(m.recipe.bytes, sizeof m.recipe.bytes);
}

bool read_kernel(ByteReader& in, APICKernel& k) {
  return in.get_string(k.key) && in.get_string(k.module_hash) && in.get_string(k.forward_name) &&
         in.get_string(k.backward_name) && in.get(k.attributes[0]) && in.get(k.attributes[1]) &&
         in.get(k.attributes[2]);
}

bool read_mesh(ByteReader& in, APICMeshRecord& m) {
  return in.get(m.point_count) && in.get(m.triangle_count) && in.get(m.support_winding_number) &&
         in.get(m.bvh_constructor) && in.get(m.bvh_leaf_size) && in.get(m.points_region) &&
         in.get(m.indices_region) && in.get(m.velocities_region) && in.get(m.mesh_id);
}

bool read_ptr_location(ByteReader& in, APICPtrLocation& p) {
  return in.get(p.region) && in.get(p.offset) && in.get(p.stride) && in.get(p.count);
}

bool parse_modules(ByteReader& in, uint32_t count, APICGraph& graph) {
  const bool cpu_graph = graph.device_type == rz::rzg::kDeviceCpu;
  for (uint32_t k = 0; k < count; ++k) {
    APICModule module;
    if (!read_module(in, module)) {
      set_error_string("Ruzu APIC error: Invalid APIC module record %u", k);
      return false;
    }
    if (module.target_arch < 0) {
      set_error_string("Ruzu APIC error: Invalid APIC module architecture in record %u", k);
      return false;
    }
    if (const char* reason = rz::apic_validate_module(module, cpu_graph)) {
      set_error_string("Ruzu APIC error: Invalid APIC module record %u for %s: %s", k,
                       module.name.c_str(), reason);
      return false;
    }
    const std::string hash = module.hash;
    if (!graph.modules.add(hash, std::move(module))) {
      set_error_string("Ruzu APIC error: Duplicate APIC module hash in record %u", k);
      return false;
    }
  }
  return true;
}

bool parse_kernels(ByteReader& in, uint32_t count, APICGraph& graph) {
  for (uint32_t k = 0; k < count; ++k) {
    APICKernel kernel;
    if (!read_kernel(in, kernel)) {
      set_error_string("Ruzu APIC error: Invalid APIC kernel record %u", k);
      return false;
    }
    const std::string key = rz::rzg::apic_kernel_map_key(kernel.module_hash, kernel.key);
    if (!graph.kernels.add(key, std::move(kernel))) {
      set_error_string("Ruzu APIC error: Duplicate APIC kernel record %u", k);
      return false;
    }
  }
  return true;
}

bool parse_bindings(ByteReader& in, uint32_t count, APICGraph& graph) {
  for (uint32_t k = 0; k < count; ++k) {
    std::string name;
    uint32_t region = 0;
    if (!in.get_string(name) || !in.get(region)) {
      set_error_string("Ruzu APIC error: Invalid APIC binding record %u", k);
      return false;
    }
    graph.bindings[name] = region;
    graph.binding_names.push_back(std::move(name));
  }
  return true;
}

bool parse_mesh_records(ByteReader& in, uint32_t count, APICGraph& graph) {
  for (uint32_t k = 0; k < count; ++k) {
    APICMeshRecord mesh{};
    if (!read_mesh(in, mesh)) {
      set_error_string("Ruzu APIC error: Invalid APIC mesh record %u", k);
      return false;
    }
    graph.mesh_records.push_back(mesh);
  }
  return true;
}

bool parse_ptr_locations(ByteReader& in, uint32_t count, APICGraph& graph) {
  for (uint32_t k = 0; k < count; ++k) {
    APICPtrLocation location{};
    if (!read_ptr_location(in, location)) {
      set_error_string("Ruzu APIC error: Invalid APIC pointer-location record %u", k);
      return false;
    }
    graph.ptr_locations.push_back(location);
  }
  return true;
}

bool apic_parse_metadata(Section section, APICGraph& graph) {
  ByteReader in(section.data, section.size);
  uint32_t version = 0;
  std::string runtime_version;
  uint32_t arch = 0;
  uint32_t counts[5] = {};
  if (!in.get(version) || !in.get_string(runtime_version) || in.remaining() < 24) {
    set_error_string("Ruzu APIC error: Invalid APIC metadata header");
    return false;
  }
  in.get(arch);
  for (uint32_t& count : counts) in.get(count);
  if (version != rz::rzg::kVersion) {
    set_error_string("Ruzu APIC error: APIC metadata version %u does not match loader version %u",
                     version, rz::rzg::kVersion);
    return false;
  }
  if (runtime_version != rz::rzg::kRuntimeVersion) {
    set_error_string(
        "Ruzu APIC error: APIC capture was produced by Ruzu %s, but this loader is Ruzu %s",
        runtime_version.c_str(), rz::rzg::kRuntimeVersion);
    return false;
  }
  if (arch != graph.target_arch) {
    set_error_string(
        "Ruzu APIC error: APIC metadata target architecture %u does not match the RZG header "
        "target architecture %d",
        arch, static_cast<int32_t>(graph.target_arch));
    return false;
  }
  graph.runtime_version = runtime_version;
  if (!parse_modules(in, counts[0], graph) || !parse_kernels(in, counts[1], graph) ||
      !parse_bindings(in, counts[2], graph) || !parse_mesh_records(in, counts[3], graph) ||
      !parse_ptr_locations(in, counts[4], graph)) {
    return false;
  }
  if (in.remaining() != 0) {
    set_error_string("Ruzu APIC error: APIC metadata has %llu trailing bytes",
                     static_cast<unsigned long long>(in.remaining()));
    return false;
  }
  return true;
}

bool apic_parse_memory_regions(Section section, APICGraph& graph) {
  ByteReader in(section.data, section.size);
  uint32_t count = 0;
  if (!in.get(count)) {
    set_error_string("Ruzu APIC error: Invalid APIC memory section: missing region count");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    APICMemory region;
    uint8_t flag = 0;
    if (in.remaining() < rz::rzg::kRegionHeaderSize) {
      set_error_string("Ruzu APIC error: Invalid APIC memory section: truncated region record %u",
                       i);
      return false;
    }
    in.get(region.id);
    in.get(region.attribute);
    in.get(region.size);
    in.get(flag);
    in.skip(7);
    if (flag > 1) {
      set_error_string(
          "Ruzu APIC error: Invalid APIC memory section: region %u has invalid initial-data flag "
          "%u",
          region.id, flag);
      return false;
    }
    if (graph.regions.count(region.id) != 0) {
      set_error_string("Ruzu APIC error: Invalid APIC memory section: duplicate region ID %u",
                       region.id);
      return false;
    }
    region.has_initial_data = flag == 1;
    region.data_position = in.position();
    if (region.has_initial_data && !in.skip(region.size)) {
      set_error_string(
          "Ruzu APIC error: Invalid APIC memory section: region %u initial data is truncated",
          region.id);
      return false;
    }
    graph.regions.emplace(region.id, region);
  }
  return true;
}

bool apic_init_cpu_graph_memory(Section section, APICGraph& graph) {
  for (auto& [id, region] : graph.regions) {
    region.memory = static_cast<uint8_t*>(std::calloc(region.size > 0 ? region.size : 1, 1));
    if (region.memory == nullptr) {
      std::fprintf(stderr, "Ruzu APIC error: failed to allocate %llu bytes\n",
                   static_cast<unsigned long long>(region.size));
      return false;
    }
  }
  for (auto& [id, region] : graph.regions) {
    if (!region.has_initial_data) continue;
    if (region.data_position > section.size || section.size - region.data_position < region.size) {
      set_error_string(
          "Ruzu APIC error: Invalid APIC memory section: region %u initial data is out of bounds",
          region.id);
      return false;
    }
    if (region.size > 0)
      std::memcpy(region.memory, section.data + region.data_position, region.size);
  }
  return true;
}

bool apic_fixup_ptr_locations(Section section, APICGraph& graph) {
  std::unordered_map<uint32_t, std::vector<uint8_t>> patched;
  for (const APICPtrLocation& location : graph.ptr_locations) {
    if (location.count == 0) continue;
    auto it = graph.regions.find(location.region);
    if (it == graph.regions.end()) {
      set_error_string("Ruzu APIC error: handle relocation refers to missing region %u",
                       location.region);
      return false;
    }
    const APICMemory& region = it->second;
    const unsigned __int128 last =
        static_cast<unsigned __int128>(location.offset) +
        static_cast<unsigned __int128>(location.count - 1) * location.stride;
    if (region.size < 8 || location.offset > region.size - 8 || last > region.size - 8 ||
        (location.stride == 0 && location.count != 1)) {
      set_error_string("Ruzu APIC error: handle relocation is out of bounds for region %u",
                       location.region);
      return false;
    }
    if (!region.has_initial_data) continue;
    auto [copy, fresh] = patched.try_emplace(location.region);
    if (fresh) {
      const uint8_t* initial = section.data + region.data_position;
      copy->second.assign(initial, initial + region.size);
    }
    for (uint64_t slot = 0; slot < location.count; ++slot) {
      uint8_t* at = copy->second.data() + location.offset + slot * location.stride;
      auto mapped = graph.mesh_ids.find(load<uint64_t>(at));
      if (mapped != graph.mesh_ids.end()) rz::rzg::store<uint64_t>(at, mapped->second);
    }
  }
  for (const auto& [id, bytes] : patched)
    std::memcpy(graph.regions[id].memory, bytes.data(), bytes.size());
  return true;
}

// Reads the header and the section table; fills the three required sections.
bool read_sections(const uint8_t* data, uint64_t length, Section& metadata, Section& memory,
                   Section& operations) {
  const uint32_t section_count = load<uint32_t>(data + 12);
  const uint64_t table_offset = load<uint64_t>(data + 16);
  if (section_count < 1 || section_count > rz::rzg::kMaxSectionCount || table_offset > length ||
      length - table_offset < uint64_t{section_count} * rz::rzg::kSectionEntrySize) {
    set_error_string("Ruzu APIC error: Invalid RZG file: section table is out of bounds");
    return false;
  }
  bool seen[4] = {};
  Section* targets[4] = {nullptr, &metadata, &memory, &operations};
  constexpr const char* kNames[4] = {"", "metadata", "memory", "operations"};
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint8_t* entry = data + table_offset + uint64_t{i} * rz::rzg::kSectionEntrySize;
    const uint32_t type = load<uint32_t>(entry);
    const uint64_t offset = load<uint64_t>(entry + 8);
    const uint64_t size = load<uint64_t>(entry + 16);
    if (offset > length || size > length - offset || size != load<uint64_t>(entry + 24)) {
      set_error_string("Ruzu APIC error: Invalid RZG data: section %u is out of bounds", i);
      return false;
    }
    if (type < rz::rzg::kMetadataSection || type > rz::rzg::kOperationsSection) continue;
    if (seen[type]) {
      set_error_string("Ruzu APIC error: Invalid RZG data: duplicate %s section", kNames[type]);
      return false;
    }
    seen[type] = true;
    *targets[type] = {data + offset, size};
  }
  if (metadata.size == 0 || memory.size == 0 || operations.size == 0) {
    set_error_string("Ruzu APIC error: Invalid RZG data: required section is missing");
    return false;
  }
  return true;
}

bool check_header(const uint8_t* data, uint64_t length) {
  if (data == nullptr || length < rz::rzg::kHeaderSize) {
    set_error_string("Ruzu APIC error: Invalid RZG data: too small");
    return false;
  }
  if (std::memcmp(data, rz::rzg::kMagic, sizeof rz::rzg::kMagic) != 0) {
    set_error_string("Ruzu APIC error: Invalid RZG data: bad magic");
    return false;
  }
  const uint32_t version = load<uint32_t>(data + 4);
  if (version != rz::rzg::kVersion) {
    set_error_string("Ruzu APIC error: Unsupported RZG version: %u (supported range %u-%u)",
                     version, rz::rzg::kVersion, rz::rzg::kVersion);
    return false;
  }
  const uint8_t device = data[24];
  if (device > rz::rzg::kDeviceCpu) {
    set_error_string("Ruzu APIC error: Invalid RZG file: unknown device type %u", device);
    return false;
  }
  if (device != rz::rzg::kDeviceCpu) {
    set_error_string("Ruzu APIC error: RZG device type %u does not match requested device type %u",
                     device, rz::rzg::kDeviceCpu);
    return false;
  }
  if (load<uint32_t>(data + 28) != 0) {
    set_error_string(
        "Ruzu APIC error: Invalid RZG file: device type and target architecture disagree");
    return false;
  }
  return true;
}

bool check_stream(const uint8_t* ops, uint64_t length, uint32_t count, uint32_t version) {
  if (!rz::apic_validate_operation_stream(ops, length, count, 0, version)) {
    set_error_string("Ruzu APIC error: operation stream failed validation");
    return false;
  }
  const uint32_t local_op = rz::apic_stream_first_nonserializable_op(ops, length, count);
  if (local_op == APIC_OP_HASH_GRID_UPDATE) {
    set_error_string("Ruzu APIC error: HashGrid serialization is not yet supported in APIC graphs");
    return false;
  }
  if (local_op != 0) {
    set_error_string(
        "Ruzu APIC error: Cannot load a captured graph that records %s: the BVH handle is "
        "process-local and cannot be reconstructed from a .rzg.",
        rz::apic_bvh_op_name(local_op));
    return false;
  }
  return true;
}

APICGraph* load_from_bytes(void* context, const uint8_t* data, uint64_t length,
                           int32_t device_type) {
  if (device_type != rz::rzg::kDeviceCpu) {
    set_error_string("Ruzu APIC error: CUDA graph load requested in a non-CUDA build");
    return nullptr;
  }
  if (!check_header(data, length)) return nullptr;
  Section metadata, memory, operations;
  if (!read_sections(data, length, metadata, memory, operations)) return nullptr;
  if (operations.size < 4) {
    set_error_string("Ruzu APIC error: Failed to parse operations");
    return nullptr;
  }
  const uint32_t op_count = load<uint32_t>(operations.data);
  const uint8_t* ops = operations.data + 4;
  const uint64_t ops_length = operations.size - 4;
  if (!check_stream(ops, ops_length, op_count, load<uint32_t>(data + 4))) return nullptr;

  auto graph = std::make_unique<APICGraph>();
  graph->context = context;
  graph->target_arch = 0;
  graph->device_type = rz::rzg::kDeviceCpu;
  if (!apic_parse_metadata(metadata, *graph) || !apic_parse_memory_regions(memory, *graph) ||
      !apic_init_cpu_graph_memory(memory, *graph) || !rz::apic_create_meshes(*graph) ||
      !apic_fixup_ptr_locations(memory, *graph)) {
    return nullptr;
  }
  graph->ops.assign(ops, ops + ops_length);
  graph->op_count = op_count;
  graph->validated = true;
  return graph.release();
}

bool apic_read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long length = ok ? std::ftell(file) : -1;
  ok = ok && length >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(length));
    ok = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  std::fclose(file);
  return ok;
}

}  // namespace

namespace rz {

const char* apic_validate_module(const APICModule& module, bool cpu_graph) {
  if (module.hash.empty() || !is_bare_file_name(module.binary_filename)) {
    return "module hash is empty or binary filename is invalid";
  }
  if (cpu_graph)
    return module.target_arch != 0 ? "module target does not match the graph device" : nullptr;
  if (module.target_arch < 1) return "module target does not match the graph device";
  return validate_gpu_artifacts(module);
}

}  // namespace rz

APICGraph::~APICGraph() {
  rz::apic_destroy_meshes(*this);
  for (auto& [id, region] : regions) std::free(region.memory);
}

extern "C" {

APICGraph* rz_apic_load_graph(void* context, const char* path, int32_t device_type) {
  if (path == nullptr) {
    set_error_string("Ruzu APIC error: Path is null");
    return nullptr;
  }
  if (device_type != 0 && device_type != 1) {
    set_error_string("Ruzu APIC error: Unknown requested APIC device type: %d", device_type);
    return nullptr;
  }
  const std::string given = path;
  const bool has_suffix = ends_with(given, ".rzg");
  const std::string file_path = has_suffix ? given : given + ".rzg";
  std::vector<uint8_t> bytes;
  if (!apic_read_file(file_path, bytes)) {
    set_error_string("Ruzu APIC error: Failed to read file: %s", file_path.c_str());
    return nullptr;
  }
  APICGraph* graph = load_from_bytes(context, bytes.data(), bytes.size(), device_type);
  if (graph != nullptr) graph->stem = has_suffix ? given.substr(0, given.size() - 4) : given;
  return graph;
}

APICGraph* rz_apic_load_graph_ex(void* context, const char* path, int32_t device_type) {
  return rz_apic_load_graph(context, path, device_type);
}

APICGraph* rz_apic_load_graph_from_bytes(void* context, const void* data, uint64_t length,
                                         const APICModuleBytes* modules, uint32_t module_count,
                                         int32_t device_type) {
  if (modules == nullptr && module_count != 0) {
    set_error_string("Ruzu APIC error: Module list is null");
    return nullptr;
  }
  std::set<std::string> seen;
  for (uint32_t i = 0; i < module_count; ++i) {
    const APICModuleBytes& entry = modules[i];
    if (entry.filename == nullptr) {
      set_error_string("Ruzu APIC error: Module entry %u has a null filename", i);
      return nullptr;
    }
    if (entry.data == nullptr && entry.size != 0) {
      set_error_string("Ruzu APIC error: Module %s has null data", entry.filename);
      return nullptr;
    }
    if (!seen.insert(entry.filename).second) {
      set_error_string("Ruzu APIC error: Module %s is listed more than once", entry.filename);
      return nullptr;
    }
  }
  return load_from_bytes(context, static_cast<const uint8_t*>(data), length, device_type);
}
}
