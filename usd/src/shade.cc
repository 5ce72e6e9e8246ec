#include "usd/shade.h"

#include "usd/stage.h"

namespace usd::shade {

Prim compute_bound_material(const Prim& prim, const std::string& purpose) {
  std::vector<std::string> rels;
  if (!purpose.empty()) rels.push_back("material:binding:" + purpose);
  rels.push_back("material:binding");
  for (const std::string& name : rels) {
    Prim found;
    // The nearest binding wins unless an ancestor's is marked strongerThanDescendants.
    for (Prim p = prim; p.is_valid() && !p.is_pseudo_root(); p = p.get_parent()) {
      Relationship r = p.get_relationship(name);
      if (!r.is_valid()) continue;
      auto targets = r.get_targets();
      if (targets.empty()) continue;
      bool stronger = r.get_metadata("bindMaterialAs").get<std::string>() ==
                      std::string("strongerThanDescendants");
      if (!found.is_valid() || stronger)
        found = prim.get_stage()->get_prim_at_path(targets.front());
    }
    if (found.is_valid()) return found;
  }
  return Prim();
}

void bind(const Prim& prim, const Prim& material, const std::string& purpose) {
  prim.apply_api("MaterialBindingAPI");
  std::string name = purpose.empty() ? "material:binding" : "material:binding:" + purpose;
  prim.create_relationship(name, false).set_targets({material.get_path()});
}

std::string get_shader_id(const Prim& shader) {
  return shader.get_attribute("info:id").get().get<std::string>().value_or("");
}

std::vector<Attribute> get_inputs(const Prim& shader) {
  std::vector<Attribute> out;
  for (const Attribute& a : shader.get_attributes())
    if (a.get_name().rfind("inputs:", 0) == 0) out.push_back(a);
  return out;
}

Attribute get_input(const Prim& shader, const std::string& name) {
  return shader.get_attribute(name.rfind("inputs:", 0) == 0 ? name : "inputs:" + name);
}

ConnectedSource get_connected_source(const Attribute& input) {
  auto connections = input.get_connections();
  if (connections.empty()) return {};
  const Path& p = connections.front();
  std::string name = p.get_name();
  size_t colon = name.find(':');
  return ConnectedSource{input.get_stage()->get_prim_at_path(p.get_prim_path()),
                         colon == std::string::npos ? name : name.substr(colon + 1)};
}

Prim compute_surface_source(const Prim& material, const std::string& render_context) {
  std::vector<std::string> names;
  if (!render_context.empty()) names.push_back("outputs:" + render_context + ":surface");
  names.push_back("outputs:surface");
  for (const std::string& n : names) {
    ConnectedSource s = get_connected_source(material.get_attribute(n));
    if (s.is_valid()) return s.source;
  }
  return Prim();
}

}  // namespace usd::shade
