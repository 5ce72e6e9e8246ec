import numpy as np
import pytest

import ruzu as rz
from ruzu._src import geometry as g


def boxes(n):
    lowers = np.array([[2.0 * i, 0.0, 0.0] for i in range(n)], dtype=np.float32)
    return rz.from_numpy(lowers, dtype="vec3f"), rz.from_numpy(lowers + 1.0, dtype="vec3f")


def test_bvh_constructor_names():
    assert g.BvhConstructor.from_str("MeDiAn") == g.BvhConstructor.MEDIAN
    assert int(g.BvhConstructor.CUBQL) == -1
    with pytest.raises(ValueError, match="expected one of: sah, median, lbvh, cubql"):
        g.BvhConstructor.from_str("bogus")
    with pytest.raises(AttributeError):
        g.BvhConstructor.from_str(1)


def test_bvh_builds_and_refuses():
    lowers, uppers = boxes(4)
    bvh = g.Bvh(lowers, uppers, "median")
    assert bvh.id != 0
    assert bvh._constructor == g.BvhConstructor.MEDIAN
    bvh.refit()
    bvh.rebuild()
    assert bvh._constructor == g.BvhConstructor.SAH
    with pytest.raises(ValueError, match="leaf_size must be greater than or equal to 1, current value: 0"):
        g.Bvh(lowers, uppers, leaf_size=0)
    with pytest.raises(RuntimeError, match="The same number of lower and upper bounds"):
        g.Bvh(lowers, boxes(3)[1])


def test_mesh_points_replacement():
    points = rz.from_numpy(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32), dtype="vec3f")
    indices = rz.from_numpy(np.array([0, 1, 2], dtype=np.int32))
    mesh = g.Mesh(points, indices)
    assert mesh.id != 0
    moved = rz.from_numpy(np.array([[5, 0, 0], [6, 0, 0], [5, 1, 0]], dtype=np.float32), dtype="vec3f")
    mesh.points = moved
    with pytest.raises(RuntimeError, match="must have the same shape"):
        mesh.points = rz.zeros(2, dtype="vec3f")
    with pytest.raises(RuntimeError, match="Mesh indices should be a flattened 1d array"):
        g.Mesh(points, rz.zeros((1, 3), dtype="int32"))


def test_hash_grid():
    grid = g.HashGrid(8, 8, 8, device="cpu")
    assert grid._type_id == 1 and not grid.reserved
    grid.build(rz.zeros(4, dtype="vec3f"), 1.0)
    assert grid.reserved
    with pytest.raises(TypeError, match="HashGrid dimensions must be integers"):
        g.HashGrid(4.0, 1, 1)
    with pytest.raises(RuntimeError, match="Hash grid dimensions must be positive"):
        g.HashGrid(0, 1, 1)
    with pytest.raises(ValueError, match="Hash grid cell width must be positive, got -1.0"):
        grid.build(rz.zeros(4, dtype="vec3f"), -1.0)


def test_volume_refusals(tmp_path):
    assert g.Volume().id is None
    with pytest.raises(RuntimeError, match="Invalid grid buffer pointer"):
        g.Volume.load_from_address(0)
    with pytest.raises(RuntimeError, match="NanoVDB signature not found"):
        g.Volume.load_from_nvdb(b"\0" * 32)
    with pytest.raises(RuntimeError, match="Failed to create volume from input array"):
        g.Volume(rz.zeros(1024, dtype="uint8"))


def test_volume_from_dense_and_files(tmp_path):
    dense = np.arange(10 * 8 * 17, dtype=np.float32).reshape(10, 8, 17)
    volume = g.Volume.load_from_numpy(dense, min_world=(1.0, 2.0, 3.0), voxel_size=0.5, bg_value=-1.0)
    assert volume.get_tile_count() == 6
    assert volume.get_grid_info().type_str == "float"
    assert volume.get_voxel_size() == (0.5, 0.5, 0.5)
    path = tmp_path / "dense.nvdb"
    assert volume.save_to_nvdb(path, codec="zip") is path
    with open(path, "rb") as stream:
        loaded = g.Volume.load_from_nvdb(stream)
    assert bytes(loaded.array().numpy()) == bytes(volume.array().numpy())
    assert g.Volume.load_from_nvdb(path.read_bytes()).get_tile_count() == 6
    with pytest.raises(RuntimeError, match="Unsupported codec requested: ZIP"):
        volume.save_to_nvdb(tmp_path / "x.nvdb", codec="ZIP")


def test_volume_allocation():
    volume = g.Volume.allocate((0, 0, 0), (15, 15, 7), 1.0, bg_value=(0.0, 0.0, 0.0))
    assert volume.get_tile_count() == 4
    assert volume.get_grid_info().type_str == "Vec3f"
    with pytest.raises(ValueError, match="All voxel_size components must be finite and positive"):
        g.Volume.allocate((0, 0, 0), (1, 1, 1), 0.0)
    with pytest.raises(TypeError, match="voxel_size must be a numeric scalar or a sequence of 3 floats, got str"):
        g.Volume.allocate((0, 0, 0), (1, 1, 1), "1")


def int_points(rows):
    return rz.from_numpy(np.array(rows, dtype=np.int32))


def test_volume_rebuild_hands_back_the_callers_status():
    status = rz.zeros(1, dtype="uint32")
    volume = g.Volume.allocate_by_voxels(int_points([[0, 0, 0]]), 1.0, max_active_voxels=2)
    assert volume.get_rebuild_info() == g.Volume.RebuildInfo("voxels", 2, 2, 2, 2)
    assert volume.rebuild(int_points([[1, 0, 0], [2, 0, 0]]), status=status) is status
    assert status.numpy()[0] == g.Volume.REBUILD_SUCCESS
    assert volume.rebuild(int_points([[1, 0, 0], [2, 0, 0], [3, 0, 0]]), status) is status
    assert status.numpy()[0] == g.Volume.REBUILD_VOXEL_CAPACITY_EXCEEDED
    assert volume.rebuild(int_points([[4, 0, 0]])) is None
    assert volume.get_voxel_count() == 1
    with pytest.raises(RuntimeError, match="^Volume is not rebuildable$"):
        g.Volume.allocate_by_voxels(int_points([[0, 0, 0]]), 1.0).rebuild(None)


def test_volume_allocation_capacities_and_backgrounds():
    points = int_points([[0, 0, 0]])
    tiles = g.Volume.allocate_by_tiles(points, 1.0, max_tiles=100)
    assert tiles.get_rebuild_info() == ("tiles", 51200, 100, 100, 100)
    assert not g.Volume.allocate_by_tiles(points, 1.0, status=rz.zeros(1, dtype="int32")).is_rebuildable()
    assert g.Volume.allocate_by_tiles(points, 1.0, bg_value=None).get_grid_info().type_str == "Index"
    assert g.Volume.allocate((0, 0, 0), (15, 0, 0), 1.0, bg_value=None).get_tile_count() == 2
    assert g.Volume.allocate_by_tiles(points, 1.0, bg_value=[0, 0, 0]).get_grid_info().type_str == "Vec3f"
    for bad in ([1.0, 2.0], True):
        with pytest.raises(TypeError, match="Unsupported bg_value type for volume allocation .*Vec4f, Vec4d.$"):
            g.Volume.allocate_by_tiles(points, 1.0, bad)
    with pytest.raises(TypeError, match="^max_tiles must be an integer$"):
        g.Volume.allocate_by_tiles(points, 1.0, max_tiles="x")
    with pytest.raises(RuntimeError, match="^status must be a Ruzu array"):
        g.Volume.allocate_by_tiles(points, 1.0, rebuildable=True, status=rz.zeros(1, dtype="int32"))
    info = tiles.get_grid_info()
    assert list(info.translation) == [0.0, 0.0, 0.0]
    assert isinstance(info.transform_matrix, rz.types.mat33f)


@pytest.mark.parametrize(
    "value, expected",
    [(None, 1024), (5, 5), (7.9, 7), ("12", 12), (True, 1), (4294967295, 4294967295)],
)
def test_rebuild_capacity_conversions(value, expected):
    assert g._volume_rebuild_capacity(value, 1024, "max_tiles") == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("x", TypeError, "max_tiles must be an integer"),
        (0.5, ValueError, "max_tiles must be positive, got 0"),
        (-3, ValueError, "max_tiles must be positive, got -3"),
        (4294967296, ValueError, "max_tiles must fit in uint32, got 4294967296"),
        (10**30, ValueError, "max_tiles must fit in uint32, got " + str(10**30)),
    ],
)
def test_rebuild_capacity_refusals(value, error, message):
    with pytest.raises(error) as caught:
        g._volume_rebuild_capacity(value, None, "max_tiles")
    assert str(caught.value) == message
    if error is TypeError:
        assert isinstance(caught.value.__cause__, ValueError)
    with pytest.raises(TypeError, match="max_tiles must be an integer") as none_caught:
        g._volume_rebuild_capacity(None, None, "max_tiles")
    assert isinstance(none_caught.value.__cause__, TypeError)


def test_rebuild_argument_checks():
    cpu = rz.get_device("cpu")
    status = rz.zeros((2, 2), dtype="uint32")
    assert g._volume_rebuild_status_array(status, cpu) is status
    for bad in (rz.zeros(1, dtype="int32"), rz.zeros(0, dtype="uint32"), None):
        with pytest.raises(RuntimeError, match="status must be a Ruzu array with dtype uint32"):
            g._volume_rebuild_status_array(bad, cpu)
    mask = rz.zeros(3, dtype="int32")
    assert g._volume_point_mask_array(None, 5, cpu) is None
    assert g._volume_point_mask_array(mask, 3, cpu) is mask
    with pytest.raises(RuntimeError, match="^point_mask must have at least 4 entries$"):
        g._volume_point_mask_array(mask, 4, cpu)
    with pytest.raises(RuntimeError, match="point_mask must be a contiguous 1D Ruzu array"):
        g._volume_point_mask_array(rz.zeros(3, dtype="uint32"), 3, cpu)
    scalars = (rz.types.float32, rz.types.int32)
    assert g._is_contiguous_vec_like_array(rz.zeros(2, dtype="vec3i"), 3, scalars)
    assert not g._is_contiguous_vec_like_array(rz.zeros(2, dtype="vec3d"), 3, scalars)
    assert not g._is_contiguous_vec_like_array(np.zeros((2, 3), dtype=np.float32), 3, scalars)


def test_mesh_vars_describe_kernel_arguments():
    from ruzu._src.codegen import Var

    assert g.Mesh._Var is Var
    assert list(g.Mesh.vars) == ["points", "velocities", "indices"]
    assert all(v.type.ptr is None and v.type.size == 0 for v in g.Mesh.vars.values())
    assert g.Mesh.vars["indices"].type.dtype is rz.types.int32
    assert g.Mesh.__annotations__ == {"vars": "ClassVar[dict[str, _Var]]"}
