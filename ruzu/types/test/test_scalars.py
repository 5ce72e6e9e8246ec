import math

import numpy as np
import pytest

import ruzu._src.types as T


@pytest.mark.parametrize(
    "make, text, rep, index",
    [
        (lambda: T.float32(1), "1", "float32(1)", None),
        (lambda: T.float16(0.1), "0.1", "float16(0.1)", None),
        (lambda: T.int8(300), "44", "int8(44)", 44),
        (lambda: T.int8(200), "-56", "int8(-56)", -56),
        (lambda: T.uint8(-1), "255", "uint8(255)", 255),
        (lambda: T.int16(40000), "-25536", "int16(-25536)", -25536),
        (lambda: T.bool(5), "True", "bool(True)", None),
        (lambda: T.bool(0.0), "False", "bool(False)", None),
    ],
)
def test_text_forms_and_integer_wrap(make, text, rep, index):
    value = make()
    assert str(value) == text
    assert repr(value) == rep
    if index is not None:
        assert value.__index__() == index


def test_value_is_kept_unchanged_and_defaults():
    assert T.float32(1).value == 1 and type(T.float32(1).value) is int
    assert T.float16(0.1).value == 0.1
    assert T.int32().value == 0
    assert T.bool().value is False
    big = T.int8(300)
    assert int(big) == 300 and hash(big) == hash(300)


def test_abs_round_and_subclass_identity():
    assert str(abs(T.int8(-128))) == "-128" and abs(T.int8(-128)).value == 128
    r = round(T.float32(2.5))
    assert type(r) is T.float32 and r.value == 2 and type(r.value) is int
    assert round(T.float32(2.567), 2).value == pytest.approx(2.57)

    class mine(T.float32):
        pass

    assert type(abs(mine(-2.0))) is mine and repr(mine(1.5)) == "mine(1.5)"


def test_int32_holding_a_float_converts_but_does_not_index():
    v = T.int32(2.5)
    assert int(v) == 2
    with pytest.raises(TypeError):
        str(v)


def test_bool_conversions_and_identity_equality():
    b = T.bool(5)
    assert int(b) == 1 and float(b) == 1.0
    assert T.bool(1) != T.bool(1)


def test_bool_hashes_follow_identity_equality():
    kept = [T.bool(1) for _ in range(4)]  # one truth value, four unequal values
    assert len({hash(v) for v in kept}) == 4
    table = {v: i for i, v in enumerate(kept)}
    assert [table[v] for v in kept] == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "make, value, other",
    [(T.int32, 7, 8), (T.float32, 2.5, 3.5), (T.float16, 0.5, 0.25), (T.uint64, 2**40, 2**40 + 1)],
)
def test_equal_scalars_built_apart_hash_alike_and_unequal_ones_apart(make, value, other):
    a, b = make(value), make(value)
    assert a is not b and a == b and hash(a) == hash(b)
    assert make(other) != a and hash(make(other)) != hash(a)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (T.float32(3.0), 3, True),
        (T.int32(3), 3.0, True),
        (T.int32(3), T.float32(3.5), False),
        (T.int64(2**60 + 1), 2**60 + 1, True),
        (T.float64(float("nan")), T.float64(float("nan")), False),
    ],
)
def test_numeric_equality(a, b, expected):
    assert (a == b) is expected
    assert (a != b) is (not expected)


def test_ordering_and_mixed_hashes():
    assert T.int32(2) < 3 and T.float32(2.5) >= 2.5 and T.uint8(7) > T.float32(6.5)
    assert hash(T.float32(3.0)) == hash(T.int32(3)) == hash(3)
    assert (T.float32(1.0) == "x") is False
    with pytest.raises(TypeError):
        T.float32(1.0) < "x"


@pytest.mark.parametrize(
    "expr, result_type, value",
    [
        (lambda: T.float32(2.0) + 1.0, float, 3.0),
        (lambda: 1.0 + T.float32(2.0), float, 3.0),
        (lambda: T.float16(1.0) + T.float16(2.0), T.float16, 3.0),
        (lambda: T.float64(1.5) * T.float64(2.0), T.float64, 3.0),
        (lambda: T.int8(100) + T.int8(100), T.int8, -56),
        (lambda: T.int32(7) % 3, int, 1),
        (lambda: -T.float64(2.0), T.float64, -2.0),
        (lambda: T.float32(2.0) ** 3.0, float, 8.0),
        (lambda: T.uint32(7) / T.uint32(2), T.uint32, 3),
    ],
)
def test_arithmetic_evaluates_the_builtins(expr, result_type, value):
    result = expr()
    assert type(result) is result_type
    got = result.value if isinstance(result, (T.scalar_base,)) else result
    assert got == value


def test_arithmetic_without_an_overload_names_the_operands():
    with pytest.raises(RuntimeError) as e:
        T.float64(1.0) + 1.0
    assert str(e.value) == "Couldn't find a function 'add' compatible with the arguments 'float64, float'"


@pytest.mark.parametrize(
    "x, bits_h, bits_bf",
    [
        (1.0, 0x3C00, 0x3F80),
        (-2.0, 0xC000, 0xC000),
        (65504.0, 0x7BFF, 0x4780),
        (65520.0, 0x7C00, 0x4780),
        (float("inf"), 0x7C00, 0x7F80),
        (float("-inf"), 0xFC00, 0xFF80),
        (2.0**-24, 0x0001, 0x3380),
        (2.0**-26, 0x0000, 0x3280),
        (1.0 + 2.0**-11, 0x3C01, 0x3F80),  # the half tie rounds away from zero
        (1.0 + 2.0**-8, 0x3C04, 0x3F80),   # the bfloat16 tie rounds to even
    ],
)
def test_reduced_precision_conversions(x, bits_h, bits_bf):
    assert T.float_to_half_bits(x) == bits_h
    assert T.float_to_bfloat16_bits(x) == bits_bf


def test_nan_patterns_and_exact_widening():
    assert T.float_to_half_bits(float("nan")) == 0x7E00
    assert T.float_to_half_bits(-float("nan")) == 0xFE00
    assert math.isnan(T.half_bits_to_float(0x7E00))
    assert T.half_bits_to_float(0x0001) == 2.0**-24
    assert T.half_bits_to_float(0x3C00) == 1.0
    assert T.bfloat16_bits_to_float(0x3F80) == 1.0
    # a NaN whose kept fraction bits are zero stays a NaN
    assert T.float_to_bfloat16_bits(float(np.frombuffer(np.uint32(0x7F800001).tobytes(), np.float32)[0])) == 0x7FC0
    for bits in range(0, 0x7C00, 97):
        assert T.float_to_half_bits(T.half_bits_to_float(bits)) == bits


def test_numpy_bfloat16_array_conversions_match_the_scalar_ones():
    x = np.array([[1.0, -2.5], [3.14159, 1e38]], dtype=np.float32)
    bits = T._np_float32_to_bfloat16_bits(x)
    assert bits.dtype == np.uint16 and bits.shape == (2, 2)
    assert [int(b) for b in bits.ravel()] == [T.float_to_bfloat16_bits(float(v)) for v in x.ravel()]
    back = T._np_bfloat16_bits_to_float32(bits)
    assert back.dtype == np.float32
    assert back[0, 0] == 1.0 and back[0, 1] == -2.5


def test_is_bit_converted_float_and_constant():
    assert T._is_bit_converted_float(T.float16) and T._is_bit_converted_float(T.bfloat16)
    assert not T._is_bit_converted_float(T.float32)
    assert T.constant(3) == 3 and T.constant(T.vec3()) == [0, 0, 0]
    with pytest.raises(TypeError, match=r"^Invalid constant type: <class 'str'>$"):
        T.constant("x")
