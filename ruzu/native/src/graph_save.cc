#include "ruzu/native/graph_save.h"

#include <cstdio>
#include <vector>

#include "apic_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/stream_validation.h"

namespace {

using rz::rzg::ByteWriter;
using rz::rzg::load;

void put_module(ByteWriter& out, const APICModule& module) {
  out.put_string(module.hash);
  out.put_string(module.name);
  out.put_string(module.binary_filename);
  out.put(module.target_arch);
  out.put_string(module.binary_digest);
  out.put_string(module.source_filename);
  out.put_string(module.source_digest);
  out.put(module.binary_kind);
  out.put(module.fallback_reason);
  out.put_bytes(module.recipe.bytes, sizeof module.recipe.bytes);
}

void put_kernel(ByteWriter& out, const APICKernel& kernel) {
  out.put_string(kernel.key);
  out.put_string(kernel.module_hash);
  out.put_string(kernel.forward_name);
  out.put_string(kernel.backward_name);
  for (uint32_t attribute : kernel.attributes) out.put(attribute);
}

void put_mesh(ByteWriter& out, const APICMeshRecord& mesh) {
  out.put(mesh.point_count);
  out.put(mesh.triangle_count);
  out.put(mesh.support_winding_number);
  out.put(mesh.bvh_constructor);
  out.put(mesh.bvh_leaf_size);
  out.put(mesh.points_region);
  out.put(mesh.indices_region);
  out.put(mesh.velocities_region);
  out.put(mesh.mesh_id);
}

std::vector<uint8_t> build_metadata(const APICState& state, int32_t target_arch) {
  std::vector<uint8_t> bytes;
  ByteWriter out(bytes);
  out.put(rz::rzg::kVersion);
  out.put_string(rz::rzg::kRuntimeVersion);
  out.put(static_cast<uint32_t>(target_arch));
  out.put(static_cast<uint32_t>(state.modules.size()));
  out.put(static_cast<uint32_t>(state.kernels.size()));
  out.put(static_cast<uint32_t>(state.bindings.size()));
  out.put(static_cast<uint32_t>(state.meshes.size()));
  out.put(static_cast<uint32_t>(state.ptr_locations.size()));
  for (const APICModule& module : state.modules.records()) put_module(out, module);
  for (const APICKernel& kernel : state.kernels.records()) put_kernel(out, kernel);
  for (const auto& [name, region] : state.bindings) {
    out.put_string(name);
    out.put(region);
  }
  for (const APICMeshRecord& mesh : state.meshes) put_mesh(out, mesh);
  for (const APICPtrLocation& location : state.ptr_locations) {
    out.put(location.region);
    out.put(location.offset);
    out.put(location.stride);
    out.put(location.count);
  }
  return bytes;
}

// A region whose snapshot covers only part of its size is written with the rest as zeros, so the
// file always holds exactly `size` bytes after a header that says it has data.
std::vector<uint8_t> build_memory(const APICState& state) {
  std::vector<uint8_t> bytes;
  ByteWriter out(bytes);
  out.put(static_cast<uint32_t>(state.region_infos.size()));
  for (const auto& [id, info] : state.region_infos) {
    const bool has_data = !info.data.empty();
    out.put(info.id);
    out.put(info.attribute);
    out.put(info.size);
    out.put(static_cast<uint8_t>(has_data ? 1 : 0));
    out.put_bytes("\0\0\0\0\0\0\0", 7);
    if (!has_data) continue;
    const size_t kept = info.data.size() < info.size ? info.data.size() : info.size;
    out.put_bytes(info.data.data(), kept);
    bytes.resize(bytes.size() + (info.size - kept), 0);
  }
  return bytes;
}

std::vector<uint8_t> build_operations(const APICState& state) {
  std::vector<uint8_t> bytes;
  ByteWriter out(bytes);
  out.put(state.op_count);
  out.put_bytes(state.ops.data(), state.ops.size());
  return bytes;
}

std::vector<uint8_t> build_header(uint8_t device_type, int32_t target_arch,
                                  const std::vector<uint8_t>* (&sections)[3]) {
  std::vector<uint8_t> bytes;
  ByteWriter out(bytes);
  out.put_bytes(rz::rzg::kMagic, sizeof rz::rzg::kMagic);
  out.put(rz::rzg::kVersion);
  out.put(uint32_t{0});
  out.put(rz::rzg::kSectionCount);
  out.put(uint64_t{rz::rzg::kHeaderSize});
  out.put(device_type);
  out.put_bytes("\0\0\0", 3);
  out.put(static_cast<uint32_t>(target_arch));
  bytes.resize(rz::rzg::kHeaderSize, 0);
  uint64_t offset = rz::rzg::kHeaderSize + rz::rzg::kSectionCount * rz::rzg::kSectionEntrySize;
  constexpr uint32_t kTypes[] = {rz::rzg::kMetadataSection, rz::rzg::kMemorySection,
                                 rz::rzg::kOperationsSection};
  for (int i = 0; i < 3; ++i) {
    const uint64_t size = sections[i]->size();
    out.put(kTypes[i]);
    out.put(uint32_t{0});
    out.put(offset);
    out.put(size);
    out.put(size);
    offset += size;
  }
  return bytes;
}

bool write_file(const char* path, const std::vector<const std::vector<uint8_t>*>& parts) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  bool complete = true;
  for (const std::vector<uint8_t>* part : parts) {
    if (complete && !part->empty()) {
      complete = std::fwrite(part->data(), 1, part->size(), file) == part->size();
    }
  }
  complete = std::fclose(file) == 0 && complete;
  // A cut file could never load; do not leave it behind.
  if (!complete) std::remove(path);
  return complete;
}

}  // namespace

namespace rz {

const char* apic_bvh_op_name(uint32_t type) {
  return type == APIC_OP_BVH_REFIT ? "rz.Bvh.refit()" : "rz.Bvh.rebuild()";
}

uint32_t apic_stream_first_nonserializable_op(const uint8_t* stream, size_t length,
                                              uint32_t count) {
  size_t position = 0;
  for (uint32_t i = 0; i < count && length - position >= rzg::kOpHeaderSize; ++i) {
    const uint8_t* rec = stream + position;
    const auto type = load<uint32_t>(rec);
    const auto size = load<uint32_t>(rec + 4);
    if (type == APIC_OP_BVH_REFIT || type == APIC_OP_BVH_REBUILD ||
        type == APIC_OP_HASH_GRID_UPDATE) {
      return type;
    }
    if ((type == APIC_OP_IF || type == APIC_OP_WHILE) && size >= rzg::kConditionalFixedSize) {
      const uint32_t a_length = load<uint32_t>(rec + 24);
      const uint32_t b_length = load<uint32_t>(rec + 32);
      const uint8_t* branch_a = rec + rzg::kConditionalFixedSize;
      if (uint32_t found =
              apic_stream_first_nonserializable_op(branch_a, a_length, load<uint32_t>(rec + 28))) {
        return found;
      }
      if (uint32_t found = apic_stream_first_nonserializable_op(branch_a + a_length, b_length,
                                                                load<uint32_t>(rec + 36))) {
        return found;
      }
    }
    if (size < rzg::kOpHeaderSize) break;
    position += size;
  }
  return 0;
}

}  // namespace rz

extern "C" bool rz_apic_state_save(APICState* state, const char* path, int32_t target_arch) {
  if (state == nullptr || path == nullptr) {
    std::fprintf(stderr, "Ruzu APIC error: Null %s passed to rz_apic_state_save\n",
                 state == nullptr ? "state" : "path");
    return false;
  }
  if (target_arch < 0) {
    rz::set_error_string("Ruzu APIC error: Cannot save a graph with invalid target architecture %d",
                         target_arch);
    return false;
  }
  const bool cpu_graph = target_arch == 0;
  for (const APICModule& module : state->modules.records()) {
    if (const char* reason = rz::apic_validate_module(module, cpu_graph)) {
      rz::set_error_string("Ruzu APIC error: Cannot save invalid APIC module %s: %s",
                           module.name.c_str(), reason);
      return false;
    }
  }
  if (!rz::apic_validate_operation_stream(state->ops.data(), state->ops.size(), state->op_count, 0,
                                          rz::rzg::kVersion)) {
    rz::set_error_string("Ruzu APIC error: operation stream failed validation");
    return false;
  }
  const uint32_t local_op = rz::apic_stream_first_nonserializable_op(
      state->ops.data(), state->ops.size(), state->op_count);
  if (local_op == APIC_OP_HASH_GRID_UPDATE) {
    rz::set_error_string(
        "Ruzu APIC error: HashGrid serialization is not yet supported in APIC "
        "graphs");
    return false;
  }
  if (local_op != 0) {
    rz::set_error_string(
        "Ruzu APIC error: Cannot serialize a captured graph that records %s: the BVH handle is "
        "process-local and cannot be saved to a .rzg. Replay the captured graph in-process "
        "instead of saving it.",
        rz::apic_bvh_op_name(local_op));
    return false;
  }
  const std::vector<uint8_t> metadata = build_metadata(*state, target_arch);
  const std::vector<uint8_t> memory = build_memory(*state);
  const std::vector<uint8_t> operations = build_operations(*state);
  const std::vector<uint8_t>* sections[3] = {&metadata, &memory, &operations};
  const std::vector<uint8_t> header =
      build_header(cpu_graph ? rz::rzg::kDeviceCpu : rz::rzg::kDeviceGpu, target_arch, sections);
  return write_file(path, {&header, &metadata, &memory, &operations});
}
