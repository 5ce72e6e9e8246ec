// Schemas as tables: typed schemas with their bases, API schemas, and the attributes and
// relationships each defines with their fallback values.
#pragma once

#include <string>
#include <vector>

#include "usd/value.h"

namespace usd {

struct SchemaProperty {
  std::string name;       // "physics:mass"; multiple-apply names hold "__INSTANCE_NAME__"
  std::string type_name;  // "" for relationships
  Value fallback;
  bool uniform = false;
};

struct SchemaInfo {
  std::string name;  // the type or API name as authored: "Mesh", "PhysicsRigidBodyAPI"
  std::string base;  // typed schemas only
  bool is_api = false;
  bool multiple_apply = false;
  std::vector<SchemaProperty> properties;
};

// Accepts authored names ("Mesh") and class names ("UsdGeomMesh").
const SchemaInfo* find_schema(const std::string& name);
std::string schema_type_name(const std::string& name);
// Whether a prim of `type_name` is a `schema` (the type or one of its bases).
bool schema_is_a(const std::string& type_name, const std::string& schema);
// The property a prim's type and applied schemas define under this name, or null.
const SchemaProperty* find_schema_property(const std::string& type_name,
                                           const std::vector<std::string>& api_schemas,
                                           const std::string& name);
std::vector<std::string> schema_property_names(const std::string& type_name,
                                               const std::vector<std::string>& api_schemas);

}  // namespace usd
