/*
 * Checks the physics, geometry and shading helpers, and the stage they read from, against sample
 * files and short scenes written inline. A typical test opens a stage, fetches prims by path, and
 * compares typed attribute values or computed results such as transforms, bounds and material
 * bindings with numbers that can be worked out by hand. Tests that edit do so through the prims
 * and then read the composed result back, sometimes looking into a single layer to see where the
 * edit landed. Each test builds its own stages, so none depends on the order they run in.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "layer_testing.h"
#include "usd/errors.h"
#include "usd/geom.h"
#include "usd/physics.h"
#include "usd/shade.h"
#include "usd/stage.h"

namespace usd {
namespace {

using testing::testdata;

// The parsed layer becomes the root layer of the stage, so what the text authors can be told apart
// from what a test later puts in the session layer.
Stage::Ptr stage_from(const std::string& text) {
  auto layer = Layer::create_anonymous("schemas.usda");
  layer->import_from_string(text);
  return Stage::open(layer);
}

// Compares the length of the difference, not each component. The default tolerance suits results
// computed in double; scenes with rounded quaternions or rotations pass a wider one.
void expect_near(const gf::Vec3d& a, const gf::Vec3d& b, double eps = 1e-9) {
  EXPECT_LT((a - b).norm(), eps) << a.transpose() << " vs " << b.transpose();
}

TEST(Physics, JointSampleReadsBodiesLimitsAndDrives) {
  auto stage = Stage::open(testdata("physics/usdPhysicsJoints.usda"));
  Prim joint = stage->get_prim_at_path("/World/D6Joint");
  // Type names are accepted with the Usd prefix here and without it on the next line. A generic
  // joint must not pass for one of the more specific kinds.
  EXPECT_TRUE(joint.is_a("UsdPhysicsJoint"));
  EXPECT_FALSE(joint.is_a("PhysicsRevoluteJoint"));
  EXPECT_EQ(physics::get_joint_body0(joint), Path("/World/StaticBox"));
  EXPECT_EQ(physics::get_joint_body1(joint), Path("/World/DynamicBox"));
  // For an API applied per instance, the bare name is true once some instance is there, while a
  // name with a suffix asks for that instance alone: rotX is present and rotZ is not.
  EXPECT_TRUE(joint.has_api("PhysicsLimitAPI"));
  EXPECT_TRUE(joint.has_api("PhysicsLimitAPI:rotX"));
  EXPECT_FALSE(joint.has_api("PhysicsLimitAPI:rotZ"));
  EXPECT_EQ(joint.get_attribute("limit:rotX:physics:low").get<float>(), 1.0f);
  EXPECT_EQ(joint.get_attribute("drive:rotZ:physics:damping").get<float>(), 9999.0f);
  // Schema fallbacks for what the file leaves out.
  EXPECT_EQ(joint.get_attribute("drive:rotZ:physics:stiffness").get<float>(), 0.0f);
  EXPECT_EQ(joint.get_attribute("drive:rotZ:physics:type").get<std::string>(), "force");
  EXPECT_TRUE(std::isinf(*joint.get_attribute("limit:rotZ:physics:low").get<float>()) == false);
  // No limit is applied for rotZ, so its attribute does not exist at all. The rotZ drive above is
  // applied, which is why its unauthored stiffness can still answer with a fallback.
  EXPECT_FALSE(joint.get_attribute("limit:rotZ:physics:low").is_valid());
  EXPECT_EQ(joint.get_attribute("physics:jointEnabled").get<bool>(), true);
  EXPECT_EQ(joint.get_attribute("physics:localPos0").get<gf::Vec3f>(), gf::Vec3f(0, 60, 0));
  EXPECT_EQ(joint.get_attribute("physics:localRot1").get<gf::Quatf>()->w(), 1.0f);
  Prim box = stage->get_prim_at_path("/World/DynamicBox");
  EXPECT_TRUE(box.has_api("UsdPhysicsRigidBodyAPI"));
  EXPECT_TRUE(box.has_api("PhysicsCollisionAPI"));
  EXPECT_FALSE(stage->get_prim_at_path("/World/StaticBox").has_api("PhysicsRigidBodyAPI"));
  EXPECT_FALSE(box.get_attribute("physics:mass").is_valid());  // MassAPI is not applied
  EXPECT_EQ(physics::get_stage_kilograms_per_unit(*stage), 1.0);
  EXPECT_EQ(geom::get_stage_meters_per_unit(*stage), 0.01);
  EXPECT_EQ(geom::get_stage_up_axis(*stage), "Z");
  EXPECT_EQ(
      stage->get_prim_at_path("/World/physicsScene").get_attribute("gravity").get<gf::Vec3f>(),
      gf::Vec3f(0, 0, -1000));
}

TEST(Physics, MaterialsBoundForThePhysicsPurpose) {
  auto stage = Stage::open(testdata("physics/usdPhysicsSpheresWithMaterial.usda"));
  Prim material =
      physics::get_bound_physics_material(stage->get_prim_at_path("/World/BouncySphere"));
  // Stops the test here if no material was found, since the checks below read from it.
  ASSERT_TRUE(material.is_valid());
  EXPECT_EQ(material.get_path(), Path("/World/Looks/BouncyMaterial"));
  EXPECT_TRUE(material.has_api("PhysicsMaterialAPI"));
  EXPECT_EQ(material.get_attribute("physics:restitution").get<float>(), 0.8f);
  EXPECT_EQ(material.get_attribute("physics:staticFriction").get<float>(), 0.0f);
  // Finding no binding is an ordinary answer, given as an invalid prim that the caller must test.
  EXPECT_FALSE(shade::compute_bound_material(stage->get_prim_at_path("/World/Ground"), "physics")
                   .is_valid());
  Prim ground = stage->get_prim_at_path("/World/Ground");
  // One mesh answers to its own type and to its base types, with or without the Usd prefix.
  EXPECT_TRUE(ground.is_a("Mesh") && ground.is_a("UsdGeomGprim") && ground.is_a("Boundable"));
  EXPECT_EQ(ground.get_attribute("faceVertexIndices").get<std::vector<int>>(),
            (std::vector<int>{3, 2, 1, 0}));
  geom::Primvar st = geom::get_primvar(ground, "st");
  EXPECT_EQ(st.interpolation, "varying");
  EXPECT_EQ(st.attr.get<std::vector<gf::Vec2f>>()->size(), 4u);
  EXPECT_EQ(geom::get_primvar(ground, "displayColor").interpolation, "constant");
}

TEST(Physics, ApplyingAndRemovingApisAuthorsListEdits) {
  auto stage = stage_from(
      "#usda 1.0\ndef Mesh \"M\" (\n    prepend apiSchemas = [\"PhysicsCollisionAPI\"]\n)\n{\n}\n");
  Prim m = stage->get_prim_at_path("/M");
  {
    // Edits go to the session layer until this object leaves the inner scope. The checks after the
    // block then see the composed result, while the root layer keeps its own list.
    EditContext session(stage, stage->get_session_layer());
    // The API has to come before the set below: physics:approximation is defined by its schema,
    // and setting an undefined attribute is refused, as notDefined shows further down.
    m.apply_api("PhysicsMeshCollisionAPI");
    m.get_attribute("physics:approximation").set(Value::token("convexHull"));
    m.remove_api("PhysicsCollisionAPI");
  }
  EXPECT_TRUE(m.has_api("PhysicsMeshCollisionAPI"));
  EXPECT_FALSE(m.has_api("PhysicsCollisionAPI"));
  EXPECT_EQ(m.get_attribute("physics:approximation").get<std::string>(), "convexHull");
  EXPECT_EQ(m.get_attribute("physics:approximation").get_variability(), "uniform");
  // The root layer still prepends the collision API, so taking it away from the session needs an
  // entry in deleted_items; leaving it out of the session's own list would not hide it.
  const Value* api = stage->get_session_layer()->get_field(Path("/M"), "apiSchemas");
  EXPECT_EQ(api->string_list_op()->deleted_items, std::vector<std::string>{"PhysicsCollisionAPI"});
  EXPECT_FALSE(stage->get_root_layer()->has_field(Path("/M"), "physics:approximation"));
  // Two refusals with different errors: an attribute that no applied schema defines, and a double
  // offered to a token attribute.
  EXPECT_THROW(m.get_attribute("notDefined").set(Value(1.0)), EditRefused);
  EXPECT_THROW(m.get_attribute("physics:approximation").set(Value(1.0)), WrongType);
  // Namespaced attributes of other tools are plain attributes.
  m.create_attribute("physxCollision:contactOffset", "float").set(Value(0.02));
  // The declared type of the attribute wins over the type of the value handed in. Above, a double
  // given to a float attribute reads back as 0.02f, and below, plain text given to a token
  // attribute leaves its type as token.
  m.create_attribute("mjc:condim", "int").set(Value(3));
  m.create_attribute("rirura:group", "token").set(Value("arm"));
  EXPECT_EQ(m.get_attribute("physxCollision:contactOffset").get<float>(), 0.02f);
  EXPECT_EQ(m.get_attribute("mjc:condim").get<int>(), 3);
  EXPECT_EQ(m.get_attribute("rirura:group").get_type_name(), "token");
}

TEST(Geom, XformOpsComposeInOrderAndAcrossParents) {
  auto stage = stage_from(R"(#usda 1.0
def Xform "A"
{
    double3 xformOp:translate = (10, 0, 0)
    float xformOp:rotateZ = 90
    float3 xformOp:scale = (2, 2, 2)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateZ", "xformOp:scale"]
    def Xform "B"
    {
        quatf xformOp:orient = (0.70710677, 0.70710677, 0, 0)
        double3 xformOp:translate:pivot = (0, 1, 0)
        uniform token[] xformOpOrder = ["xformOp:translate:pivot", "xformOp:orient", "!invert!xformOp:translate:pivot"]
        def Cube "C"
        {
            double size = 1
        }
    }
    def Xform "Reset"
    {
        double3 xformOp:translate = (0, 0, 5)
        uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
    }
}
)");
  Prim a = stage->get_prim_at_path("/A");
  // The ops come back in xformOpOrder, so index 1 is the rotation, but a point meets the last op
  // first: (1, 0, 0) is scaled to (2, 0, 0), turned to (0, 2, 0) and moved to (10, 2, 0).
  auto ops = geom::get_ordered_xform_ops(a);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].get_op_type(), geom::XformOpType::RotateZ);
  // Scale first, then rotate, then translate.
  expect_near(geom::get_local_transformation(a).transform(gf::Vec3d(1, 0, 0)), gf::Vec3d(10, 2, 0),
              1e-6);
  // The inverted entry in B's order reuses the pivot attribute backwards, so a single authored
  // value moves the pivot to the origin before the turn and back after it.
  Prim b = stage->get_prim_at_path("/A/B");
  // Rotating about X through the pivot (0, 1, 0) keeps the pivot in place.
  expect_near(geom::get_local_transformation(b).transform(gf::Vec3d(0, 1, 0)), gf::Vec3d(0, 1, 0),
              1e-6);
  // For the origin of C, removing the pivot gives (0, -1, 0), the quarter turn about X (0, 0, -1),
  // and adding the pivot (0, 1, -1). A scales that to (0, 2, -2), turns it to (-2, 0, -2) and
  // moves it to (8, 0, -2). The cached and the direct computation must agree.
  gf::Matrix4d world = geom::compute_local_to_world_transform(stage->get_prim_at_path("/A/B/C"));
  geom::XformCache cache;
  EXPECT_LT((world.eigen() -
             cache.get_local_to_world_transform(stage->get_prim_at_path("/A/B/C")).eigen())
                .cwiseAbs()
                .maxCoeff(),
            1e-12);
  // Pivot rotation takes the origin to (0, 1, -1); A then scales, turns and moves it.
  expect_near(world.transform(gf::Vec3d(0, 0, 0)), gf::Vec3d(8, 0, -2), 1e-5);
  // The reset entry cuts the prim off from its parent's transform. With A still applied, the
  // translation would be (10, 0, 10) instead of (0, 0, 5).
  bool resets = false;
  geom::get_ordered_xform_ops(stage->get_prim_at_path("/A/Reset"), &resets);
  EXPECT_TRUE(resets);
  expect_near(geom::compute_local_to_world_transform(stage->get_prim_at_path("/A/Reset"))
                  .extract_translation(),
              gf::Vec3d(0, 0, 5));
}

TEST(Geom, AuthoredOpsWriteTheOpOrder) {
  auto stage = Stage::create_in_memory();
  Prim p = stage->define_prim("/P", "Xform");
  // Adding an op creates its attribute and also appends the name to xformOpOrder, so the order
  // needs no separate edit.
  geom::add_xform_op(p, geom::XformOpType::Translate).set(Value(gf::Vec3d(1, 2, 3)));
  // The precision picks the value type of the attribute, hence quatf below.
  geom::add_xform_op(p, geom::XformOpType::Orient, geom::Precision::Float)
      .set(Value(gf::Quatf(1, 0, 0, 0)));
  EXPECT_EQ(p.get_attribute("xformOpOrder").get<std::vector<std::string>>(),
            (std::vector<std::string>{"xformOp:translate", "xformOp:orient"}));
  EXPECT_EQ(p.get_attribute("xformOp:orient").get_type_name(), "quatf");
  // A second translate without a suffix would need the same attribute name, so it is refused and
  // not listed twice.
  EXPECT_THROW(geom::add_xform_op(p, geom::XformOpType::Translate), EditRefused);
  // The reset mark sits in the op order but is not an op: the count stays at two, and clearing the
  // mark leaves the authored ops in place.
  geom::set_reset_xform_stack(p, true);
  EXPECT_TRUE(geom::get_reset_xform_stack(p));
  EXPECT_EQ(geom::get_ordered_xform_ops(p).size(), 2u);
  geom::set_reset_xform_stack(p, false);
  EXPECT_FALSE(geom::get_reset_xform_stack(p));
  expect_near(geom::compute_local_to_world_transform(p).extract_translation(), gf::Vec3d(1, 2, 3));
}

TEST(Geom, StageDefaultsAndSchemaFallbacks) {
  auto stage =
      stage_from("#usda 1.0\ndef Cube \"C\" {\n}\ndef Sphere \"S\" {\n}\ndef Capsule \"K\" {\n}\n");
  EXPECT_EQ(geom::get_stage_up_axis(*stage), "Y");
  EXPECT_EQ(geom::get_stage_meters_per_unit(*stage), 0.01);
  // The value 0.01 alone cannot show whether a stage sets its units; callers that care need this
  // separate question.
  EXPECT_FALSE(geom::stage_has_authored_meters_per_unit(*stage));
  EXPECT_EQ(physics::get_stage_kilograms_per_unit(*stage), 1.0);
  Prim cube = stage->get_prim_at_path("/C");
  EXPECT_EQ(cube.get_attribute("size").get<double>(), 2.0);
  // A schema default is readable without counting as authored, so the two queries give opposite
  // answers for an untouched attribute.
  EXPECT_TRUE(cube.get_attribute("size").has_fallback_value());
  EXPECT_FALSE(cube.get_attribute("size").has_authored_value());
  EXPECT_EQ(cube.get_attribute("visibility").get<std::string>(), "inherited");
  EXPECT_EQ(cube.get_attribute("purpose").get<std::string>(), "default");
  EXPECT_EQ(stage->get_prim_at_path("/S").get_attribute("radius").get<double>(), 1.0);
  // Nothing is authored on the capsule, so its extent comes from the fallbacks: half the height of
  // 1 plus the radius of 0.5 gives 1.0 along Z, and the radius alone gives 0.5 across.
  gf::Range3d capsule = geom::compute_extent(stage->get_prim_at_path("/K"));
  expect_near(capsule.max(), gf::Vec3d(0.5, 0.5, 1.0));
}

TEST(Geom, VisibilityPurposeAndWorldBounds) {
  auto stage = Stage::open(testdata("composition/purpose.usda"));
  EXPECT_EQ(geom::compute_purpose(stage->get_prim_at_path("/World/CubeIsGuide")), "guide");
  EXPECT_EQ(geom::compute_purpose(stage->get_prim_at_path("/World")), "default");
  // The purposes passed in choose which prims count towards the bound. The guide cube is left out,
  // and what remains spans 2 to 4 in x.
  geom::BBoxCache render({"default", "render"});
  gf::Range3d r =
      render.compute_world_bound(stage->get_prim_at_path("/World")).compute_aligned_range();
  expect_near(r.min(), gf::Vec3d(2, -1, -1));
  expect_near(r.max(), gf::Vec3d(4, 1, 1));
  // Without arguments the render purpose is not included, and with nothing left to measure the
  // range is empty, which differs from a box of zero size at the origin.
  geom::BBoxCache defaults;
  EXPECT_TRUE(
      defaults.compute_world_bound(stage->get_prim_at_path("/World")).get_range().is_empty());

  auto authored = stage_from(R"(#usda 1.0
def Xform "Root"
{
    token visibility = "invisible"
    def Cube "Hidden"
    {
    }
}
def Xform "Shown"
{
    double3 xformOp:translate = (0, 0, 10)
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def Mesh "M"
    {
        point3f[] points = [(0, 0, 0), (1, 2, 3)]
        token purpose = "proxy"
    }
    def Sphere "S"
    {
        double radius = 0.5
    }
}
)");
  // Invisibility passes down: Hidden authors nothing itself, but its parent is invisible.
  EXPECT_EQ(geom::compute_visibility(authored->get_prim_at_path("/Root/Hidden")), "invisible");
  EXPECT_EQ(geom::compute_visibility(authored->get_prim_at_path("/Shown/S")), "inherited");
  EXPECT_EQ(geom::compute_purpose(authored->get_prim_at_path("/Shown/M")), "proxy");
  geom::BBoxCache cache;
  // The hidden cube and the proxy mesh must both drop out. That leaves the sphere of radius 0.5
  // centred at z = 10, so z runs from 9.5 to 10.5.
  gf::Range3d world =
      cache.compute_world_bound(authored->get_pseudo_root()).compute_aligned_range();
  expect_near(world.min(), gf::Vec3d(-0.5, -0.5, 9.5));
  expect_near(world.max(), gf::Vec3d(0.5, 0.5, 10.5));
  // The edit is made on the parent, and the sphere's computed visibility must follow although
  // nothing is authored on it.
  geom::make_invisible(authored->get_prim_at_path("/Shown"));
  EXPECT_EQ(geom::compute_visibility(authored->get_prim_at_path("/Shown/S")), "invisible");
}

TEST(Geom, PointInstancerTransforms) {
  auto stage = stage_from(R"(#usda 1.0
def PointInstancer "PI"
{
    int[] protoIndices = [0, 0]
    point3f[] positions = [(1, 0, 0), (0, 2, 0)]
    quath[] orientations = [(1, 0, 0, 0), (0.70710677, 0, 0, 0.70710677)]
    float3[] scales = [(1, 1, 1), (2, 2, 2)]
    rel prototypes = </PI/Proto>
    def Cube "Proto" {
    }
}
)");
  // Each instance is scaled, then turned, then moved. For the second one, (1, 0, 0) becomes (2, 0,
  // 0), a quarter turn about Z gives (0, 2, 0), and its position brings it to (0, 4, 0). The
  // orientations are half precision, so that check allows 2e-3.
  auto xf = geom::compute_instance_transforms(stage->get_prim_at_path("/PI"));
  ASSERT_EQ(xf.size(), 2u);
  expect_near(xf[0].extract_translation(), gf::Vec3d(1, 0, 0));
  expect_near(xf[1].transform(gf::Vec3d(1, 0, 0)), gf::Vec3d(0, 4, 0), 2e-3);
  EXPECT_EQ(stage->get_prim_at_path("/PI").get_relationship("prototypes").get_targets(),
            std::vector<Path>{Path("/PI/Proto")});
}

TEST(Shade, PreviewSurfaceInputsAndTextureConnections) {
  auto stage = Stage::open(testdata("usdz/clean.usdz"));
  Prim mesh = stage->get_prim_at_path("/World/geom/mesh");
  Prim material = shade::compute_bound_material(mesh);
  ASSERT_TRUE(material.is_valid());
  EXPECT_EQ(material.get_path(), Path("/World/material"));
  Prim surface = stage->get_prim_at_path("/World/material/nodeGraph/PreviewShader");
  EXPECT_EQ(shade::get_shader_id(surface), "UsdPreviewSurface");
  // One call follows one connection. The first ends at the node graph, which passes the value on
  // under the name nodeGraphIn1, so a second call from there is needed to reach the texture.
  shade::ConnectedSource src =
      shade::get_connected_source(shade::get_input(surface, "diffuseColor"));
  ASSERT_TRUE(src.is_valid());
  EXPECT_EQ(src.source.get_path(), Path("/World/material/nodeGraph"));
  EXPECT_EQ(src.output_name, "nodeGraphIn1");
  shade::ConnectedSource tex =
      shade::get_connected_source(shade::get_input(src.source, "nodeGraphIn1"));
  EXPECT_EQ(shade::get_shader_id(tex.source), "UsdUVTexture");
  EXPECT_EQ(tex.output_name, "rgb");
  auto inputs = shade::get_inputs(tex.source);
  ASSERT_EQ(inputs.size(), 1u);
  // The asset path is compared as authored, relative to the package and not resolved to a location
  // on disk.
  EXPECT_EQ(inputs[0].get_asset_path()->path, "0/mat_png.png");
}

TEST(Shade, BindingsPreferTheNearestUnlessAnAncestorIsStronger) {
  auto stage = stage_from(R"(#usda 1.0
def Xform "Root" (
    prepend apiSchemas = ["MaterialBindingAPI"]
)
{
    rel material:binding = </Mats/Outer> (
        bindMaterialAs = "strongerThanDescendants"
    )
    rel material:binding:preview = </Mats/Preview>
    def Mesh "M" (
        prepend apiSchemas = ["MaterialBindingAPI"]
    )
    {
        rel material:binding = </Mats/Inner>
    }
}
def Xform "Other"
{
    def Mesh "N"
    {
        rel material:binding = </Mats/Inner>
    }
}
def Scope "Mats"
{
    def Material "Outer" {
    }
    def Material "Inner" {
    }
    def Material "Preview" {
    }
}
)");
  // M has a nearer binding to Inner, but Root marks its own as stronger than descendants, so Outer
  // wins.
  EXPECT_EQ(shade::compute_bound_material(stage->get_prim_at_path("/Root/M")).get_name(), "Outer");
  // A binding made for the requested purpose beats a general one, even when the general one sits
  // on the prim itself and the other on its parent.
  EXPECT_EQ(shade::compute_bound_material(stage->get_prim_at_path("/Root/M"), "preview").get_name(),
            "Preview");
  // N does not apply the binding API, yet its relationship still counts.
  EXPECT_EQ(shade::compute_bound_material(stage->get_prim_at_path("/Other/N")).get_name(), "Inner");
  // Binding the parent for physics reaches N, whose own general binding does not stand in the way
  // of the more specific purpose.
  shade::bind(stage->get_prim_at_path("/Other"), stage->get_prim_at_path("/Mats/Outer"), "physics");
  EXPECT_EQ(
      shade::compute_bound_material(stage->get_prim_at_path("/Other/N"), "physics").get_name(),
      "Outer");
}

TEST(Geom, CurvesAreGprimsWithTheirFallbacks) {
  auto stage = stage_from(
      "#usda 1.0\ndef BasisCurves \"Hair\" {\n    int[] curveVertexCounts = [4]\n}\n"
      "def NurbsCurves \"Wire\" {\n}\n");
  Prim hair = stage->get_prim_at_path("/Hair"), wire = stage->get_prim_at_path("/Wire");
  for (const Prim& p : {hair, wire})
    for (const char* base : {"Curves", "PointBased", "Gprim", "UsdGeomGprim", "Boundable"})
      EXPECT_TRUE(p.is_a(base)) << p.get_path().str() << " " << base;
  // The two curve types share base types but are siblings, so neither may pass for the other.
  EXPECT_FALSE(wire.is_a("BasisCurves"));
  // The first get returns an untyped value and the second reads it as text.
  EXPECT_EQ(hair.get_attribute("type").get().get<std::string>(), "cubic");
  EXPECT_EQ(hair.get_attribute("basis").get().get<std::string>(), "bezier");
  EXPECT_EQ(hair.get_attribute("wrap").get().get<std::string>(), "nonperiodic");
  // Validity says that the schema declares the attribute, not that it holds a value; the scene
  // authors neither of these.
  EXPECT_TRUE(wire.get_attribute("knots").is_valid());
  EXPECT_TRUE(wire.get_attribute("points").is_valid());
}

TEST(Stage, MetadataCustomDataAndEditing) {
  auto stage = Stage::create_in_memory();
  // Defining a deep path also defines its missing ancestors, as the check on /Room shows.
  Prim p = stage->define_prim("/Room/Furniture/Chair", "Xform");
  EXPECT_TRUE(stage->get_prim_at_path("/Room").is_defined());
  p.set_custom_data_by_key("room_scan_object_id", Value("chair-1"));
  p.set_custom_data_by_key("yarvel:state:quarantined", Value(true));
  EXPECT_EQ(p.get_custom_data_by_key("room_scan_object_id").get<std::string>(), "chair-1");
  EXPECT_EQ(p.get_custom_data_by_key("yarvel:state:quarantined").get<bool>(), true);
  EXPECT_TRUE(p.get_custom_data_by_key("missing").is_empty());
  p.set_active(false);
  EXPECT_FALSE(p.is_active());
  std::vector<std::string> visited;
  // Traversal leaves out inactive prims, so Chair is missing while its parents remain.
  for (const Prim& q : stage->traverse()) visited.push_back(q.get_path().str());
  EXPECT_EQ(visited, (std::vector<std::string>{"/Room", "/Room/Furniture"}));
  stage->set_default_prim(stage->get_prim_at_path("/Room"));
  EXPECT_EQ(stage->get_default_prim().get_path(), Path("/Room"));
  // An edit target has to be a layer the stage uses; a layer created on the side is refused, as is
  // a path that does not start at the root.
  EXPECT_THROW(stage->set_edit_target(Layer::create_anonymous("stray")), EditRefused);
  EXPECT_THROW(stage->define_prim("relative/path"), EditRefused);
  auto text = stage->get_root_layer()->export_to_string();
  EXPECT_NE(text.find("string room_scan_object_id = \"chair-1\""), std::string::npos) << text;
}

}  // namespace
}  // namespace usd
