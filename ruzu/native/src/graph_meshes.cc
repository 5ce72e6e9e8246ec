#include "graph_meshes.h"

#include <cstdio>

#include "apic_state.h"

namespace rz {

bool apic_create_meshes(APICGraph& graph) {
  if (graph.mesh_records.empty()) return true;
  std::fprintf(stderr, "Ruzu APIC error: failed to create mesh from serialized data\n");
  return false;
}

void apic_destroy_meshes(APICGraph& graph) { graph.meshes.clear(); }

}  // namespace rz
