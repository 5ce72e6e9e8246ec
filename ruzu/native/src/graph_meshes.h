// Meshes of a loaded graph: rebuilt from their serialized data at load, destroyed with the graph.
#pragma once

struct APICGraph;

namespace rz {

// Creates one host mesh per mesh record and maps its capture-time identifier to the new one.
bool apic_create_meshes(APICGraph& graph);
void apic_destroy_meshes(APICGraph& graph);

}  // namespace rz
