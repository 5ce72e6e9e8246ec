// UsdShade: materials, shaders, inputs and their connections, material binding with purposes.
#pragma once

#include <string>
#include <vector>

#include "usd/prim.h"

namespace usd::shade {

// The material bound to a prim for a purpose ("" for all purposes, "physics", "preview", ...),
// searching the prim and its ancestors; an invalid prim when none.
Prim compute_bound_material(const Prim& prim, const std::string& purpose = "");
void bind(const Prim& prim, const Prim& material, const std::string& purpose = "");

std::string get_shader_id(const Prim& shader);  // info:id
// The shader's "inputs:*" attributes.
std::vector<Attribute> get_inputs(const Prim& shader);
Attribute get_input(const Prim& shader, const std::string& name);
// The prim and output name an input or output is connected to; invalid prim when unconnected.
struct ConnectedSource {
  Prim source;
  std::string output_name;
  bool is_valid() const { return source.is_valid(); }
};
ConnectedSource get_connected_source(const Attribute& input);
// The shader connected to the material's outputs:surface (or outputs:<context>:surface).
Prim compute_surface_source(const Prim& material, const std::string& render_context = "");

}  // namespace usd::shade
