import numpy as np
import pytest

import ruzu._src.types as T

rng = np.random.default_rng(7)


def arr(value):
    return np.array(value, dtype=np.float64)


@pytest.mark.parametrize("cls, n", [(T.vec2f, 2), (T.vec3d, 3), (T.vec4f, 4), (T.spatial_vectord, 6)])
def test_vector_arithmetic_matches_numpy(cls, n):
    a, b = rng.uniform(-2, 2, n), rng.uniform(0.5, 2, n)
    va, vb = cls(*a), cls(*b)
    tol = 1e-6 if cls._rz_scalar_type_ is T.float32 else 1e-12
    np.testing.assert_allclose(arr(va + vb), arr(va) + arr(vb), rtol=tol)
    np.testing.assert_allclose(arr(va - vb), arr(va) - arr(vb), rtol=tol)
    np.testing.assert_allclose(arr(-va), -arr(va))
    np.testing.assert_allclose(arr(+va), arr(va))
    assert type(va + vb) is type(va)


def test_direct_results_keep_the_builtin_result_type():
    v = T.vec3(1, 2, 3)
    assert type(v + v) is T.vec3f and type(v * 2.0) is T.vec3f and type(2.0 * v) is T.vec3f
    assert list(v / 2.0) == [0.5, 1.0, 1.5]
    assert list(T.vec3i(7, 8, 9) % T.vec3i(4, 4, 4)) == [3, 0, 1]


def test_scalar_broadcast_and_pairwise_fallbacks():
    v = T.vec3(1, 2, 3)
    plus = v + 1.0  # no (vector, number) overload: element by element
    assert type(plus) is T.vector(length=3, dtype=T.float32) and list(plus) == [2, 3, 4]
    assert list(1.0 - v) == [0.0, -1.0, -2.0]
    assert list(v % 2.0) == [1.0, 0.0, 1.0]
    with pytest.raises(RuntimeError) as e:
        v + 1  # the integer asks (vec3f, int) and then (float32, int)
    assert str(e.value) == "Couldn't find a function 'add' compatible with the arguments 'float, int'"


@pytest.mark.parametrize(
    "expr, message",
    [
        (lambda: T.vec3(1, 2, 3) * T.vec3(1, 2, 3), "Couldn't find a function 'mul' compatible with the arguments 'vec3f, vec3f'"),
        (lambda: T.vec3(1, 2, 3) / T.vec3(1, 2, 3), "Couldn't find a function 'div' compatible with the arguments 'vec3f, vec3f'"),
        (lambda: T.vec3(1, 2, 3) + T.vec2(1, 2), "Couldn't find a function 'add' compatible with the arguments 'vec3f, vec2f'"),
        (lambda: T.vec3(1, 2, 3) + T.vec3d(1, 2, 3), "Couldn't find a function 'add' compatible with the arguments 'vec3f, vec3d'"),
        (lambda: T.vec3(1, 2, 3) + [1, 2, 3], "Couldn't find a function 'add' compatible with the arguments 'vec3f, list'"),
        (lambda: [1, 2, 3] + T.vec3(1, 2, 3), "Couldn't find a function 'add' compatible with the arguments 'list, vec3f'"),
    ],
)
def test_operand_types_without_an_overload(expr, message):
    with pytest.raises(RuntimeError) as e:
        expr()
    assert str(e.value) == message


def test_vectors_of_length_five_pair_element_by_element():
    V5 = T.vector(5, T.float32)
    a, b = V5(1, 2, 3, 4, 5), V5(5, 4, 3, 2, 1)
    assert list(a + b) == [6.0] * 5 and list(-a) == [-1, -2, -3, -4, -5]
    with pytest.raises(RuntimeError):
        a * b  # cw is off for products


def test_augmented_assignment_rebinds():
    v = T.vec3(1, 2, 3)
    a = v
    a += T.vec3(1, 1, 1)
    assert list(v) == [1, 2, 3] and list(a) == [2, 3, 4]


@pytest.mark.parametrize("cls", [T.mat22f, T.mat33d, T.mat44f])
def test_matrix_products_match_numpy(cls):
    n = cls._shape_[0]
    a, b = rng.uniform(-1, 1, (n, n)), rng.uniform(-1, 1, (n, n))
    x = rng.uniform(-1, 1, n)
    ma, mb = cls(a), cls(b)
    vec = T.vector(length=n, dtype=cls._rz_scalar_type_) if n != 4 else (T.vec4f if cls is T.mat44f else T.vec4d)
    tol = 1e-5 if cls._rz_scalar_type_ is T.float32 else 1e-12
    np.testing.assert_allclose(arr(ma @ mb), arr(ma) @ arr(mb), rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ma * mb), arr(ma) @ arr(mb), rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ma @ vec(*x)), arr(ma) @ arr(vec(*x)), rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(vec(*x) @ ma), arr(vec(*x)) @ arr(ma), rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ma + mb), arr(ma) + arr(mb), rtol=tol)
    np.testing.assert_allclose(arr(2.0 * ma if cls._rz_scalar_type_ is T.float32 else ma * T.float64(2.0)), 2 * arr(ma), rtol=tol)


def test_matrix_fallbacks_work_row_by_row():
    M = T.matrix((2, 3), T.float32)
    m = M(1, 2, 3, 4, 5, 6)
    assert [list(r) for r in -m] == [[-1, -2, -3], [-4, -5, -6]]
    assert [list(r) for r in m * 2.0] == [[2, 4, 6], [8, 10, 12]]
    assert [list(r) for r in m + m] == [[2, 4, 6], [8, 10, 12]]
    assert type(m + m) is M


def test_vector_classes_have_no_matrix_product():
    with pytest.raises(TypeError):
        T.vec3() @ T.vec3()


def test_quaternion_results():
    q = T.quatf(0, 0, 0, 1)
    assert type(q + q) is T.quatf and list(q + q) == [0, 0, 0, 2]
    fallback = q + 1.0
    assert type(fallback) is T.vector(length=4, dtype=T.float32)


def test_half_vectors_round_each_operation():
    h = T.vec3h(1.0, 2.0, 3.0)
    s = h + T.vec3h(0.0009765625, 0.0, 0.0)  # 1 + 2^-10 is exactly representable
    assert type(s) is T.vec3h and s[0] == 1.0009765625
    t = h + T.vec3h(0.0001, 0.0, 0.0)  # rounds back to 1
    assert t[0] == 1.0


def test_operator_functions_are_reachable():
    v = T.vec3(1, 2, 3)
    assert list(T._binary_op(v, "add", 1.0, T.vec3f)) == [2, 3, 4]
    assert list(T._rbinary_op(v, "sub", 1.0, T.vec3f)) == [0, -1, -2]
    assert list(T._unary_op(v, "neg", T.vec3f)) == [-1, -2, -3]


def test_resolutions_are_cached_per_operator_class_and_operand_type():
    V = T.vector(length=3, dtype=T.float32)
    T.vec3(1, 2, 3) + 1.0
    assert T._binary_builtin_cache[("add", V, float)][1] is T.BuiltinOpDispatchKind.BROADCAST_SCALAR
    2.0 * T.vec3(1, 2, 3)
    assert T._rbinary_builtin_cache[("mul", V, float)][1] is T.BuiltinOpDispatchKind.DIRECT
    with pytest.raises(RuntimeError):
        T.vec3(1, 2, 3) * T.vec3(1, 2, 3)
    assert ("mul", V, T.vec3f) not in T._binary_builtin_cache
    -T.matrix((2, 3), T.float32)()
    assert T._unary_builtin_cache[("neg", T.matrix((2, 3), T.float32))][1] is T.BuiltinOpDispatchKind.COMPONENT_WISE
    assert [k.value for k in T.BuiltinOpDispatchKind] == [1, 2, 3]
