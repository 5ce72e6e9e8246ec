#include "usd/schema_registry.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace usd {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kInstance = "__INSTANCE_NAME__";

Value tok(const char* t) { return Value::token(t); }
Value empty_array(const char* type) {
  TypedData d;
  d.type = find_value_type(type);
  d.is_array = true;
  if (d.type->scalar == Scalar::Token || d.type->scalar == Scalar::String)
    d.data = std::vector<std::string>{};
  else if (d.type->scalar == Scalar::Float || d.type->scalar == Scalar::Half)
    d.data = std::vector<float>{};
  else if (d.type->scalar == Scalar::Double)
    d.data = std::vector<double>{};
  else
    d.data = std::vector<int64_t>{};
  return Value::typed(std::move(d));
}
Value as(const Value& v, const char* type) { return *v.cast_to(find_value_type(type), false); }

SchemaProperty attr(std::string name, std::string type, Value fallback = Value(),
                    bool uniform = false) {
  return SchemaProperty{std::move(name), std::move(type), std::move(fallback), uniform};
}
SchemaProperty rel(std::string name) { return SchemaProperty{std::move(name), "", Value(), false}; }

std::vector<SchemaInfo> make_schemas() {
  using V3 = gf::Vec3f;
  Value zero3 = Value(V3(0, 0, 0));
  Value identity_quat = Value(gf::Quatf(1, 0, 0, 0));
  std::vector<SchemaInfo> s = {
      {"Typed", "", false, false, {}},
      {"Imageable",
       "Typed",
       false,
       false,
       {attr("visibility", "token", tok("inherited")),
        attr("purpose", "token", tok("default"), true), rel("proxyPrim")}},
      {"Xformable", "Imageable", false, false, {attr("xformOpOrder", "token[]", Value(), true)}},
      {"Scope", "Imageable", false, false, {}},
      {"Xform", "Xformable", false, false, {}},
      {"Boundable", "Xformable", false, false, {attr("extent", "float3[]")}},
      {"Gprim",
       "Boundable",
       false,
       false,
       {attr("primvars:displayColor", "color3f[]"), attr("primvars:displayOpacity", "float[]"),
        attr("doubleSided", "bool", Value(false), true),
        attr("orientation", "token", tok("rightHanded"), true)}},
      {"PointBased",
       "Gprim",
       false,
       false,
       {attr("points", "point3f[]"), attr("normals", "normal3f[]"),
        attr("velocities", "vector3f[]")}},
      {"Mesh",
       "PointBased",
       false,
       false,
       {attr("faceVertexCounts", "int[]"), attr("faceVertexIndices", "int[]"),
        attr("subdivisionScheme", "token", tok("catmullClark"), true),
        attr("holeIndices", "int[]", empty_array("int")),
        attr("cornerIndices", "int[]", empty_array("int")),
        attr("creaseIndices", "int[]", empty_array("int"))}},
      {"Points", "PointBased", false, false, {attr("widths", "float[]"), attr("ids", "int64[]")}},
      {"Curves",
       "PointBased",
       false,
       false,
       {attr("curveVertexCounts", "int[]"), attr("widths", "float[]")}},
      {"BasisCurves",
       "Curves",
       false,
       false,
       {attr("type", "token", tok("cubic"), true), attr("basis", "token", tok("bezier"), true),
        attr("wrap", "token", tok("nonperiodic"), true)}},
      {"NurbsCurves",
       "Curves",
       false,
       false,
       {attr("order", "int[]", empty_array("int")), attr("knots", "double[]"),
        attr("ranges", "double2[]"), attr("pointWeights", "double[]")}},
      {"Cube", "Gprim", false, false, {attr("size", "double", Value(2.0))}},
      {"Sphere", "Gprim", false, false, {attr("radius", "double", Value(1.0))}},
      {"Cylinder",
       "Gprim",
       false,
       false,
       {attr("height", "double", Value(2.0)), attr("radius", "double", Value(1.0)),
        attr("axis", "token", tok("Z"), true)}},
      {"Capsule",
       "Gprim",
       false,
       false,
       {attr("height", "double", Value(1.0)), attr("radius", "double", Value(0.5)),
        attr("axis", "token", tok("Z"), true)}},
      {"Cone",
       "Gprim",
       false,
       false,
       {attr("height", "double", Value(2.0)), attr("radius", "double", Value(1.0)),
        attr("axis", "token", tok("Z"), true)}},
      {"Plane",
       "Gprim",
       false,
       false,
       {attr("width", "double", Value(2.0)), attr("length", "double", Value(2.0)),
        attr("axis", "token", tok("Z"), true), attr("doubleSided", "bool", Value(true), true)}},
      {"PointInstancer",
       "Boundable",
       false,
       false,
       {attr("protoIndices", "int[]"), attr("ids", "int64[]"), attr("positions", "point3f[]"),
        attr("orientations", "quath[]"), attr("scales", "float3[]"),
        attr("velocities", "vector3f[]"), attr("angularVelocities", "vector3f[]"),
        attr("invisibleIds", "int64[]", empty_array("int64")), rel("prototypes")}},
      {"Camera",
       "Xformable",
       false,
       false,
       {attr("projection", "token", tok("perspective")), attr("focalLength", "float", Value(50.0f)),
        attr("horizontalAperture", "float", Value(20.955f)),
        attr("verticalAperture", "float", Value(15.2908f)),
        attr("horizontalApertureOffset", "float", Value(0.0f)),
        attr("verticalApertureOffset", "float", Value(0.0f)),
        attr("clippingRange", "float2", Value(gf::Vec2f(1, 1000000))),
        attr("focusDistance", "float", Value(0.0f)), attr("fStop", "float", Value(0.0f))}},
      {"GeomSubset",
       "Typed",
       false,
       false,
       {attr("elementType", "token", tok("face"), true),
        attr("indices", "int[]", empty_array("int")), attr("familyName", "token", tok(""), true)}},
      {"BoundableLightBase",
       "Boundable",
       false,
       false,
       {attr("inputs:intensity", "float", Value(1.0f)),
        attr("inputs:exposure", "float", Value(0.0f)),
        attr("inputs:color", "color3f", as(Value(V3(1, 1, 1)), "color3f"))}},
      {"NonboundableLightBase",
       "Xformable",
       false,
       false,
       {attr("inputs:intensity", "float", Value(1.0f)),
        attr("inputs:exposure", "float", Value(0.0f)),
        attr("inputs:color", "color3f", as(Value(V3(1, 1, 1)), "color3f"))}},
      {"SphereLight",
       "BoundableLightBase",
       false,
       false,
       {attr("inputs:radius", "float", Value(0.5f))}},
      {"DiskLight",
       "BoundableLightBase",
       false,
       false,
       {attr("inputs:radius", "float", Value(0.5f))}},
      {"RectLight",
       "BoundableLightBase",
       false,
       false,
       {attr("inputs:width", "float", Value(1.0f)), attr("inputs:height", "float", Value(1.0f))}},
      {"CylinderLight",
       "BoundableLightBase",
       false,
       false,
       {attr("inputs:length", "float", Value(1.0f)), attr("inputs:radius", "float", Value(0.5f))}},
      {"DistantLight",
       "NonboundableLightBase",
       false,
       false,
       {attr("inputs:angle", "float", Value(0.53f))}},
      {"DomeLight", "NonboundableLightBase", false, false, {attr("inputs:texture:file", "asset")}},
      {"NodeGraph", "Typed", false, false, {}},
      {"Material",
       "NodeGraph",
       false,
       false,
       {attr("outputs:surface", "token"), attr("outputs:displacement", "token"),
        attr("outputs:volume", "token")}},
      {"Shader",
       "Typed",
       false,
       false,
       {attr("info:id", "token", Value(), true),
        attr("info:implementationSource", "token", tok("id"), true)}},
      {"PhysicsScene",
       "Typed",
       false,
       false,
       {attr("physics:gravityDirection", "vector3f", as(zero3, "vector3f")),
        attr("physics:gravityMagnitude", "float", Value(-kInf))}},
      {"PhysicsJoint",
       "Imageable",
       false,
       false,
       {rel("physics:body0"), rel("physics:body1"),
        attr("physics:localPos0", "point3f", as(zero3, "point3f")),
        attr("physics:localRot0", "quatf", identity_quat),
        attr("physics:localPos1", "point3f", as(zero3, "point3f")),
        attr("physics:localRot1", "quatf", identity_quat),
        attr("physics:jointEnabled", "bool", Value(true)),
        attr("physics:collisionEnabled", "bool", Value(false)),
        attr("physics:excludeFromArticulation", "bool", Value(false), true),
        attr("physics:breakForce", "float", Value(kInf)),
        attr("physics:breakTorque", "float", Value(kInf))}},
      {"PhysicsFixedJoint", "PhysicsJoint", false, false, {}},
      {"PhysicsRevoluteJoint",
       "PhysicsJoint",
       false,
       false,
       {attr("physics:axis", "token", tok("X"), true),
        attr("physics:lowerLimit", "float", Value(-kInf)),
        attr("physics:upperLimit", "float", Value(kInf))}},
      {"PhysicsPrismaticJoint",
       "PhysicsJoint",
       false,
       false,
       {attr("physics:axis", "token", tok("X"), true),
        attr("physics:lowerLimit", "float", Value(-kInf)),
        attr("physics:upperLimit", "float", Value(kInf))}},
      {"PhysicsSphericalJoint",
       "PhysicsJoint",
       false,
       false,
       {attr("physics:axis", "token", tok("X"), true),
        attr("physics:coneAngle0Limit", "float", Value(-1.0f)),
        attr("physics:coneAngle1Limit", "float", Value(-1.0f))}},
      {"PhysicsDistanceJoint",
       "PhysicsJoint",
       false,
       false,
       {attr("physics:minDistance", "float", Value(-1.0f)),
        attr("physics:maxDistance", "float", Value(-1.0f))}},
      {"PhysicsCollisionGroup",
       "Typed",
       false,
       false,
       {rel("physics:filteredGroups"), attr("physics:mergeGroup", "string"),
        attr("physics:invertFilteredGroups", "bool")}},
      {"PhysicsRigidBodyAPI",
       "",
       true,
       false,
       {attr("physics:rigidBodyEnabled", "bool", Value(true)),
        attr("physics:kinematicEnabled", "bool", Value(false)),
        attr("physics:startsAsleep", "bool", Value(false), true),
        attr("physics:velocity", "vector3f", as(zero3, "vector3f")),
        attr("physics:angularVelocity", "vector3f", as(zero3, "vector3f")),
        rel("physics:simulationOwner")}},
      {"PhysicsMassAPI",
       "",
       true,
       false,
       {attr("physics:mass", "float", Value(0.0f)), attr("physics:density", "float", Value(0.0f)),
        attr("physics:centerOfMass", "point3f", as(Value(V3(-kInf, -kInf, -kInf)), "point3f")),
        attr("physics:diagonalInertia", "float3", zero3),
        attr("physics:principalAxes", "quatf", Value(gf::Quatf(0, 0, 0, 0)))}},
      {"PhysicsCollisionAPI",
       "",
       true,
       false,
       {attr("physics:collisionEnabled", "bool", Value(true)), rel("physics:simulationOwner")}},
      {"PhysicsMeshCollisionAPI",
       "",
       true,
       false,
       {attr("physics:approximation", "token", tok("none"), true)}},
      {"PhysicsArticulationRootAPI", "", true, false, {}},
      {"PhysicsMaterialAPI",
       "",
       true,
       false,
       {attr("physics:dynamicFriction", "float", Value(0.0f)),
        attr("physics:staticFriction", "float", Value(0.0f)),
        attr("physics:restitution", "float", Value(0.0f)),
        attr("physics:density", "float", Value(0.0f))}},
      {"PhysicsFilteredPairsAPI", "", true, false, {rel("physics:filteredPairs")}},
      {"PhysicsLimitAPI",
       "",
       true,
       true,
       {attr("limit:" + kInstance + ":physics:low", "float", Value(-kInf)),
        attr("limit:" + kInstance + ":physics:high", "float", Value(kInf))}},
      {"PhysicsDriveAPI",
       "",
       true,
       true,
       {attr("drive:" + kInstance + ":physics:type", "token", tok("force"), true),
        attr("drive:" + kInstance + ":physics:maxForce", "float", Value(kInf)),
        attr("drive:" + kInstance + ":physics:targetPosition", "float", Value(0.0f)),
        attr("drive:" + kInstance + ":physics:targetVelocity", "float", Value(0.0f)),
        attr("drive:" + kInstance + ":physics:damping", "float", Value(0.0f)),
        attr("drive:" + kInstance + ":physics:stiffness", "float", Value(0.0f))}},
      {"MaterialBindingAPI", "", true, false, {rel("material:binding")}},
      {"GeomModelAPI", "", true, false, {}},
      {"MotionAPI", "", true, false, {}},
      {"PrimvarsAPI", "", true, false, {}},
      {"CollectionAPI", "", true, true, {}},
  };
  return s;
}

const std::vector<SchemaInfo>& schemas() {
  static const std::vector<SchemaInfo> s = make_schemas();
  return s;
}

}  // namespace

std::string schema_type_name(const std::string& name) {
  for (const char* module : {"UsdGeom", "UsdShade", "UsdLux", "Usd"})
    if (name.rfind(module, 0) == 0 && name.size() > std::string(module).size() &&
        name.rfind("UsdPhysics", 0) != 0) {
      std::string rest = name.substr(std::string(module).size());
      if (find_schema(rest)) return rest;
    }
  if (name.rfind("UsdPhysics", 0) == 0) return name.substr(3);
  return name;
}

const SchemaInfo* find_schema(const std::string& name) {
  static const auto index = [] {
    std::unordered_map<std::string, const SchemaInfo*> m;
    for (const SchemaInfo& s : schemas()) m[s.name] = &s;
    return m;
  }();
  auto it = index.find(name);
  if (it != index.end()) return it->second;
  if (name.rfind("Usd", 0) == 0) {
    std::string short_name = schema_type_name(name);
    if (short_name != name) return find_schema(short_name);
  }
  return nullptr;
}

bool schema_is_a(const std::string& type_name, const std::string& schema) {
  std::string want = schema_type_name(schema);
  for (const SchemaInfo* s = find_schema(type_name); s;
       s = s->base.empty() ? nullptr : find_schema(s->base))
    if (s->name == want) return true;
  return !type_name.empty() && type_name == want;
}

namespace {

// Matches a multiple-apply property pattern against a name for one instance.
bool instance_match(const std::string& pattern, const std::string& instance,
                    const std::string& name) {
  size_t at = pattern.find(kInstance);
  if (at == std::string::npos) return pattern == name;
  std::string expanded = pattern.substr(0, at) + instance + pattern.substr(at + kInstance.size());
  return expanded == name;
}

template <class F>
void for_each_schema(const std::string& type_name, const std::vector<std::string>& apis, F&& f) {
  for (const SchemaInfo* s = find_schema(type_name); s;
       s = s->base.empty() ? nullptr : find_schema(s->base))
    f(*s, "");
  for (const std::string& api : apis) {
    size_t colon = api.find(':');
    const SchemaInfo* s = find_schema(api.substr(0, colon));
    if (s) f(*s, colon == std::string::npos ? "" : api.substr(colon + 1));
  }
}

}  // namespace

const SchemaProperty* find_schema_property(const std::string& type_name,
                                           const std::vector<std::string>& api_schemas,
                                           const std::string& name) {
  const SchemaProperty* found = nullptr;
  for_each_schema(type_name, api_schemas, [&](const SchemaInfo& s, const std::string& instance) {
    if (found) return;
    for (const SchemaProperty& p : s.properties)
      if (instance_match(p.name, instance, name)) {
        found = &p;
        return;
      }
  });
  return found;
}

std::vector<std::string> schema_property_names(const std::string& type_name,
                                               const std::vector<std::string>& api_schemas) {
  std::vector<std::string> out;
  for_each_schema(type_name, api_schemas, [&](const SchemaInfo& s, const std::string& instance) {
    for (const SchemaProperty& p : s.properties) {
      std::string n = p.name;
      size_t at = n.find(kInstance);
      if (at != std::string::npos) {
        if (instance.empty()) continue;
        n = n.substr(0, at) + instance + n.substr(at + kInstance.size());
      }
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  });
  return out;
}

}  // namespace usd
