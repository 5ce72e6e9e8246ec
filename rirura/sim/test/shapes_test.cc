/*
 * Checks how a builder records shapes and which shape pairs it keeps from colliding. The first
 * half adds shapes and reads back the parallel per-shape lists, including defaults, sites, body
 * mass and the refusal of bad input before anything is recorded. The second half follows filter
 * pairs from the store, which holds single pairs and shared blocks with an offset, to the sorted
 * packed codes. Reading the pairs as a list switches the builder from the compact store to a plain
 * list, so the order of calls matters there.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"

namespace rirura {
namespace {

int add_bare_body(ModelBuilder& b) { return b.add_link(); }

// The flag decides whether shapes of the two joined bodies are filtered against each other;
// passing it explicitly keeps the cases free of the default for the joint type.
void add_bare_joint(ModelBuilder& b, int parent, int child, bool filter_parent) {
  ModelBuilder::JointOptions o;
  o.collision_filter_parent = filter_parent;
  b.add_joint(JointType::FIXED, parent, child, o);
}

// Every per-shape list has one entry per shape.
void expect_consistent(const ModelBuilder& b) {
  const size_t n = size_t(b.shape_count());
// Expanded once per builder list, and the frequency test skips lists that are not per shape. A
// per-shape list added to RIRURA_BUILDER_LISTS is therefore checked without a change here.
#define RIRURA_CHECK_LENGTH(T, name, frequency)                     \
  if (AttributeFrequency::frequency == AttributeFrequency::SHAPE) { \
    EXPECT_EQ(b.name.size(), n) << #name;                           \
  }
  RIRURA_BUILDER_LISTS(RIRURA_CHECK_LENGTH)
#undef RIRURA_CHECK_LENGTH
}

// The config is taken by value and moved, so one config can serve several cases unchanged.
ShapeOptions with_cfg(ShapeConfig cfg) {
  ShapeOptions o;
  o.cfg = std::move(cfg);
  return o;
}

TEST(Shapes, RefusedShapesCarryTheirMessageAndLeaveTheBuilderUnchanged) {
  ShapeConfig sdf_on_mesh;
  sdf_on_mesh.sdf_max_resolution = 64;
  ShapeConfig narrow_band;
  // Just the narrow band is set, with no resolution, and a mesh-backed shape must still refuse it.
  narrow_band.sdf_narrow_band_range = {-0.2, 0.1};
  ShapeConfig hydro;
  // The same config gives two messages: a mesh must bring its own SDF, while a box needs a
  // resolution or voxel size in the config.
  hydro.is_hydroelastic = true;
  ShapeConfig bad_site;
  bad_site.mark_as_site();
  // Written after mark_as_site(), so 0.5 is the density the check sees.
  bad_site.density = 0.5;
  ShapeConfig bad_density;
  bad_density.density = -1.0;
  ShapeOptions bad_opacity;
  bad_opacity.opacity = 1.5;

  const std::vector<std::pair<std::function<void(ModelBuilder&)>, std::string>> cases = {
      {[&](ModelBuilder& b) { b.add_shape(-1, GeoType::MESH, with_cfg(sdf_on_mesh)); },
       "Mesh-backed shapes do not use cfg.sdf_* for SDF generation. Build and attach an SDF on "
       "the mesh via mesh.build_sdf()."},
      {[&](ModelBuilder& b) { b.add_shape(-1, GeoType::CONVEX_MESH, with_cfg(narrow_band)); },
       "Mesh-backed shapes do not use cfg.sdf_* for SDF generation. Build and attach an SDF on "
       "the mesh via mesh.build_sdf()."},
      {[&](ModelBuilder& b) { b.add_shape(-1, GeoType::MESH, with_cfg(hydro)); },
       "Hydroelastic mesh-backed shapes require mesh.sdf. Call mesh.build_sdf() before adding a "
       "mesh-backed hydroelastic shape."},
      {[&](ModelBuilder& b) { b.add_shape_box(-1, 0.5f, 0.5f, 0.5f, with_cfg(hydro)); },
       "Hydroelastic shapes require an SDF. Set either sdf_max_resolution or "
       "sdf_target_voxel_size."},
      {[&](ModelBuilder& b) { b.add_shape_cylinder(-1, 0.5f, 1.0f, 0.25f); },
       "Cylinder barrel radius must be zero or at least the half-height; got scale=(0.5, 1.0, "
       "0.25)."},
      {[&](ModelBuilder& b) { b.add_shape_cone(-1, 0.5f, -1.0f); },
       "Cone shape requires non-negative height scale (scale[1]); got (0.5, -1.0, 0.0). A "
       "negative height would swap the apex and base."},
      {[&](ModelBuilder& b) { b.add_shape(-1, GeoType::HFIELD, {}, rz::vec3f(1.0f, 1.0f, -1.0f)); },
       "Heightfield shape requires non-negative scale; got (1.0, 1.0, -1.0). Mirroring of "
       "heightfields is not yet supported."},
      {[&](ModelBuilder& b) { b.add_shape_sphere(-1, 0.1f, with_cfg(bad_site)); },
       "Site shape 'shape_1' must have zero density. Sites do not contribute to body mass. Got "
       "density=0.5"},
      {[&](ModelBuilder& b) { b.add_shape_sphere(-1, 0.1f, with_cfg(bad_density)); },
       "density must be finite and >= 0 (got -1.0)."},
      {[&](ModelBuilder& b) { b.add_shape_box(-1, 0.5f, 0.5f, 0.5f, bad_opacity); },
       "Shape opacity must be a finite value in [0, 1], got 1.5."},
      {[&](ModelBuilder& b) { b.add_shape_box(7); }, "Shape body 7 does not exist."},
      {[&](ModelBuilder& b) { b.add_shape_plane(std::nullopt); },
       "Either xform or plane must be provided"},
      {[&](ModelBuilder& b) { b.add_shape_heightfield(nullptr); },
       "add_shape_heightfield() requires a Heightfield instance."},
  };
  for (const auto& [call, message] : cases) {
    // A new builder with one box means a refused shape would have been number 1, which is why the
    // site message names 'shape_1'.
    ModelBuilder b;
    b.add_shape_box(-1);
    try {
      call(b);
      ADD_FAILURE() << "no error, expected: " << message;
    } catch (const rz::Error& e) {
      EXPECT_EQ(e.what(), message);
    }
    // A half-added shape would show in one of three places: the shape count, the world's shape
    // list under key -1, or a per-shape list of another length.
    EXPECT_EQ(b.shape_count(), 1) << message;
    EXPECT_EQ(b.body_shapes.at(-1), std::vector<int>{0}) << message;
    expect_consistent(b);
  }
}

TEST(Shapes, ScalesAreNormalisedByType) {
  ModelBuilder b;
  const rz::vec3f mirrored(-1.0f, 2.0f, -3.0f);
  struct Case {
    GeoType type;
    rz::vec3f given, stored;
  };
  // A box is symmetric, so its signs are dropped, but a negative mesh scale mirrors the geometry
  // and must be kept. A cone loses the sign of its radius. The cylinder's third value is the
  // barrel radius: 1 equals the half-height and is just allowed, and 0 means straight sides.
  const std::vector<Case> cases = {
      {GeoType::BOX, mirrored, {1.0f, 2.0f, 3.0f}},
      {GeoType::MESH, mirrored, mirrored},
      {GeoType::CONE, {-0.5f, 1.0f, -0.5f}, {0.5f, 1.0f, 0.5f}},
      {GeoType::HFIELD, {2.0f, 2.0f, 0.5f}, {2.0f, 2.0f, 0.5f}},
      {GeoType::CYLINDER, {0.5f, 1.0f, 1.0f}, {0.5f, 1.0f, 1.0f}},
      {GeoType::CYLINDER, {0.5f, 1.0f, 0.0f}, {0.5f, 1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const int i = b.add_shape(-1, c.type, {}, c.given);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(b.shape_scale[size_t(i)][k], c.stored[k]) << i;
  }
  // A display-size site cylinder may have any barrel radius.
  ShapeOptions site;
  site.as_site = true;
  site.custom_attributes = {{"mujoco:site_size_is_display", AttributeValue::number(1, true)}};
  // Barrel radius 0.5 is below half-height 1, but the error expected is about the attribute key,
  // which this builder has not declared, and not about the barrel.
  EXPECT_THROW(b.add_shape_cylinder(-1, 0.5f, 1.0f, 0.5f, site), AttributeMissing);
}

TEST(Shapes, RowsTakeLabelsColoursGapsWorldsAndFlags) {
  ModelBuilder b;
  EXPECT_EQ(b.add_shape_box(-1), 0);
  ShapeOptions named;
  // An empty label counts as none, so the shape is still called shape_1.
  named.label = "";
  named.color = rz::vec3f(1.0f, 0.0f, 0.0f);
  EXPECT_EQ(b.add_shape_sphere(-1, 0.2f, named), 1);
  b.begin_world();
  ShapeConfig hydro_plane;
  hydro_plane.is_hydroelastic = true;
  // The plane equation need not be normalised: dividing (0, 0, 2, -4) by the normal's length 2
  // gives z - 2 = 0, hence the height 2 checked below.
  EXPECT_EQ(b.add_shape_plane(rz::vec4f(0.0f, 0.0f, 2.0f, -4.0f), 10.0f, 10.0f, -1,
                              with_cfg(hydro_plane)),
            2);
  b.end_world();

  EXPECT_EQ(b.shape_label, (std::vector<std::string>{"shape_0", "shape_1", "shape_2"}));
  const std::array<double, 3> first = ModelBuilder::_shape_palette_color(0);
  EXPECT_FLOAT_EQ(b.shape_color[0][0], float(first[0]));
  EXPECT_EQ(b.shape_color[1][0], 1.0f);
  // The palette follows the shape index, so the explicit colour of shape 1 does not shift shape 2
  // to the second palette entry.
  EXPECT_FLOAT_EQ(b.shape_color[2][2], float(ModelBuilder::_shape_palette_color(2)[2]));
  EXPECT_FLOAT_EQ(b.shape_gap[0], 0.1f);
  EXPECT_EQ(b.shape_world, (std::vector<rz::int32>{-1, -1, 0}));
  // The config asks for a hydroelastic plane, but the flag is dropped without an error.
  EXPECT_FALSE(has_flag(b.shape_flags[2], ShapeFlags::HYDROELASTIC));
  EXPECT_EQ(b.shape_transform[2].p[2], 2.0f);
  EXPECT_EQ(b.shape_scale[1], rz::vec3f(0.2f, 0.0f, 0.0f));
  expect_consistent(b);

  // Palette indices wrap around: 8 gives the colour of 0, and a negative index still yields a
  // colour.
  EXPECT_EQ(ModelBuilder::_shape_palette_color(8), ModelBuilder::_shape_palette_color(0));
  EXPECT_EQ(ModelBuilder::_shape_palette_color(-1), (std::array<double, 3>{0.0, 0.6, 136 / 255.0}));
}

TEST(Shapes, SitesAndGroundPlane) {
  ModelBuilder b;
  const int body = add_bare_body(b);
  const int site = b.add_site(body);
  // A site is hidden unless asked for, and the equality also proves that no collision bit is set.
  EXPECT_EQ(b.shape_flags[size_t(site)], to_int(ShapeFlags::SITE));
  EXPECT_EQ(b.shape_scale[size_t(site)], rz::vec3f(0.01f, 0.01f, 0.01f));
  EXPECT_EQ(b.shape_collision_group[size_t(site)], 0);
  const int visible = b.add_site(body, GeoType::BOX, rz::vec3f(0.1f, 0.1f, 0.1f), true);
  EXPECT_EQ(b.shape_flags[size_t(visible)], to_int(ShapeFlags::SITE) | to_int(ShapeFlags::VISIBLE));

  ShapeConfig colliding;
  // The config still has collision on. Setting as_site turns it off in the stored flags while
  // visibility stays as configured.
  ShapeOptions as_site = with_cfg(colliding);
  as_site.as_site = true;
  const int marked = b.add_shape_box(body, 0.5f, 0.5f, 0.5f, as_site);
  EXPECT_EQ(b.shape_flags[size_t(marked)], to_int(ShapeFlags::SITE) | to_int(ShapeFlags::VISIBLE));
  EXPECT_TRUE(as_site.cfg->has_shape_collision);  // the caller's record is untouched

  const int ground = b.add_ground_plane(0.5f);
  EXPECT_EQ(b.shape_label[size_t(ground)], "ground_plane");
  EXPECT_EQ(b.shape_body[size_t(ground)], -1);
  EXPECT_EQ(b.shape_transform[size_t(ground)].p, rz::vec3f(0.0f, 0.0f, 0.5f));
  EXPECT_EQ(b.shape_scale[size_t(ground)], rz::vec3f(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(b.shape_color[size_t(ground)], rz::vec3f(0.125f, 0.125f, 0.15f));
  // The ground plane belongs to the world, so it is missing from the body's list.
  EXPECT_EQ(b.body_shapes.at(body), (std::vector<int>{site, visible, marked}));
}

TEST(Shapes, ShapesWithDensityAddTheirMassToTheirBody) {
  ModelBuilder b;
  const int body = b.add_link();
  ModelBuilder::LinkOptions locked;
  // A body with locked inertia keeps its mass properties, here zero, whatever shapes are added to
  // it.
  locked.lock_inertia = true;
  const int fixed_inertia = b.add_link(locked);
  ShapeOptions moved;
  moved.xform = rz::transformf(rz::vec3f(0.0f, 0.0f, 2.0f), rz::quatf::identity());
  b.add_shape_box(body, 0.5f, 0.5f, 0.5f, moved);  // 1 m^3 at 1000 kg/m^3
  EXPECT_FLOAT_EQ(b.body_mass[size_t(body)], 1000.0f);
  EXPECT_FLOAT_EQ(b.body_com[size_t(body)][2], 2.0f);
  // Inertia is taken about the centre of mass: 1000 * (1 + 1) / 12 = 166.7. About the body's
  // origin, two metres away, it would be larger by 1000 * 2 * 2 = 4000.
  EXPECT_NEAR(b.body_inertia[size_t(body)][0][0], 1000.0f / 6.0f, 1e-3f);

  // Neither a static shape, a massless configuration, a site nor a locked body adds mass.
  b.add_shape(body, GeoType::BOX, {}, rz::vec3f(1.0f, 1.0f, 1.0f), nullptr, true);
  ShapeConfig massless;
  massless.density = 0.0;
  b.add_shape_sphere(body, 1.0f, with_cfg(massless));
  b.add_site(body);
  b.add_shape_box(fixed_inertia);
  b.add_shape_box(-1);
  EXPECT_FLOAT_EQ(b.body_mass[size_t(body)], 1000.0f);
  EXPECT_EQ(b.body_mass[size_t(fixed_inertia)], 0.0f);

  // A mesh shape without its mesh is refused before it is recorded.
  const int before = b.shape_count();
  EXPECT_THROW(b.add_shape_mesh(body, nullptr), rz::Error);
  EXPECT_EQ(b.shape_count(), before);
  expect_consistent(b);
}

TEST(Shapes, PlaneNormalsTurnLocalZ) {
  ModelBuilder b;
  // A plane's normal is its local z axis, so the stored rotation has to carry z onto the given
  // normal.
  const int x_plane = b.add_shape_plane(rz::vec4f(1.0f, 0.0f, 0.0f, 0.0f));
  const rz::vec3f z_axis =
      rz::quat_rotate(b.shape_transform[size_t(x_plane)].q, rz::vec3f(0.0f, 0.0f, 1.0f));
  EXPECT_NEAR(z_axis[0], 1.0f, 1e-6f);
  EXPECT_NEAR(z_axis[2], 0.0f, 1e-6f);
  // The normal is exactly opposite to z, where the cross product vanishes and many half turns fit,
  // so the turned axis is compared and not the quaternion. The position is -d times the normal: -1
  // * (0, 0, -1) gives z = 1.
  const int down = b.add_shape_plane(rz::vec4f(0.0f, 0.0f, -1.0f, 1.0f));
  const rz::vec3f flipped =
      rz::quat_rotate(b.shape_transform[size_t(down)].q, rz::vec3f(0.0f, 0.0f, 1.0f));
  EXPECT_NEAR(flipped[2], -1.0f, 1e-6f);
  EXPECT_NEAR(b.shape_transform[size_t(down)].p[2], 1.0f, 1e-6f);
}

TEST(ShapeFilterPairs, StoreInterleavesPairsAndSharedTemplateBlocks) {
  BuilderShapeCollisionFilterPairs store;
  EXPECT_TRUE(store.empty());
  EXPECT_TRUE(store.template_pairs()->empty());
  store.append({1, 2});
  const ShapePairTemplate local =
      std::make_shared<const std::vector<ShapePair>>(std::vector<ShapePair>{{0, 1}, {1, 2}});
  // The block keeps local indices and adds its offset on reading: (0, 1) and (1, 2) become (10,
  // 11) and (11, 12).
  store.extend_offset(local, 10, 0, 3);
  // Added after the block, this pair must also come after it when read. The store keeps the order
  // (4, 3) as given; putting the smaller index first is left to its callers.
  store.append({4, 3});
  const ShapePairTemplate cached = store.template_pairs();
  store.extend_offset(std::vector<ShapePair>{}, 10, 0, 4);
  EXPECT_EQ(store.template_pairs(), cached);  // an empty block keeps the cache
  EXPECT_EQ(*cached, (std::vector<ShapePair>{{1, 2}, {10, 11}, {11, 12}, {4, 3}}));
  EXPECT_EQ(store.size(), 4u);
  EXPECT_EQ(store.explicit_pairs(), (std::vector<ShapePair>{{1, 2}, {4, 3}}));
  ASSERT_EQ(store.blocks().size(), 1u);
  // The block holds the same pointer and not a copy, so several blocks can share one template.
  EXPECT_EQ(store.blocks()[0].local_pairs, local);
  // A pair added after the combined list was built must appear in the next one, so a stale cache
  // would fail here.
  store.append({7, 8});
  EXPECT_EQ(store.template_pairs()->back(), (ShapePair{7, 8}));
}

TEST(ShapeFilterPairs, BuilderPairsTurnPlainOnceReadAsAList) {
  ModelBuilder b;
  // Unlike the store, the builder puts the smaller index first: (5, 2) is kept as (2, 5).
  b.add_shape_collision_filter_pair(5, 2);
  EXPECT_EQ(b._shape_collision_filter_pairs.store().explicit_pairs(),
            (std::vector<ShapePair>{{2, 5}}));
  b._shape_collision_filter_pairs.store().extend_offset(std::vector<ShapePair>{{0, 1}}, 3);
  // Reading the pairs as a list ends compact storage. The block is expanded with its offset 3, so
  // (0, 1) becomes (3, 4), and later calls return the same list object.
  const auto list = b.shape_collision_filter_pairs();
  EXPECT_FALSE(b._shape_collision_filter_pairs.compact());
  EXPECT_EQ(list->pairs, (std::vector<ShapePair>{{2, 5}, {3, 4}}));
  EXPECT_EQ(b.shape_collision_filter_pairs(), list);
  // With compact storage ended, new pairs go into the list the caller already holds.
  b.add_shape_collision_filter_pair(9, 1);
  EXPECT_EQ(list->pairs.back(), (ShapePair{1, 9}));

  const ShapePairTemplate t = b._materialized_filter_template();
  EXPECT_EQ(b._materialized_filter_template(), t);
  // This edit bypasses the builder's methods, yet the cached template must not be reused. Four
  // pairs are then expected: (2, 5), (3, 4), (1, 9) and (0, 0).
  list->pairs.push_back({0, 0});
  EXPECT_NE(b._materialized_filter_template(), t);
  EXPECT_EQ(b._materialized_filter_template()->size(), 4u);

  EXPECT_TRUE(ModelBuilder::_default_filter_parent(JointType::FIXED, -1));
  EXPECT_FALSE(ModelBuilder::_default_filter_parent(JointType::REVOLUTE, -1));
  EXPECT_TRUE(ModelBuilder::_default_filter_parent(JointType::FREE, 0));
}

// Bodies A (0) - B (1) - C (2) in a chain, the second joint without filtering; D (3) on the
// world through a filtering joint.
TEST(ShapeFilterPairs, JointFilteringPairsShapesOfDirectlyJoinedBodies) {
  ModelBuilder b;
  for (int i = 0; i < 4; ++i) add_bare_body(b);
  // The joints exist before the shapes, so the pairs below arise as each shape is added and is
  // matched with shapes already on joined bodies.
  add_bare_joint(b, 0, 1, true);
  add_bare_joint(b, 1, 2, false);
  add_bare_joint(b, -1, 3, true);
  ShapeConfig no_collision;
  no_collision.has_shape_collision = false;

  const int a1 = b.add_shape_box(0);
  b.add_shape_box(0, 0.5f, 0.5f, 0.5f, with_cfg(no_collision));  // a2: never paired
  const int b1 = b.add_shape_box(1);                             // pairs (a1, b1)
  const int c1 = b.add_shape_box(2);                             // joint 1 does not filter
  // Here the parent's shape comes after the child's, so the match must also work from parent to
  // child. Index 2 of b1 is below index 4 of a3, which puts b1 first in the pair.
  const int a3 = b.add_shape_box(0);                             // child side: (a3, b1)
  const int d1 = b.add_shape_box(3);
  const int ground = b.add_shape_plane();  // the world's child D: (d1, ground)
  ShapeConfig no_parent_filter;
  no_parent_filter.collision_filter_parent = false;
  // With its own flag off, this shape skips the filter towards its parent, although the joint
  // filters; otherwise it would pair with a1 and a3.
  b.add_shape_box(1, 0.5f, 0.5f, 0.5f, with_cfg(no_parent_filter));
  (void)c1;
  EXPECT_EQ(b._shape_collision_filter_pairs.store().explicit_pairs(),
            (std::vector<ShapePair>{{a1, b1}, {b1, a3}, {d1, ground}}));
}

TEST(ShapeFilterPairs, PackedFilterOfASmallScene) {
  ModelBuilder b;
  for (int i = 0; i < 5; ++i) b.add_shape_sphere(-1);
  auto& store = b._shape_collision_filter_pairs.store();
  // The same pair in both orders, which must collapse to a single code. A shape paired with
  // itself, as below, is kept.
  store.append({3, 1});
  store.append({1, 3});
  store.append({2, 2});
  const ShapePairTemplate local =
      std::make_shared<const std::vector<ShapePair>>(std::vector<ShapePair>{{1, 0}});
  // The shared pair (1, 0) is placed at offset 0 as (1, 0) and at offset 2 as (3, 2); the
  // separately stored block at 3 gives (4, 3).
  store.extend_offset(local, 0, 0, 2);
  store.extend_offset(local, 2, 1, 2);
  store.extend_offset(std::vector<ShapePair>{{1, 0}}, 3, 2, 2);  // equal, separately stored
  // The first index fills the upper 32 bits, so sorting the codes orders them by first index and
  // then by second.
  const auto code = [](int64_t a, int64_t b) { return (a << 32) | b; };
  // Block pairs keep their stored order; explicit pairs are ordered smaller first.
  EXPECT_EQ(b._build_shape_collision_filter_packed(),
            (std::vector<int64_t>{code(1, 0), code(1, 3), code(2, 2), code(3, 2), code(4, 3)}));

  ModelBuilder empty;
  EXPECT_TRUE(empty._build_shape_collision_filter_packed().empty());

  // Called for its side effect: it moves the pairs into the plain list, so the block pairs (1, 0),
  // (3, 2) and (4, 3) are now packed as (0, 1), (2, 3) and (3, 4).
  b.shape_collision_filter_pairs();  // the plain path orders every pair
  EXPECT_EQ(b._build_shape_collision_filter_packed(),
            (std::vector<int64_t>{code(0, 1), code(1, 3), code(2, 2), code(2, 3), code(3, 4)}));
}

TEST(ShapeFilterPairs, PackingRefusesPairsAndBlocksOutsideTheShapes) {
  const ShapePairTemplate local =
      std::make_shared<const std::vector<ShapePair>>(std::vector<ShapePair>{{0, 1}});
  // The store accepts these entries as they are, and the range check comes when they are packed.
  // With five shapes, a block of 2 starting at 4 would reach shape 5. A block added without a
  // shape count counts as having 0 shapes, so even local pair (0, 1) is out of range.
  const std::vector<std::pair<std::function<void(BuilderShapeCollisionFilterPairs&)>, std::string>>
      cases = {
          {[](auto& s) {
             s.append({0, 5});
           },
           "shape_collision_filter_pairs contains invalid pair (0, 5); shape indices must be in "
           "[0, 5)."},
          {[](auto& s) {
             s.append({-1, 7});
           },
           "shape_collision_filter_pairs contains invalid pair (-1, 7); shape indices must be in "
           "[0, 5)."},
          {[&](auto& s) { s.extend_offset(local, 4, std::nullopt, 2); },
           "shape_collision_filter_pairs contains an invalid compact block starting at 4 with 2 "
           "shapes; shape indices must be in [0, 5)."},
          {[&](auto& s) { s.extend_offset(local, 0); },
           "shape_collision_filter_pairs contains invalid compact pair (0, 1); local shape "
           "indices must be in [0, 0)."},
      };
  for (const auto& [fill, message] : cases) {
    ModelBuilder b;
    // The shapes are needed because the valid range [0, 5) in the messages comes from the
    // builder's shape count.
    for (int i = 0; i < 5; ++i) b.add_shape_sphere(-1);
    fill(b._shape_collision_filter_pairs.store());
    try {
      b._build_shape_collision_filter_packed();
      ADD_FAILURE() << "no error, expected: " << message;
    } catch (const rz::InvalidValue& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace rirura
