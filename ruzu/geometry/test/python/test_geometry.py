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
