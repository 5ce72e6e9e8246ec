"""Shapes, sites, collision filter pairs and convex collision preparation, as Python callers use
them."""

import types

import numpy as np
import pytest
import ruzu as rz

import rirura
from rirura._src import sim

MB = rirura.ModelBuilder
G = rirura.GeoType
SF = rirura.ShapeFlags


def shape_rows(b):
    """Every per-shape list, to show a refused call changed nothing."""
    names = [n for n in dir(b) if n.startswith("shape_") and n != "shape_collision_filter_pairs"
             and isinstance(getattr(b, n), list)]
    return {n: repr(getattr(b, n)) for n in names}, dict(b.body_shapes)


SDF_MESH = "Mesh-backed shapes do not use cfg.sdf_* for SDF generation. Build and attach an SDF on the mesh via mesh.build_sdf()."


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.add_shape(body=-1, type=G.MESH, cfg=MB.ShapeConfig(sdf_target_voxel_size=0.01)),
     ValueError, SDF_MESH),
    (lambda b: b.add_shape_convex_hull(-1, cfg=MB.ShapeConfig(sdf_texture_format="float32")),
     ValueError, SDF_MESH),
    (lambda b: b.add_shape_mesh(-1, cfg=MB.ShapeConfig(is_hydroelastic=True)), ValueError,
     "Hydroelastic mesh-backed shapes require mesh.sdf. Call mesh.build_sdf() before adding a "
     "mesh-backed hydroelastic shape."),
    (lambda b: b.add_shape_cylinder(-1, radius=0.5, half_height=1.0, barrel_radius=0.5), ValueError,
     "Cylinder barrel radius must be zero or at least the half-height; got scale=(0.5, 1.0, 0.5)."),
    (lambda b: b.add_shape(body=-1, type=G.CONE, scale=(0.5, -1.0, 0.5)), ValueError,
     "Cone shape requires non-negative height scale (scale[1]); got (0.5, -1.0, 0.5). A negative "
     "height would swap the apex and base."),
    (lambda b: b.add_shape(body=-1, type=G.HFIELD, scale=(1, 1, -1)), ValueError,
     "Heightfield shape requires non-negative scale; got (1.0, 1.0, -1.0). Mirroring of "
     "heightfields is not yet supported."),
    (lambda b: b.add_shape_sphere(-1, cfg=MB.ShapeConfig(is_site=True, has_shape_collision=False,
                                                         has_particle_collision=False,
                                                         collision_group=0, density=0.0),
                                  label="tip", custom_attributes=None, opacity=-0.5), ValueError,
     "Shape opacity must be a finite value in [0, 1], got -0.5."),
    (lambda b: b.add_shape_box(-1, cfg=MB.ShapeConfig(is_site=True)), ValueError,
     "Site shape 'shape_1' cannot have collision enabled. Sites must be non-colliding reference "
     "points. has_shape_collision=True, has_particle_collision=True"),
    (lambda b: b.add_shape_box(3), KeyError, "Shape body 3 does not exist."),
    (lambda b: b.add_shape_box(-1, custom_attributes={"nope:x": 1}), AttributeError, None),
    (lambda b: b.add_shape_plane(None), ValueError, "Either xform or plane must be provided"),
    (lambda b: b.add_shape_heightfield(), ValueError,
     "add_shape_heightfield() requires a Heightfield instance."),
    (lambda b: b.add_shape(-1, G.BOX), TypeError, None),
    (lambda b: b.add_shape_plane((0, 0, 1, 0), (0, 0, 0)), TypeError, None),
    (lambda b: b.add_ground_plane(0.5), TypeError, None),
    (lambda b: b.add_ground_plane(custom_attributes={}), TypeError, None),
    (lambda b: b.add_shape_heightfield(body=-1), TypeError, None),
    (lambda b: b.add_shape_box(-1, 0.5), TypeError, None),
])
def test_refused_shapes_leave_the_builder_unchanged(call, error, message):
    b = MB()
    b.add_shape_box(-1)
    before = shape_rows(b)
    with pytest.raises(error) as raised:
        call(b)
    if message is not None:
        text = raised.value.args[0] if error is KeyError else str(raised.value)
        assert text == message
    assert shape_rows(b) == before


def test_typed_adders_pass_their_dimensions_and_defaults():
    b = MB()
    assert b.add_shape_sphere(-1, radius=0.2) == 0
    b.add_shape_cylinder(-1)
    b.add_shape_ellipsoid(-1)
    b.add_shape_box(-1)
    b.add_shape_capsule(-1)
    b.add_shape_cone(-1)
    b.add_shape(body=-1, type=G.BOX, scale=(-1, 2, -3))
    b.add_shape(body=-1, type=G.MESH, scale=(-1, 2, -3))
    scales = [tuple(round(c, 6) for c in s) for s in b.shape_scale]
    assert scales == [(0.2, 0.0, 0.0), (1.0, 0.5, 0.0), (1.0, 0.75, 0.5), (0.5, 0.5, 0.5),
                      (1.0, 0.5, 0.0), (1.0, 0.5, 0.0), (1.0, 2.0, 3.0), (-1.0, 2.0, -3.0)]
    assert b.shape_type == [int(t) for t in (G.SPHERE, G.CYLINDER, G.ELLIPSOID, G.BOX, G.CAPSULE,
                                             G.CONE, G.BOX, G.MESH)]
    assert b.shape_label[0] == "shape_0"
    assert b.body_shapes[-1] == list(range(8))
    np.testing.assert_allclose(b.shape_color[0], MB._shape_palette_color(0), rtol=1e-6)
    np.testing.assert_allclose(b.shape_color[7], MB._shape_palette_color(7), rtol=1e-6)
    assert b.shape_gap[0] == pytest.approx(0.1)
    assert b.shape_flags[0] == int(SF.VISIBLE | SF.COLLIDE_SHAPES | SF.COLLIDE_PARTICLES)


def test_planes_sites_and_ground_plane():
    b = MB()
    default_plane = b.add_shape_plane()
    assert b.shape_scale[default_plane] == rz.vec3f(10.0, 10.0, 0.0)
    raised = b.add_shape_plane((0, 0, 2, -4))
    np.testing.assert_allclose(np.array(b.shape_transform[raised]), [0, 0, 2, 0, 0, 0, 1])
    ground = b.add_ground_plane(height=0.5, label="")
    assert b.shape_label[ground] == "ground_plane"
    np.testing.assert_allclose(np.array(b.shape_transform[ground]), [0, 0, 0.5, 0, 0, 0, 1])
    np.testing.assert_allclose(b.shape_color[ground], (0.125, 0.125, 0.15), rtol=1e-6)
    assert b.shape_scale[ground] == rz.vec3f(0.0, 0.0, 0.0)

    site = b.add_site(-1)
    assert b.shape_flags[site] == int(SF.SITE)
    assert b.shape_type[site] == int(G.SPHERE)
    visible = b.add_site(-1, type=G.BOX, visible=True, label="tool")
    assert b.shape_flags[visible] == int(SF.SITE | SF.VISIBLE)
    assert b.shape_label[visible] == "tool"

    cfg = MB.ShapeConfig(mu=0.3)
    marked = b.add_shape_box(-1, cfg=cfg, as_site=True)
    assert b.shape_flags[marked] == int(SF.SITE | SF.VISIBLE)
    assert cfg.has_shape_collision and not cfg.is_site
    assert b.default_site_cfg.is_site and not b.default_shape_cfg.is_site

    b.begin_world()
    in_world = b.add_shape_sphere(-1, cfg=MB.ShapeConfig(is_hydroelastic=True,
                                                         sdf_max_resolution=64))
    hydro_plane = b.add_shape_plane(cfg=MB.ShapeConfig(is_hydroelastic=True))
    b.end_world()
    assert b.shape_world[in_world] == 0 and b.shape_world[site] == -1
    assert b.shape_flags[in_world] & int(SF.HYDROELASTIC)
    assert not b.shape_flags[hydro_plane] & int(SF.HYDROELASTIC)


def test_palette_and_colour_coercion():
    assert MB._shape_palette_color(8) == MB._shape_palette_color(0) == (68 / 255, 119 / 255,
                                                                       170 / 255)
    assert MB._shape_palette_color(-1) == (0.0, 0.6, 136 / 255)
    assert MB._coerce_shape_color((1, 0, 0, 0.5)) == (1.0, 0.0, 0.0)
    assert MB._coerce_shape_color(None) is None
    with pytest.raises(IndexError):
        MB._coerce_shape_color((1, 0))
    assert MB._SHAPE_COLOR_PALETTE[1] == (102, 204, 238)
    assert MB._DEFAULT_ROD_COLOR == MB._shape_palette_color(0)
    b = MB()
    b.add_shape_box(-1, color=(0.2, 0.4, 0.6, 1.0), opacity="0.5")
    np.testing.assert_allclose(b.shape_color[0], (0.2, 0.4, 0.6), rtol=1e-6)
    assert b.shape_opacity == [0.5]


def test_filter_pair_store_and_plain_list():
    store = MB._BuilderShapeCollisionFilterPairs()
    assert len(store) == 0 and not store and store.template_pairs() == ()
    store.append((1, 2))
    store.extend_offset([(0, 1), (1, 2)], 10, world=0, shape_count=3)
    store.append((4, 3))
    assert list(store) == [(1, 2), (10, 11), (11, 12), (4, 3)]
    assert len(store) == 4 and store.explicit_pairs == ((1, 2), (4, 3))
    (block,) = store.blocks
    assert (block.shape_start, block.local_pairs, block.world, block.shape_count) == (
        10, ((0, 1), (1, 2)), 0, 3)

    b = MB()
    b.add_shape_collision_filter_pair(5, 2)
    assert b._shape_collision_filter_pairs.explicit_pairs == ((2, 5),)
    b._shape_collision_filter_pairs.extend_offset([(0, 1)], 3, shape_count=2)
    pairs = b.shape_collision_filter_pairs
    assert pairs == [(2, 5), (3, 4)]
    assert b.shape_collision_filter_pairs is pairs
    b.add_shape_collision_filter_pair(9, 1)
    pairs.append((0, 0))
    assert b.shape_collision_filter_pairs == [(2, 5), (3, 4), (1, 9), (0, 0)]
    template = b._materialized_filter_template()
    assert template == ((2, 5), (3, 4), (1, 9), (0, 0))
    b.shape_collision_filter_pairs = [(0, 1)]
    assert b._materialized_filter_template() == ((0, 1),)

    assert MB._default_filter_parent(rirura.JointType.FIXED, -1)
    assert not MB._default_filter_parent(rirura.JointType.REVOLUTE, -1)
    assert MB._default_filter_parent(rirura.JointType.BALL, 2)


def test_packed_filter_of_a_small_scene():
    b = MB()
    for _ in range(5):
        b.add_shape_sphere(-1)
    assert b._build_shape_collision_filter_packed().dtype == np.int64
    assert b._build_shape_collision_filter_packed().size == 0
    b.add_shape_collision_filter_pair(3, 1)
    b._shape_collision_filter_pairs.append((1, 3))
    b._shape_collision_filter_pairs.extend_offset([(1, 0)], 0, shape_count=2)
    b._shape_collision_filter_pairs.extend_offset([(1, 0)], 3, shape_count=2)
    codes = b._build_shape_collision_filter_packed()
    assert codes.tolist() == [(1 << 32) | 0, (1 << 32) | 3, (4 << 32) | 3]

    b._shape_collision_filter_pairs.append((0, 5))
    with pytest.raises(ValueError, match=r"^shape_collision_filter_pairs contains invalid pair "
                                         r"\(0, 5\); shape indices must be in \[0, 5\)\.$"):
        b._build_shape_collision_filter_packed()
    assert list(b._iter_validated_shape_collision_filter_pairs([(3, 1), (2, 2)])) == [(1, 3),
                                                                                      (2, 2)]
    with pytest.raises(ValueError, match="too many values to unpack"):
        b._iter_validated_shape_collision_filter_pairs([(1, 2, 3)])
    block = MB._ShapeCollisionFilterBlock(4, [(0, 1)], shape_count=2)
    with pytest.raises(ValueError, match="invalid compact block starting at 4 with 2 shapes"):
        b._validate_compact_shape_collision_filter_blocks([block])
    with pytest.raises(ValueError, match=r"invalid compact pair \(0, 1\); local shape indices "
                                         r"must be in \[0, 0\)\."):
        b._validate_compact_shape_collision_filter_blocks([MB._ShapeCollisionFilterBlock(0, [(0, 1)])])


def mesh(vertices, indices):
    return types.SimpleNamespace(vertices=np.asarray(vertices, dtype=np.float32),
                                 indices=np.asarray(indices, dtype=np.int32))


OCTAHEDRON = mesh([(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)],
                  [0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 5, 1, 0, 3, 5])


def test_octahedron_hull_adjacency():
    adjacent, edges = sim._convex_hull_adjacency(OCTAHEDRON)
    assert adjacent == [{2, 3, 4, 5}, {2, 3, 4, 5}, {0, 1, 4, 5}, {0, 1, 4, 5}, {0, 1, 2, 3},
                        {0, 1, 2, 3}]
    assert edges.dtype == np.int32 and edges.shape == (12, 4)
    assert edges.tolist() == [[0, 2, 4, 5], [2, 4, 0, 1], [4, 0, 2, 3], [2, 1, 4, 5],
                              [1, 4, 2, 3], [1, 3, 4, 5], [3, 4, 1, 0], [3, 0, 4, 5],
                              [0, 5, 2, 3], [5, 2, 0, 1], [5, 1, 2, 3], [5, 3, 1, 0]]
    flat = mesh([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [0, 1, 2, 0, 2, 3])
    assert sim._convex_hull_adjacency(flat) is None
    assert sim._convex_hull_adjacency(flat, certify=False) is None
    with pytest.raises(TypeError):
        sim._convex_hull_adjacency(OCTAHEDRON, False)


def lattice_cube(n):
    """The surface points of an n-cell lattice over [-1, 1]^3, faces split into triangles."""
    index = {}
    vertices, triangles = [], []

    def vertex(cell):
        if cell not in index:
            index[cell] = len(vertices)
            vertices.append([-1.0 + 2.0 * c / n for c in cell])
        return index[cell]

    for axis in range(3):
        u, v = (axis + 1) % 3, (axis + 2) % 3
        for side in (0, n):
            for p in range(n):
                for q in range(n):
                    def at(dp, dq):
                        cell = [0, 0, 0]
                        cell[axis], cell[u], cell[v] = side, p + dp, q + dq
                        return vertex(tuple(cell))
                    triangles += [at(0, 0), at(1, 0), at(1, 1), at(0, 0), at(1, 1), at(0, 1)]
    return mesh(vertices, triangles)


def test_lattice_cube_support_tables():
    cube = lattice_cube(7)
    assert len(cube.vertices) == 296
    adjacent, edges = sim._convex_hull_adjacency(cube)
    lut, offsets, neighbors = sim._build_convex_support_acceleration(cube, adjacency=adjacent)
    assert lut.dtype == offsets.dtype == neighbors.dtype == np.int32
    assert lut.shape == (1024,)
    # The four folded corner cells look straight down: the lowest-index vertex of the bottom face.
    bottom = min(i for i, v in enumerate(cube.vertices) if v[2] == -1.0)
    assert [lut[0], lut[31], lut[31 * 32], lut[1023]] == [bottom] * 4
    # Cells near the centre look up along +z into the (+-1, +-1, 1) corners.
    corner = {tuple(v) for v in cube.vertices[[lut[15 * 32 + 15], lut[16 * 32 + 16]]]}
    assert corner == {(-1.0, -1.0, 1.0), (1.0, 1.0, 1.0)}
    assert offsets[-1] == len(neighbors)
    for v in range(len(cube.vertices)):
        assert neighbors[offsets[v]:offsets[v + 1]].tolist() == sorted(adjacent[v])

    derived = sim._build_convex_support_acceleration(cube)
    assert derived[0].tolist() == lut.tolist()
    assert sim._build_convex_support_acceleration(OCTAHEDRON) is None
    broken = [set(s) for s in adjacent]
    broken[5] = set()
    assert sim._build_convex_support_acceleration(cube, adjacency=broken) is None
    assert sim._CONVEX_SUPPORT_MIN_VERTICES == 256 and sim._CONVEX_SUPPORT_LUT_RESOLUTION == 32


def test_interior_point():
    cube = lattice_cube(1)
    point = sim._convex_hull_interior_point(cube.vertices * 0.5 + (1, 2, 3), cube.indices)
    assert point.dtype == np.float64
    np.testing.assert_allclose(point, [1, 2, 3], atol=1e-12)
    np.testing.assert_allclose(sim._convex_hull_interior_point([(0, 0, 0), (3, 0, 0)], None),
                               [1.5, 0, 0])


def test_convex_collision_mesh_cleanup():
    distinct = rirura.Mesh.create_box(1.0, 1.0, 1.0, duplicate_vertices=False)
    assert sim._deduplicate_convex_collision_mesh(distinct) is distinct
    faceted = rirura.Mesh.create_box(0.5, 1.0, 1.5, duplicate_vertices=True)
    merged = sim._deduplicate_convex_collision_mesh(source=faceted)
    assert len(faceted.vertices) == 24 and len(merged.vertices) == 8
    np.testing.assert_array_equal(merged.vertices[merged.indices.ravel()],
                                  faceted.vertices[faceted.indices.ravel()])
    assert merged.mass == faceted.mass
    adjacent, edges = sim._convex_hull_adjacency(merged)
    assert len(edges) == 18
    # Welding joins the faces' own corners into one closed hull as well.
    welded, welded_edges = sim._convex_hull_adjacency(faceted)
    assert len(welded_edges) == 18 and all(welded)


def test_shape_config_flags_and_narrow_band():
    cfg = MB.ShapeConfig(density=500.0)
    cfg.flags = int(SF.VISIBLE)
    assert cfg.density == 1000.0 and cfg.collision_group == 1 and not cfg.has_shape_collision
    cfg.flags = int(SF.SITE | SF.COLLIDE_SHAPES)
    assert cfg.is_site and not cfg.has_shape_collision and cfg.density == 0.0
    for bad in [(-0.1, 0.1, 0.2), np.array([-0.1, 0.1])]:
        with pytest.raises(ValueError, match=r"^sdf_narrow_band_range must contain two distances"):
            MB.ShapeConfig(sdf_narrow_band_range=bad)
    MB.ShapeConfig(sdf_narrow_band_range=[-0.05, 0.2]).validate()


def test_shape_custom_attributes_are_stored_per_shape():
    b = MB()
    b.add_custom_attribute(MB.CustomAttribute("friction_scale", rz.float32,
                                              rirura.Model.AttributeFrequency.SHAPE,
                                              namespace="demo"))
    b.add_custom_attribute(MB.CustomAttribute("body_tag", rz.int32,
                                              rirura.Model.AttributeFrequency.BODY,
                                              namespace="demo"))
    b.add_shape_box(-1)
    assert b.add_shape_sphere(-1, custom_attributes={"demo:friction_scale": 0.5}) == 1
    assert b.custom_attributes["demo:friction_scale"].values == {1: 0.5}
    before = shape_rows(b)
    with pytest.raises(ValueError, match="has frequency"):
        b.add_shape_sphere(-1, custom_attributes={"demo:friction_scale": 0.5,
                                                  "demo:body_tag": 3})
    assert shape_rows(b) == before
    assert b.custom_attributes["demo:friction_scale"].values == {1: 0.5}


def test_shape_mass_reaches_its_body_and_joint_filters_apply():
    b = MB()
    parent = b.add_link()
    child = b.add_link()
    b.add_joint_revolute(parent, child)
    a1 = b.add_shape_box(parent, hx=0.5, hy=0.5, hz=0.5)
    b1 = b.add_shape_sphere(child, radius=0.1, cfg=MB.ShapeConfig(density=0.0))
    b.add_shape_sphere(child, radius=0.1, cfg=MB.ShapeConfig(collision_filter_parent=False))
    assert b.body_mass[parent] == pytest.approx(1000.0)
    assert b.body_mass[child] == pytest.approx(4 / 3 * np.pi * 0.001 * 1000.0, rel=1e-5)
    assert b._shape_collision_filter_pairs.explicit_pairs == ((a1, b1),)
    assert b._build_shape_collision_filter_packed().tolist() == [(a1 << 32) | b1]


def test_large_open_hull_logs_through_the_builder_logger(caplog):
    cube = lattice_cube(7)
    open_hull = mesh(cube.vertices, cube.indices[:-3])
    with caplog.at_level("WARNING", logger="rirura._src.sim.builder"):
        assert sim._convex_hull_adjacency(open_hull) is None
        assert not caplog.records
        assert sim._build_convex_support_acceleration(open_hull) is None
    assert [r.getMessage() for r in caplog.records] == [
        "Convex support acceleration requires complete closed hull topology; falling back to "
        "exhaustive support mapping."]


def splat(at=(0.0, 0.0, 0.0)):
    return rirura.Gaussian(positions=[at], rotations=[(0, 0, 0, 1)], scales=[(0.1, 0.2, 0.3)])


def test_gaussian_shapes_and_their_proxies():
    b = rirura.ModelBuilder()
    body = b.add_link()
    assert b.add_shape_gaussian(body, gaussian=splat()) == 0
    assert b.add_shape_gaussian(body, gaussian=splat(), collision_proxy="convex_hull",
                                label="cloud") == 2
    assert b.shape_label[1] == "cloud_collision_proxy" and b.shape_label[2] == "cloud"
    mesh = splat().compute_proxy_mesh("aabb")
    assert b.add_shape_gaussian(body, gaussian=splat(), collision_proxy=mesh) == 4
    assert b.shape_label[3] == "gaussian_collision_proxy"
    assert b.shape_type[4] == int(rirura.GeoType.GAUSSIAN)
    assert isinstance(b.shape_source[4], rirura.Gaussian)
    for call, message in [
        (lambda: b.add_shape_gaussian(body), "'gaussian' is required when adding a Gaussian shape."),
        (lambda: b.add_shape_gaussian(body, gaussian=splat(), collision_proxy=3),
         "collision_proxy must be None, a string, or a Mesh, got <class 'int'>"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    assert b.shape_count == 5
    model = b.finalize()
    assert model.gaussians_count == 1 and model.gaussians_data.shape == (1,)
