import typing

import numpy as np
import pytest

import ruzu as rz

DEVICES = ["cpu", "metal:0"]


@pytest.fixture
def calls(monkeypatch):
    """Replaces rz.map with a recorder; the operators must look it up at every call."""
    recorded = []

    def fake_map(function, *operands, **kwargs):
        recorded.append((function, operands, kwargs))
        return "result"

    monkeypatch.setattr(rz, "map", fake_map)
    return recorded


def test_operators_hand_their_function_and_operands_to_map_in_expression_order(calls):
    a = rz.zeros(2)
    b = rz.zeros(2)
    cases = [
        (lambda: a + b, rz.add, (a, b)),
        (lambda: 3 + a, rz.add, (3, a)),
        (lambda: 3 - a, rz.sub, (3, a)),
        (lambda: a * 2.0, rz.mul, (a, 2.0)),
        (lambda: 2.0 * a, rz.mul, (2.0, a)),
        (lambda: a / b, rz.div, (a, b)),
        (lambda: 1 / a, rz.div, (1, a)),
        (lambda: a // b, rz.floordiv, (a, b)),
        (lambda: 5 // a, rz.floordiv, (5, a)),
        (lambda: a % 3, rz.mod, (a, 3)),
        (lambda: 3 % a, rz.mod, (3, a)),
        (lambda: a**b, rz.pow, (a, b)),
        (lambda: 2**a, rz.pow, (2, a)),
        (lambda: -a, rz.neg, (a,)),
        (lambda: +a, rz.pos, (a,)),
    ]
    for expression, function, operands in cases:
        calls.clear()
        assert expression() == "result"
        assert len(calls) == 1
        assert calls[0][0] is function
        assert all(x is y for x, y in zip(calls[0][1], operands)) and len(calls[0][1]) == len(operands)
        assert calls[0][2] == {}


@pytest.mark.parametrize(
    "apply, function",
    [
        (lambda x, y: x.__iadd__(y), "add"),
        (lambda x, y: x.__isub__(y), "sub"),
        (lambda x, y: x.__imul__(y), "mul"),
        (lambda x, y: x.__itruediv__(y), "div"),
        (lambda x, y: x.__ifloordiv__(y), "floordiv"),
        (lambda x, y: x.__imod__(y), "mod"),
        (lambda x, y: x.__ipow__(y), "pow"),
    ],
)
def test_in_place_operators_write_into_self_and_return_it(calls, apply, function):
    a = rz.zeros(2)
    assert apply(a, 4) is a
    ((called, operands, kwargs),) = calls
    assert called is getattr(rz, function)
    assert operands[0] is a and operands[1] == 4
    assert kwargs.keys() == {"out"} and kwargs["out"] is a


def test_replacing_a_builtin_function_takes_effect_at_the_next_call(calls, monkeypatch):
    a = rz.zeros(2)
    marker = object()
    monkeypatch.setattr(rz, "add", marker)
    a + a
    assert calls[0][0] is marker


@pytest.mark.parametrize("device", DEVICES)
def test_arithmetic_results(device):
    a = rz.array(np.array([1.0, -2.0, 7.0], dtype=np.float32), device=device)
    b = rz.array(np.array([4.0, 3.0, -2.0], dtype=np.float32), device=device)
    np.testing.assert_array_equal((a + b).numpy(), [5, 1, 5])
    np.testing.assert_array_equal((2.0 - a).numpy(), [1, 4, -5])
    np.testing.assert_array_equal((a / 2).numpy(), [0.5, -1, 3.5])
    np.testing.assert_array_equal((a // b).numpy(), [0, -1, -4])
    np.testing.assert_array_equal((a % b).numpy(), [1, 1, -1])
    np.testing.assert_array_equal((a**2).numpy(), [1, 4, 49])
    np.testing.assert_array_equal((+a).numpy(), a.numpy())
    assert (+a).ptr != a.ptr  # a new array, not the operand
    assert (a + b).device == device
    c = a
    a += b
    assert c is a
    np.testing.assert_array_equal(c.numpy(), [5, 1, 5])
    v = rz.full(2, (1, 2, 3), dtype="vec3f", device=device)
    np.testing.assert_array_equal((v * 2).numpy(), [[2, 4, 6], [2, 4, 6]])


def test_integer_arrays_follow_python_division_and_refuse_fractions():
    a = rz.array(np.array([7, -7], dtype=np.int32))
    np.testing.assert_array_equal((a // 2).numpy(), [3, -4])
    np.testing.assert_array_equal((a % -2).numpy(), [-1, -1])
    with pytest.raises(TypeError, match=r"^rz.map\(add\): cannot apply the fractional number 0.5"):
        a + 0.5
    with pytest.raises(ValueError, match=r"^rz.map\(floordiv\): integer division by zero$"):
        a // 0


def test_map_errors_propagate_and_operators_never_return_not_implemented():
    a = rz.zeros(3)
    with pytest.raises(TypeError, match=r"^rz.map\(add\) does not accept operands of type str$"):
        a + "x"
    with pytest.raises(ValueError, match=r"^rz.map\(mul\): operand shapes differ: \(3,\) and \(2,\)$"):
        a * rz.zeros(2)
    with pytest.raises(TypeError, match=r"^rz.map expects a built-in element-wise function"):
        rz.map(len, a)
    with pytest.raises(TypeError):
        pow(a, 2, 3)  # no modulo form
    out = rz.zeros(3)
    assert rz.map(rz.add, a, 1.0, out=out) is out
    np.testing.assert_array_equal(out.numpy(), [1, 1, 1])


def test_matrix_multiplication_is_refused_between_arrays_only():
    a = rz.zeros(2)
    message = r"^Matrix multiplication \(@\) is not supported for rz.array objects. Use tile primitives instead.$"
    for other in (rz.zeros(2), rz.array2d[float]):
        with pytest.raises(TypeError, match=message):
            a @ other
        with pytest.raises(TypeError, match=message):
            other @ a
    for expression in (lambda: a @ 2, lambda: 2 @ a):
        with pytest.raises(TypeError, match="unsupported operand type"):
            expression()


def test_array_is_the_generic_operator_base_of_array():
    a = rz.zeros(2)
    assert isinstance(a, rz.Array) and rz.Array is rz.types.Array
    assert list(rz.Array.__annotations__) == ["device", "dtype", "ndim", "size"]
    assert rz.Array[rz.float32, 2].__origin__ is rz.Array
    assert rz.types.is_array(a)


def test_fixed_dimension_aliases_create_plain_arrays_with_their_dimension_count():
    a = rz.array2d(shape=(3, 4), dtype=rz.float32)
    assert type(a) is rz.array and not isinstance(a, rz.array2d)
    assert (a.shape, a.ndim) == ((3, 4), 2)
    data = rz.array1d(np.arange(3, dtype=np.float32), ndim=3)
    np.testing.assert_array_equal(data.numpy(), [0, 1, 2])
    assert rz.array3d.__doc__ == "Create or annotate a 3-dimensional :class:`ruzu.array`."
    assert issubclass(rz.array4d, rz.Array) and not issubclass(rz.array4d, rz.array)


@pytest.mark.parametrize(
    "alias, dtype, expected_dtype, ndim",
    [
        (rz.array2d, rz.float32, rz.float32, 2),
        (rz.array1d, float, rz.float32, 1),
        (rz.array3d, int, rz.int32, 3),
        (rz.array4d, typing.Any, typing.Any, 4),
    ],
)
def test_fixed_dimension_aliases_annotate(alias, dtype, expected_dtype, ndim):
    annotation = alias[dtype]
    assert annotation.dtype is expected_dtype and annotation.ndim == ndim
    assert annotation._concrete_cls is rz.array


def test_fixed_dimension_alias_subscription_takes_one_type():
    with pytest.raises(TypeError, match=r"^rz.array3d expects a single type parameter \(dtype\), got 2$"):
        rz.array3d[rz.float32, 3]
    with pytest.raises(TypeError, match=r"^rz.array1d expects a single type parameter \(dtype\), got 1$"):
        rz.array1d[(rz.float32,)]


@pytest.mark.parametrize(
    "key, message",
    [
        (slice(None, 10), "0:10:1"),  # no clamping
        (slice(-10, None), "-5:5:1"),
        (slice(2, 1), "2:1:1"),
        (slice(5, 5), "5:5:1"),
        (slice(7, None, -1), "7:5:-1"),  # a backwards start past the end reads nothing
    ],
)
def test_slices_out_of_range_are_refused(key, message):
    a = rz.array(np.arange(5, dtype=np.float32))
    with pytest.raises(RuntimeError, match=f"^Invalid indexing in slice: {message}$"):
        a[key]


def test_slices_of_zero_extent_and_negative_steps():
    a = rz.array(np.arange(5, dtype=np.float32))
    assert a[2:2].shape == (0,)
    assert a[0:1:-2].shape == (0,)
    with pytest.raises(ValueError, match="^Array shapes must be non-negative, got -5 in dimension 0$"):
        a[::-1]
    with pytest.raises(RuntimeError, match="^Invalid indexing in slice: 0:0:1$"):
        rz.zeros(0)[:]
    m = rz.array(np.arange(12, dtype=np.float32).reshape(4, 3))
    assert (m[::2].shape, m[::2].strides) == ((2, 3), (24, 4))
    assert m[0:3:2].shape == (2, 3)
    assert m[1:3].ptr == m.ptr + 12


@pytest.mark.parametrize(
    "args, dtype, ndim, size, shape, strides",
    [
        ((float, 3), rz.float32, 1, 3, (3,), (4,)),
        ((int, (2, 3)), rz.int32, 2, 6, (2, 3), (12, 4)),
        ((bool, [2, 2]), rz.bool, 2, 4, [2, 2], (2, 1)),
        ((), typing.Any, 1, 0, (0,), (0,)),
    ],
)
def test_fixed_arrays_describe_a_stack_array_without_storage(args, dtype, ndim, size, shape, strides):
    f = rz.fixedarray(*args)
    assert (f.dtype, f.ndim, f.size, f.shape, f.strides) == (dtype, ndim, size, shape, strides)
    assert type(f.shape) is type(shape)
    assert isinstance(f, rz.array) and rz.types.is_array(f)
    assert f.ptr is None and f.device is None


def test_fixed_arrays_refuse_negative_extents():
    with pytest.raises(ValueError, match="^Array shapes must be non-negative"):
        rz.fixedarray(rz.float32, -1)
