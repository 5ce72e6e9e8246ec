from typing import Any, Literal

import pytest

import ruzu as rz
from ruzu._src import types as t


def test_subscript_with_element_type_only():
    a = rz.tile[rz.float32]
    assert type(a) is t.tile and a.dtype is rz.float32 and a.shape is Any
    assert (a.storage, a.layout, a.strides, a.owner) == ("register", "rowmajor", None, True)
    assert not hasattr(a, "size")


@pytest.mark.parametrize(
    "params",
    [(rz.float32, 16, 8), (rz.float32, (16, 8)), (rz.float32, Literal[16], 8), (float, 16, 8)],
)
def test_subscript_shapes(params):
    a = rz.tile[params]
    assert (a.dtype, a.shape, a.size, a.strides) == (rz.float32, (16, 8), 128, [8, 1])


@pytest.mark.parametrize(
    "params, error, message",
    [
        ((), TypeError, "rz.tile requires at least a dtype parameter"),
        ((rz.float32, [16, 8]), TypeError, "Tile dimension 0 must be a positive integer, got [16, 8]"),
        ((rz.float32, 4, -2), TypeError, "Tile dimension 1 must be a positive integer, got -2"),
        ((rz.float32, 4.0), TypeError, "Tile dimension 0 must be a positive integer, got 4.0"),
        ((rz.float32, 0), TypeError, "Tile dimension 0 must be a positive integer, got 0"),
        ((rz.float32, Literal[1, 2]), TypeError, "Expected a single Literal value, got Literal[1, 2]"),
        ((rz.float32, ()), RuntimeError, "Empty shape specified, must have at least 1 dimension"),
    ],
)
def test_subscript_errors(params, error, message):
    with pytest.raises(error) as e:
        rz.tile[params]
    assert str(e.value) == message


def test_boolean_dimension_counts_as_integer():
    assert rz.tile[rz.float32, True].shape == (True,)


@pytest.mark.parametrize(
    "kwargs, strides",
    [
        ({"shape": (4, 3, 2)}, [6, 2, 1]),
        ({"shape": (4, 3, 2), "layout": "colmajor"}, [1, 4, 12]),
        ({"shape": [4, 3], "layout": "colmajor"}, [1, 4]),
        ({"shape": [4, 3], "layout": "anything"}, [1, 4]),
        ({"shape": (4, 3), "strides": (10, 1), "layout": "colmajor"}, (10, 1)),
        ({"shape": Any, "strides": (10, 1)}, (10, 1)),
        ({"shape": Any}, None),
    ],
)
def test_construction_strides(kwargs, strides):
    assert t.tile(rz.float32, **kwargs).strides == strides


def test_construction_converts_builtin_types_and_refuses_empty_shape():
    assert t.tile(int, (2,)).dtype is rz.int32 and t.tile(bool, (2,)).dtype is t.bool
    with pytest.raises(RuntimeError, match="^Empty shape specified"):
        t.tile(rz.float32, [])


def test_native_texts():
    register = rz.tile[rz.float32, 16, 8]
    assert register.ctype() == (
        "rz::tile_register_t<rz::float32,rz::tile_layout_register_t<rz::tile_shape_t<16,8>>>"
    )
    assert register.cinit() == register.ctype() + "{}"
    shared = t.tile(rz.float32, (16, 8), storage="shared", owner=False)
    assert shared.ctype() == (
        "rz::tile_shared_t<rz::float32,rz::tile_layout_strided_t<rz::tile_shape_t<16,8>, "
        "rz::tile_stride_t<8,1>>, false>"
    )
    assert shared.cinit() == "nullptr"
    owning = t.tile(rz.float32, (16, 8), storage="shared")
    assert owning.cinit() == (
        "rz::tile_alloc_empty<rz::float32,rz::tile_shape_t<16,8>,rz::tile_stride_t<8,1>,false>"
        "(RZ_TILE_ARENA_ARG0)"
    )
    assert owning.cinit(requires_grad=True).endswith(",true>(RZ_TILE_ARENA_ARG0)")
    odd = t.tile(rz.float32, (2,), storage="global")
    assert odd.cinit() is None
    with pytest.raises(RuntimeError, match="^Unrecognized tile storage type global$"):
        odd.ctype()


def test_native_texts_of_composite_element_types():
    assert rz.tile[rz.vec3, 4].ctype().startswith("rz::tile_register_t<rz::vec_t<3,rz::float32>,")


def test_sizes():
    assert [t.tile.round_up(b) for b in (0, 1, 16, 17)] == [0, 16, 16, 32]
    assert rz.tile[rz.float32, 2].align(17) == 32
    assert rz.tile[rz.float32, 3].size_in_bytes() == 16
    assert rz.tile[rz.float32, 16, 8].size_in_bytes() == 512
    assert t.tile_stack(rz.float32, 5).size_in_bytes() == 48
    with pytest.raises(TypeError, match="^A concrete type is required$"):
        t.tile(Any, (2,)).size_in_bytes()
    with pytest.raises(AttributeError):
        rz.tile[rz.float32].size_in_bytes()


class Convertible:
    def __int__(self):
        return 6


@pytest.mark.parametrize(
    "capacity, stored",
    [(Any, Any), (8, 8), (Convertible(), 6), (True, 1)],
)
def test_tile_stack_capacity(capacity, stored):
    s = t.tile_stack(float, capacity)
    assert s.dtype is rz.float32 and (s.capacity is stored or s.capacity == stored)


@pytest.mark.parametrize(
    "capacity, shown",
    [("8", "8"), (8.0, "8.0"), (False, "0"), (-3, "-3"), (t.bool(True), None), (object(), None)],
)
def test_tile_stack_capacity_refused(capacity, shown):
    with pytest.raises(ValueError) as e:
        t.tile_stack(rz.float32, capacity)
    assert str(e.value) == f"capacity must be a positive integer, got {shown or capacity}"
    assert e.value.__cause__ is None


def test_tile_stack_texts():
    s = t.tile_stack(rz.float32, 4)
    assert s.ctype() == "rz::tile_stack_t<rz::float32, 4>"
    assert s.cinit() == "rz::tile_stack_alloc<rz::float32, 4>(RZ_TILE_ARENA_ARG0)"
    assert repr(s) == f"tile_stack(dtype={rz.float32}, capacity=4)"
    assert t.tile_stack.__doc__.startswith("A Ruzu tile stack object.")


def test_predicates():
    a = rz.tile[rz.float32, 4]
    assert t.type_is_tile(t.tile) and not t.type_is_tile(a)
    assert t.is_tile(a) and not t.is_tile(t.tile)
    assert t.is_tile_stack(t.tile_stack(rz.float32, 2)) and not t.is_tile_stack(a)
    assert issubclass(t.tile, t.Tile) and issubclass(t.tile_stack, t.TileStack)


def test_tile_type_codes():
    assert t.get_type_code(t.tile(rz.float32, (16, 16), storage="shared")) == "ts1616f4"
    assert t.get_type_code(rz.tile[rz.float32, 16, 16]) == "tr1616f4"
    assert t.get_type_code(t.tile_stack(rz.float32, 4)) == "ts4f4"
    assert t.type_length(rz.tile[rz.float32, 5, 2]) == 5
