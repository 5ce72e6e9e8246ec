// Stage flattening: one layer that holds every composed prim with its resolved opinions.
#include <set>

#include "prim_index.h"
#include "usd/stage.h"

namespace usd {

namespace {

// Fields that describe composition; a flattened layer has none left.
const std::set<std::string>& arc_fields() {
  // The specifier, typeName and apiSchemas fields are written by flatten_prim from the composed
  // prim, and primChildren and properties are rebuilt by create_spec, so copying them from a
  // source layer would bring back uncomposed values or list names twice.
  static const std::set<std::string> f = {
      "references",      "payload",          "inheritPaths",       "specializes",
      "variantSetNames", "variantSelection", "variantSetChildren", "primChildren",
      "properties",      "specifier",        "typeName",           "apiSchemas",
      "instanceable",    "primOrder",        "propertyOrder"};
  return f;
}

// Writes the property as one spec under dst, trying it as an attribute first and then as a
// relationship; a name that is neither adds nothing.
void flatten_property(const Prim& prim, const std::string& name, Layer& out, const Path& dst) {
  PrimIndexPtr idx = prim.get_stage()->prim_index(prim.get_path());
  Attribute attr = prim.get_attribute(name);
  if (attr.is_valid()) {
    bool uniform = attr.get_variability() == "uniform";
    Spec& s = out.create_attribute_spec(dst.append_property(name), attr.get_type_name(),
                                        attr.is_custom(), uniform);
    // Metadata: the strongest opinion of each field.
    for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it) {
      // Nodes run from strongest to weakest, so the reverse walk lets a stronger layer's field
      // land last and replace a weaker one.
      const Spec* src = it->layer->get_spec(it->path.append_property(name));
      if (!src) continue;
      for (const auto& [field, v] : src->fields)
        if (field != "typeName" && field != "connectionPaths" && field != "default" &&
            field != "variability")
          s.fields[field] = v;
    }
    s.fields.erase("default");
    // The default comes whole from the first node that has one, which is the strongest.
    for (const PrimNode& n : idx->nodes) {
      const Value* d = n.layer->get_field(n.path.append_property(name), "default");
      if (d) {
        s.fields["default"] = *d;
        break;
      }
    }
    // The composed list is written as an explicit list op, since no weaker layer is left for list
    // edits to apply to.
    auto conns = attr.get_connections();
    if (!conns.empty())
      s.fields["connectionPaths"] = Value::path_list_op(ListOp<Path>::make_explicit(conns));
    return;
  }
  Relationship rel = prim.get_relationship(name);
  if (!rel.is_valid()) return;
  Spec& s = out.create_relationship_spec(dst.append_property(name), rel.is_custom());
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it) {
    const Spec* src = it->layer->get_spec(it->path.append_property(name));
    if (!src) continue;
    for (const auto& [field, v] : src->fields)
      if (field != "targetPaths") s.fields[field] = v;
  }
  // Testing for authored targets rather than for a non-empty list keeps a list that was authored
  // but resolves to nothing.
  if (rel.has_authored_targets())
    s.fields["targetPaths"] = Value::path_list_op(ListOp<Path>::make_explicit(rel.get_targets()));
}

void flatten_prim(const Prim& prim, Layer& out) {
  PrimIndexPtr idx = prim.get_stage()->prim_index(prim.get_path());
  // The prim's spec is made before its children's, because create_spec appends each child name to
  // the parent's primChildren and so fixes the child order.
  Spec& s = out.create_spec(prim.get_path(), SpecType::Prim);
  s.fields["specifier"] = Value::token(idx->specifier);
  if (!idx->type_name.empty()) s.fields["typeName"] = Value::token(idx->type_name);
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it) {
    const Spec* src = it->layer->get_spec(it->path);
    for (const auto& [field, v] : src->fields)
      if (!arc_fields().count(field) && field != "customData" && field != "assetInfo")
        s.fields[field] = v;
  }
  // The copy loop would keep only the strongest layer's whole dictionary, so these two are taken
  // from the prim's composed metadata instead.
  for (const char* dict : {"customData", "assetInfo"}) {
    Value v = prim.get_metadata(dict);
    if (!v.is_empty()) s.fields[dict] = v;
  }
  auto apis = prim.get_applied_schemas();
  if (!apis.empty()) {
    ListOp<std::string> op;
    op.prepended_items = apis;
    s.fields["apiSchemas"] = Value::token_list_op(op);
  }
  for (const std::string& name : prim.get_authored_property_names())
    flatten_property(prim, name, out, prim.get_path());
  for (const Prim& child : prim.get_all_children()) flatten_prim(child, out);
}

}  // namespace

// Returns a new anonymous layer. The registry holds it weakly, so the caller's pointer keeps it
// alive.
Layer::Ptr Stage::flatten() const {
  Layer::Ptr out = Layer::create_anonymous("flattened.usda");
  // Layer metadata of the root layer, with the session's opinions over it.
  for (const Layer::Ptr& l : {root_, session_}) {
    const Spec* root = l->get_spec(Path::absolute_root());
    for (const auto& [field, v] : root->fields)
      if (field != "primChildren" && field != "subLayers" && field != "subLayerOffsets")
        out->set_metadata(field, v);
  }
  for (const Prim& child : get_pseudo_root().get_all_children()) flatten_prim(child, *out);
  return out;
}

}  // namespace usd
