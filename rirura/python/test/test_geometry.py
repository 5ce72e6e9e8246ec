"""What Python callers see of meshes, heightfields, mass properties and hulls."""

import math

import numpy as np
import pytest
import ruzu as rz

import rirura
from rirura._src.geometry import (
    MESH_MAXHULLVERT,
    compute_inertia_shape,
    compute_shape_radius,
    transform_inertia,
)
from rirura._src.geometry.flags import MeshProperties, ShapeFlags
from rirura._src.geometry.inertia import _inverse_inertia
from rirura._src.geometry.types import GeoType, Heightfield, TetMesh
from rirura._src.geometry.utils import compute_inertia_obb, remesh_convex_hull

CORNERS = np.array(
    [[x, y, z] for z in (-0.5, 0.5) for y in (-0.5, 0.5) for x in (-0.5, 0.5)], dtype=np.float32
)
TRIANGLES = np.array(
    [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
     2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5],
    dtype=np.int32,
)


def cube(**kwargs):
    return rirura.Mesh(CORNERS, TRIANGLES, **kwargs)


def test_mesh_takes_arrays_and_keeps_its_properties():
    m = cube(maxhullvert=16, is_solid=False, color=(1.0, 0.5, 0.0), opacity=0.25)
    assert m.vertices.shape == (8, 3) and m.vertices.dtype == np.float32
    assert m.indices.shape == (36,) and m.indices.dtype == np.int32
    assert (m.maxhullvert, m.is_solid, m.opacity) == (16, False, 0.25)
    assert m.color[1] == 0.5
    assert m.normals is None and m.sdf is None
    assert m.roughness is None and m.texture is None
    m.metallic, m.texture = 0.5, "steel.png"
    assert m.copy().metallic == 0.5 and m.copy().texture == "steel.png"
    assert m.has_inertia and m.mass == pytest.approx(1.0)
    assert np.asarray(m.inertia)[0][0] == pytest.approx(1.0 / 6.0)
    # Rows of triangles are flattened; equal geometry hashes equal.
    assert hash(rirura.Mesh(CORNERS, TRIANGLES.reshape(-1, 3))) == hash(cube())
    assert hash(cube()) != hash(cube(maxhullvert=8))
    assert m.is_watertight
    assert m.edges.shape == (18, 2)
    assert cube().maxhullvert == MESH_MAXHULLVERT == 64


@pytest.mark.parametrize(
    "vertices, indices, kind, text",
    [
        (CORNERS, [0, 1], ValueError, "three vertex indices per triangle"),
        (CORNERS, [0, 1, 8], ValueError, "Mesh index 8 is outside the 8 vertices."),
        (CORNERS, [0.0, 1.0, 2.0], TypeError, "must be integers"),
        (np.zeros((4, 2)), [0, 1, 2], ValueError, "3 components per row"),
    ],
)
def test_mesh_refuses_bad_geometry(vertices, indices, kind, text):
    with pytest.raises(kind, match=text):
        rirura.Mesh(vertices, indices)


def test_finalize_builds_a_native_mesh_kernels_can_reach():
    m = cube()
    assert m.mesh is None
    mesh_id = m.finalize(device="cpu")
    assert isinstance(m.mesh, rz.Mesh)
    assert m.mesh.id == mesh_id and mesh_id > 0
    assert m.mesh.support_winding_number
    np.testing.assert_allclose(m.mesh.points.numpy(), CORNERS)
    assert m.finalize(device="metal:0", bvh_constructor="sah") > 0
    assert m.mesh.device == rz.get_device("metal:0")
    with pytest.raises(ValueError, match="Unknown BVH constructor"):
        m.finalize(bvh_constructor="octree")


def test_copy_and_box():
    m = cube(maxhullvert=12)
    m.enable_surface_velocity = True
    c = m.copy(vertices=CORNERS * 2.0)
    assert c.maxhullvert == 12 and c.enable_surface_velocity
    assert c.mass == pytest.approx(1.0)  # carried over
    assert m.copy(vertices=CORNERS * 2.0, recompute_inertia=True).mass == pytest.approx(8.0)
    c.mass, c.com, c.inertia = 3.0, (0.0, 0.0, 1.0), np.eye(3) * 2.0
    assert (c.mass, c.com[2], np.asarray(c.inertia)[1][1]) == (3.0, 1.0, 2.0)
    box = rirura.Mesh.create_box(0.1, 0.2, 0.3)
    assert box.vertices.shape == (24, 3) and box.normals.shape == (24, 3)
    assert box.mass == pytest.approx(0.048)
    unit = rirura.Mesh.create_box(
        1.0, 1.0, 1.0, duplicate_vertices=False, compute_normals=False, compute_uvs=False,
        compute_inertia=False,
    )
    assert unit._collision_edges is None
    unit._build_collision_edges(
        lower_angle_threshold_rad=1e-06, upper_angle_threshold_rad=math.pi,
        enable_box_absorption=False, half_normal=0.0, half_lateral=0.0,
    )
    assert unit._collision_edges.shape == (12, 2)
    unit._collision_edges = [[0, 1]]
    assert unit._collision_edges.tolist() == [[0, 1]]
    cone = rirura.Mesh.create_cone(
        0.3, 0.5, up_axis=rirura.Axis.Y, compute_normals=False, compute_uvs=False,
        compute_inertia=False,
    )
    assert cone.is_watertight and cone.normals is None and not cone.has_inertia
    assert cone.vertices[:, 1].max() == pytest.approx(0.5)
    hf = rirura.Mesh.create_heightfield(
        np.ones((3, 2)), extent_x=4.0, extent_y=2.0, ground_z=-1.0, compute_inertia=True
    )
    assert hf.is_watertight and hf.mass == pytest.approx(16.0)


def test_shape_inertia_from_python():
    mass, com, inertia = compute_inertia_shape(rirura.GeoType.BOX, (0.1, 0.2, 0.3), None, 1000.0)
    assert mass == pytest.approx(48.0)
    assert np.asarray(inertia)[0][0] == pytest.approx(48.0 / 3.0 * (0.04 + 0.09))
    # A mesh shape scales its mesh; an int code works like the member.
    mass, com, inertia = compute_inertia_shape(8, (0.2, 0.4, 0.6), cube(), 1000.0)
    assert mass == pytest.approx(48.0, rel=1e-5)
    mass, com, _ = compute_inertia_shape(rirura.GeoType.CONE, (0.3, 0.5, 0.0), None, 1.0)
    assert com[2] == pytest.approx(-0.25)
    assert compute_inertia_shape(rirura.GeoType.PLANE, (1, 1, 0), None, 1.0)[0] == 0.0
    assert compute_shape_radius(rirura.GeoType.BOX, (1.0, 2.0, 2.0), None) == pytest.approx(3.0)
    moved = np.asarray(transform_inertia(2.0, np.eye(3), (1.0, 0.0, 0.0), rz.quat_identity()))
    np.testing.assert_allclose(moved, np.diag([1.0, 3.0, 3.0]), atol=1e-6)
    np.testing.assert_allclose(np.asarray(_inverse_inertia(np.eye(3) * 4.0)), np.eye(3) / 4.0)


def test_hull_of_cube_with_interior_points_and_qhull_errors():
    points = np.vstack([CORNERS * 2.0, np.random.default_rng(3).uniform(-0.9, 0.9, (30, 3))])
    vertices, faces = remesh_convex_hull(points)
    assert vertices.shape == (8, 3) and faces.shape == (12, 3)
    np.testing.assert_allclose(np.abs(vertices), 1.0)
    assert rirura.Mesh(vertices, faces).mass == pytest.approx(8.0, rel=1e-5)
    with pytest.raises(RuntimeError, match="qhull"):
        remesh_convex_hull(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32))
    with pytest.raises(RuntimeError, match="qhull"):
        remesh_convex_hull(np.zeros((3, 3)))


def test_oriented_box_of_an_axis_aligned_box():
    tf, half = compute_inertia_obb(CORNERS * np.array([4.0, 2.0, 1.0], np.float32) + 1.0)
    assert sorted(half) == pytest.approx([0.5, 1.0, 2.0], abs=1e-5)
    assert list(tf)[:3] == pytest.approx([1.0, 1.0, 1.0], abs=1e-5)


def test_heightfield_and_tet_mesh():
    hf = Heightfield(np.array([[0.0, 1.0, 2.0], [3.0, 4.0, 4.0]]), hx=2.0, hy=1.5)
    assert (hf.nrow, hf.ncol, hf.min_z, hf.max_z) == (2, 3, 0.0, 4.0)
    np.testing.assert_allclose(hf.data, [[0.0, 0.25, 0.5], [0.75, 1.0, 1.0]])
    assert rirura.Heightfield is Heightfield
    assert compute_shape_radius(rirura.GeoType.HFIELD, (1.0, 1.0, 1.0), hf) == pytest.approx(
        math.sqrt(4.0 + 2.25 + 16.0)
    )
    with pytest.raises(ValueError, match="nrow \\* ncol"):
        Heightfield(np.zeros(5), nrow=2, ncol=3)
    t = TetMesh(
        [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]],
        [0, 1, 2, 3],
        density=5.0,
        custom_attributes={"temp": ([1.5, 2.5, 3.5, 4.5], rirura.Model.AttributeFrequency.PARTICLE)},
    )
    assert t.density == 5.0 and t.k_mu is None
    assert t.surface_tri_indices.shape == (12,)
    assert TetMesh.compute_surface_triangles([0, 1, 2, 3]).tolist() == t.surface_tri_indices.tolist()
    assert t.custom_attributes["temp"][0] == [1.5, 2.5, 3.5, 4.5]
    with pytest.raises(ValueError, match="four vertex indices"):
        TetMesh(np.zeros((4, 3)), [0, 1, 2])


def test_package_layout():
    assert GeoType is rirura.GeoType and ShapeFlags is rirura.ShapeFlags
    assert int(MeshProperties.WATERTIGHT | MeshProperties.SURFACE_VELOCITY) == 3
    assert rirura.Mesh is rirura._src.geometry.types.Mesh


def test_builder_shapes_carry_meshes():
    b = rirura.ModelBuilder()
    m = cube()
    b.shape_source = [m, None]
    assert b.shape_source[0] is m
