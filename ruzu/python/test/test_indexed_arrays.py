import numpy as np
import pytest

import ruzu as rz

DEVICES = ["cpu", "metal:0"]


def indices(values, device="cpu"):
    return rz.array(np.array(values, dtype=np.int32), device=device)


@pytest.mark.parametrize("device", DEVICES)
def test_host_access_goes_through_a_dense_copy_of_the_selected_elements(device):
    source = rz.array(np.array([10, 11, 12, 13], dtype=np.float32), device=device)
    view = rz.indexedarray(source, indices([2, 0], device))
    assert (view.type_id, view.is_contiguous, view.shape, view.size) == (1, False, (2,), 2)
    assert isinstance(view, rz.Array) and rz.types.is_array(view)
    dense = view.contiguous()
    assert type(dense) is rz.array and dense.ptr != source.ptr
    np.testing.assert_array_equal(dense.numpy(), [12, 10])
    dense.fill_(0)
    np.testing.assert_array_equal(source.numpy(), [10, 11, 12, 13])
    assert view.numpy().tolist() == view.list() == [12.0, 10.0]
    assert view.to(device) is view and view.to(rz.get_device(device)) is view
    other = "cpu" if device == "metal:0" else "metal:0"
    moved = view.to(other)
    assert type(moved) is rz.array and moved.is_contiguous and moved.device == other


def test_writes_reach_exactly_the_selected_elements():
    source = rz.array(np.arange(6, dtype=np.float32).reshape(2, 3))
    view = rz.indexedarray(source, [None, indices([2, 0])])
    view.assign([[1, 2], [3, 4]])
    np.testing.assert_array_equal(source.numpy(), [[2, 1, 1], [4, 4, 3]])
    view.assign(rz.full((2, 2), 7.0))
    np.testing.assert_array_equal(source.numpy(), [[7, 1, 7], [7, 4, 7]])
    view.zero_()
    np.testing.assert_array_equal(source.numpy(), [[0, 1, 0], [0, 4, 0]])
    view.fill_(5)
    np.testing.assert_array_equal(source.numpy(), [[5, 1, 5], [5, 4, 5]])
    np.testing.assert_array_equal((view * 2).numpy(), [[10, 10], [10, 10]])
    with pytest.raises(RuntimeError, match=r"^Incompatible array shapes"):
        view.assign([1, 2, 3])
    with pytest.raises(ValueError, match="^Failed to convert the value to the array data type: could not convert"):
        view.fill_("x")


@pytest.mark.parametrize(
    "given, shape",
    [(lambda i: [i], (5, 20)), (lambda i: [None, i], (10, 5)), (lambda i: i, (5, 20)), (lambda i: None, (10, 20))],
)
def test_indexed_shape(given, shape):
    assert rz.indexedarray(rz.zeros((10, 20)), given(indices(range(5)))).shape == shape


def test_empty_indexed_arrays_describe_parameters():
    empty = rz.indexedarray()
    assert (empty.ndim, empty.shape, empty.size, empty.device, empty.dtype) == (1, (0,), 0, None, None)
    assert str(empty) == "indexedarrayNone"
    described = rz.indexedarray(dtype=float, ndim=3)
    assert (described.dtype, described.shape) == (rz.float32, (0, 0, 0))
    assert rz.indexedarray(ndim=0).ndim == 1


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda s: rz.indexedarray(s, [indices([0])] * 3), r"Number of indices provided \(3\) exceeds number of dimensions \(2\)"),
        (lambda s: rz.indexedarray(s, [rz.zeros(2, dtype=rz.int64)]), "Index array must use int32, got dtype int64"),
        (lambda s: rz.indexedarray(s, [rz.zeros((2, 2), dtype=rz.int64, device="metal:0")]), "Index array must be one-dimensional, got 2"),
        (lambda s: rz.indexedarray(s, [indices([0], "metal:0")]), r"Index array device \(metal:0 does not match data array device \(cpu\)\)"),
        (lambda s: rz.indexedarray(s, [3]), "Indices must be a Ruzu array, got <class 'int'>"),
        (lambda s: rz.indexedarray(s, {}), "Indices must be a single Ruzu array or a list of Ruzu arrays"),
        (lambda s: rz.indexedarray([1, 2]), "Indexed array data must be a Ruzu array"),
        (lambda s: rz.indexedarray(s, dtype=int), r"Requested dtype \(.*int32'>\) does not match dtype of data array \(.*float32'>\)"),
        (lambda s: rz.indexedarray2d(rz.zeros((2, 2, 2)), ndim=3), r"Requested dimensionality \(2\) does not match dimensionality of data array \(3\)"),
    ],
)
def test_refused_constructions(make, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        make(rz.zeros((4, 4)))
