import numpy as np
import pytest

import ruzu as rz
import ruzu_test_kernels  # noqa: F401  (registers the "ruzu.test" kernels)

DEVICES = ["cpu", "metal:0"]


def saxpy():
    return rz.get_kernel("ruzu.test", "saxpy")


def test_devices_and_default():
    assert [str(d) for d in rz.get_devices()] == DEVICES
    assert rz.get_device() == "cpu"
    assert rz.get_device("metal").is_metal
    with rz.ScopedDevice("metal:0") as device:
        assert device == "metal:0"
        assert rz.zeros(2).device == "metal:0"
    assert rz.get_device() == "cpu"
    with pytest.raises(ValueError, match="^Invalid device identifier: cuda:0$"):
        rz.get_device("cuda:0")


@pytest.mark.parametrize("device", DEVICES)
def test_creation_layouts(device):
    a = rz.zeros((2, 3), dtype="vec3f", device=device)
    assert (a.shape, a.strides, a.ndim, a.size, a.capacity) == ((2, 3), (36, 12), 2, 6, 72)
    assert a.dtype is rz.vec3f and a.device == device and a.is_contiguous
    assert a.numpy().shape == (2, 3, 3)
    assert rz.zeros(4, dtype=int).dtype is rz.int32
    assert rz.zeros(4).dtype is rz.float32
    assert rz.zeros(4, dtype=rz.mat33d).dtype is rz.mat33d
    np.testing.assert_array_equal(rz.full(3, 2.5, device=device).numpy(), [2.5, 2.5, 2.5])
    np.testing.assert_array_equal(
        rz.full(2, (1, 2, 3), dtype="vec3f", device=device).numpy(), [[1, 2, 3], [1, 2, 3]])


def test_like_creation_keeps_dtype_shape_and_device():
    a = rz.full((2, 2), 3.0, dtype="float64", device="metal:0")
    z = rz.zeros_like(a)
    assert (z.dtype, z.shape, z.device) == (rz.float64, (2, 2), "metal:0")
    assert rz.empty_like(a, device="cpu").device == "cpu"
    np.testing.assert_array_equal(z.numpy(), np.zeros((2, 2)))
    np.testing.assert_array_equal(rz.ones(2, dtype="vec2f").numpy(), [[1, 1], [1, 1]])


def test_from_numpy_is_a_view_and_numpy_returns_a_view():
    source = np.arange(6, dtype=np.float32)
    a = rz.from_numpy(source)
    assert a.ptr == source.ctypes.data
    back = a.numpy()
    assert back.ctypes.data == source.ctypes.data
    source[0] = 42.0
    assert back[0] == 42.0
    del source  # the array keeps NumPy's memory alive
    assert a.numpy()[0] == 42.0


def test_vectors_from_numpy_take_the_trailing_extent():
    a = rz.from_numpy(np.ones((4, 3), dtype=np.float32), dtype="vec3f")
    assert a.shape == (4,) and a.dtype is rz.vec3f
    with pytest.raises(RuntimeError, match="does not fit the dtype vec3f"):
        rz.from_numpy(np.ones((4, 2), dtype=np.float32), dtype="vec3f")


def test_array_interface_and_buffer_protocol_share_memory():
    a = rz.zeros((3, 2), dtype="vec2d")
    interface = a.__array_interface__
    assert interface["shape"] == (3, 2, 2)
    assert interface["typestr"] == "<f8"
    assert interface["data"] == (a.ptr, False)
    view = np.asarray(a)
    view[1, 0, 1] = 7.0
    assert a.numpy()[1, 0, 1] == 7.0
    mv = memoryview(a)
    assert (mv.format, mv.shape, mv.strides) == ("d", (3, 2, 2), (32, 16, 8))


@pytest.mark.parametrize("dest_device", DEVICES)
@pytest.mark.parametrize("src_device", DEVICES)
def test_copy_between_devices(dest_device, src_device):
    src = rz.array(data=np.arange(5, dtype=np.int32), device=src_device)
    dest = rz.zeros(6, dtype="int32", device=dest_device)
    rz.copy(dest, src, dest_offset=1, src_offset=2, count=3)
    np.testing.assert_array_equal(dest.numpy(), [0, 2, 3, 4, 0, 0])
    assert rz.clone(src, device=dest_device).device == dest_device


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda a, b: rz.copy(a, 3), RuntimeError, "Copy source and destination must be arrays"),
        (lambda a, b: rz.copy(a, b, count=-1), RuntimeError, "Copy count must be non-negative, got -1"),
        (lambda a, b: rz.copy(rz.zeros(2, dtype="float64"), b), RuntimeError,
         "Incompatible array data types: destination dtype=float64, source dtype=float32"),
        (lambda a, b: a.reshape((5,)), RuntimeError,
         r"cannot reshape array of shape \(4,\) \(size 4\) into shape \(5,\) \(size 5\)"),
        (lambda a, b: a.reshape(None), RuntimeError, "shape parameter is required."),
        (lambda a, b: a[0], RuntimeError, "Item indexing is not supported on rz.array objects"),
        (lambda a, b: a[::0], ValueError, "slice step cannot be zero"),
        (lambda a, b: a[[0]], RuntimeError, r"Invalid index: \[0\]"),
        (lambda a, b: rz.zeros((1, 1, 1, 1, 1)), RuntimeError,
         r"Failed to create array with shape \(1, 1, 1, 1, 1\), the maximum number of dimensions is 4"),
        (lambda a, b: rz.zeros(3, dtype="nothing"), TypeError, "A concrete type is required"),
    ],
)
def test_refused_calls(call, kind, message):
    a = rz.zeros(4)
    b = rz.zeros(4)
    with pytest.raises(kind, match=message):
        call(a, b)


def test_indexing_and_transposed_views():
    a = rz.array(data=np.arange(12, dtype=np.float32).reshape(3, 4))
    np.testing.assert_array_equal(a[1].numpy(), [4, 5, 6, 7])
    np.testing.assert_array_equal(a[:, 2].numpy(), [2, 6, 10])
    np.testing.assert_array_equal(a[1:, ::2].numpy(), [[4, 6], [8, 10]])
    t = a.transpose()
    assert t.shape == (4, 3) and not t.is_contiguous
    np.testing.assert_array_equal(t.numpy(), np.arange(12).reshape(3, 4).T)


@pytest.mark.parametrize("device", DEVICES)
def test_launch_forward_and_backward(device):
    x = rz.array(data=np.array([1, 2, 3], dtype=np.float32), device=device)
    y = rz.full(3, 1.0, device=device)
    rz.launch(saxpy(), 3, inputs=[2.0, x], outputs=[y], device=device)
    np.testing.assert_array_equal(y.numpy(), [3, 5, 7])
    adj_x = rz.zeros(3, device=device)
    adj_y = rz.full(3, 1.0, device=device)
    rz.launch(saxpy(), 3, inputs=[2.0, x, y], adj_inputs=[0.0, adj_x, adj_y], device=device,
              adjoint=True)
    np.testing.assert_array_equal(adj_x.numpy(), [2, 2, 2])


def test_launch_with_value_types_and_blocks(monkeypatch):
    monkeypatch.setattr(rz.config, "enable_cpu_blocks", True)
    integrate = rz.get_kernel("ruzu.test", "integrate")
    x = rz.zeros(2, dtype="transformf")
    v = rz.array(data=np.array([[1, 0, 0], [0, 2, 0]], dtype=np.float32), dtype="vec3f")
    rz.launch(integrate, 2, inputs=[x, v, 0.5])
    np.testing.assert_allclose(x.numpy()[:, :3], [[0.5, 0, 0], [0, 1, 0]])
    sums = rz.zeros(2)
    rz.launch(rz.get_kernel("ruzu.test", "block_sum"), 8,
              inputs=[rz.full(8, 1.0), rz.zeros(8), sums], block_dim=4)
    np.testing.assert_array_equal(sums.numpy(), [8, 8])


@pytest.mark.parametrize("device", DEVICES)
def test_tiled_launch_gives_lanes_their_block_coordinates(device, monkeypatch):
    monkeypatch.setattr(rz.config, "enable_cpu_blocks", True)
    out = rz.zeros((2, 4), dtype="vec2i", device=device)
    rz.launch_tiled(rz.get_kernel("ruzu.test", "coords"), dim=(2,), block_dim=4, inputs=[out],
                    device=device)
    np.testing.assert_array_equal(out.numpy()[1], [[1, 0], [1, 1], [1, 2], [1, 3]])
    with pytest.raises(RuntimeError, match="requires a grid with fewer than 4 dimensions"):
        rz.launch_tiled(rz.get_kernel("ruzu.test", "coords"), dim=(1, 1, 1, 1), block_dim=4,
                        inputs=[out])


@pytest.mark.parametrize(
    "device, requested, cpu_blocks, expected",
    [("cpu", None, True, 1), ("cpu", 64, False, 1), ("cpu", 64, True, 64), ("cpu", 1, True, 1),
     ("metal:0", None, False, 256), ("metal:0", 0, False, 256), ("metal:0", 2048, False, 2048)],
)
def test_block_dim_resolution_reads_the_setting(device, requested, cpu_blocks, expected,
                                                monkeypatch):
    from ruzu._src import context
    assert rz.config.enable_cpu_blocks is False  # the default
    monkeypatch.setattr(rz.config, "enable_cpu_blocks", cpu_blocks)
    monkeypatch.delenv("RZ_METAL_BLOCK_DIM1", raising=False)
    assert context._resolve_launch_block_dim(rz.get_device(device), requested) == expected
    monkeypatch.setenv("RZ_METAL_BLOCK_DIM1", "0")  # read at every call
    assert context._resolve_launch_block_dim(rz.get_device(device), requested) == (
        1 if device == "metal:0" else expected)


def test_launch_bounds_fold_trailing_dimensions():
    from ruzu._src import context
    bounds = context._build_launch_bounds_from_tuple((2, 3, 4), 1)
    assert (list(bounds.shape), bounds.size, bounds.coord_mult) == ([2], 24, 12)
    bounds = context._build_launch_bounds_from_tuple((10,), 2)
    assert (list(bounds.shape), bounds.size, bounds.coord_mult) == ([10, 1], 10, 1)
    with pytest.raises(ValueError, match="^Unsupported launch bounds dimensionality: 5$"):
        context._build_launch_bounds_from_tuple((2,), 5)


@pytest.mark.parametrize("device", DEVICES)
def test_a_one_dimensional_kernel_over_two_dimensions_repeats_its_coordinates(device):
    y = rz.zeros(3, device=device)
    rz.launch(saxpy(), (3, 2), inputs=[1.0, rz.full(3, 1.0, device=device), y], device=device)
    np.testing.assert_array_equal(y.numpy(), [2, 2, 2])  # every element updated twice


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda k: rz.launch(len, 1), "Error launching kernel, can only launch functions decorated with @rz.kernel."),
        (lambda k: rz.launch(k, 3, inputs=[1.0]),
         "Error launching kernel 'saxpy', passed 1 arguments but kernel requires 3."),
        (lambda k: rz.launch(k, 3, inputs=[1.0, rz.zeros(3, dtype="float64"), rz.zeros(3)]),
         "Error launching kernel 'saxpy', argument 'x' expects an array with dtype=float32 but passed array has dtype=float64."),
        (lambda k: rz.launch(k, 3, inputs=[1.0, 2.0, rz.zeros(3)]),
         "Error launching kernel 'saxpy', argument 'x' expects an array of type array(ndim=1, dtype=float32), but passed value has type float."),
        (lambda k: rz.launch(k, 3, inputs=[1.0, rz.zeros(3), rz.zeros(3)], block_dim=4096),
         "block_dim must be at most 1024 on CPU, got 4096"),
    ],
)
def test_refused_launches(call, message):
    with pytest.raises((RuntimeError, ValueError)) as info:
        call(saxpy())
    assert str(info.value) == message


@pytest.mark.parametrize("device", DEVICES)
def test_list_is_flat_with_value_objects_for_composite_elements(device):
    m = rz.array(np.arange(6, dtype=np.float32).reshape(2, 3), device=device)
    assert m.list() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert m.transpose().list() == [0.0, 3.0, 1.0, 4.0, 2.0, 5.0]
    v = rz.array(np.arange(9, dtype=np.float32).reshape(3, 3), dtype="vec3f", device=device)
    items = v[::2].list()
    assert all(type(x) is rz.vec3f for x in items)
    assert [list(x) for x in items] == [[0, 1, 2], [6, 7, 8]]


@pytest.mark.parametrize(
    "name, shape",
    [
        ("vec2h", (2,)), ("vec3f", (3,)), ("vec4d", (4,)), ("vec3i", (3,)), ("vec2ub", (2,)),
        ("mat22h", (2, 2)), ("mat33f", (3, 3)), ("mat44d", (4, 4)),
        ("quath", (4,)), ("quatf", (4,)), ("quatd", (4,)),
        ("transformh", (7,)), ("transformf", (7,)), ("transformd", (7,)),
        ("spatial_vectorf", (6,)), ("spatial_matrixd", (6, 6)),
    ],
)
def test_zeros_take_every_value_class_as_dtype(name, shape):
    cls = getattr(rz, name)
    by_class = rz.zeros(3, dtype=cls)
    by_name = rz.zeros(3, dtype=name)
    assert by_class.dtype is cls and by_name.dtype is cls
    assert by_class.numpy().shape == (3, *shape)
    assert not by_class.numpy().any()


def test_zeros_take_constructed_vector_types():
    cls = rz.types.vector(3, rz.float64)
    assert rz.zeros(2, dtype=cls).numpy().shape == (2, 3)
