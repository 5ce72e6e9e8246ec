import pytest

import ruzu as rz
from ruzu._src import types as t

CODES = [
    (t.float32, "f4"),
    (int, "i4"),
    (float, "f4"),
    (bool, "b"),
    (t.bool, "b"),
    (str, "str"),
    (t.bfloat16, "bf2"),
    (t.vec3, "v3f4"),
    (t.vec2ub, "v2u1"),
    (t.mat22h, "m22f2"),
    (t.mat33d, "m33f8"),
    (t.spatial_vectord, "v6f8"),
    (t.quatf, "qf4"),
    (t.transformh, "tf2"),
    (t.handle, "u8"),
    (t.shape_t, "sh"),
    (t.range_t, "rg"),
    (t.launch_bounds_3d_t, "lb3"),
    (t.MeshQueryAABB, "mqab"),
    (t.MeshQueryPoint, "mqp"),
    (t.MeshQueryRay, "mqr"),
    (t._BvhQueryCapsule, "bvhqc"),
    (t.Any, "?"),
    (..., "?"),
    (t.Scalar, "s?"),
    (t.Float, "f?"),
    (t.Int, "i?"),
    (tuple[int, t.vec3], "tpl2i4v3f4"),
]


@pytest.mark.parametrize("arg_type, code", CODES)
def test_type_codes(arg_type, code):
    assert t.get_type_code(arg_type) == code


def test_codes_of_open_and_composite_types():
    assert t.get_type_code(t.vector(0, t.Float)) == "v?f?"
    assert t.get_type_code(t.matrix((2, 3), t.float64)) == "m23f8"
    assert t.get_type_code(t.hash_grid_query_type(t.float16)) == "hgqh"
    assert t.get_type_code(t.hash_grid_query_type(t.float64)) == "hgqd"
    assert t.get_type_code(t.ref[t.vec3d]) == "refv3f8"
    # An array is coded by its dimension count and element type.
    assert t.get_type_code(rz.zeros((2, 3), dtype=t.mat22)) == "a2m22f4"


@pytest.mark.parametrize(
    "arg_type, message",
    [
        (dict, "Unrecognized type '<class 'dict'>'"),
        # A string naming a fixed type is not that type.
        ("MeshQuery", "Unrecognized type 'MeshQuery'"),
        (3, "Unrecognized type '3'"),
        (t.float32 | None, "Union type annotations are only supported at Python scope"),
    ],
)
def test_type_code_refusals(arg_type, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace("|", r"\|")):
        t.get_type_code(arg_type)


def test_native_value_types_are_coded_by_their_type_code(monkeypatch):
    class Native:
        type_code = "pt3"

    class Point:
        _rz_native_type_ = Native

    monkeypatch.setattr(t, "_native_value_types", {Point})
    assert t.get_type_code(Point) == "ntpt3"


def test_signature_joins_codes_and_names_the_failing_argument():
    assert t.get_signature([t.float32, rz.zeros(4, dtype=t.vec3i), t.Any]) == "f4_a1v3i4_?"
    assert t.get_signature([]) == ""
    assert t.is_generic_signature(t.get_signature([t.float32, t.Float]))
    assert not t.is_generic_signature("f4_a1v3i4")
    with pytest.raises(RuntimeError, match="argument 'b' of function f: Unrecognized type"):
        t.get_signature([t.float32, dict], "f", ["a", "b"])
    with pytest.raises(RuntimeError, match="argument 2: Unrecognized type"):
        t.get_signature([t.float32, dict])


@pytest.mark.parametrize(
    "arg_type, template, matches",
    [
        (t.vec3, t.vector(0, t.Float), True),
        (t.vec3i, t.vector(0, t.Float), False),
        (t.vec4d, t.vector(3, t.Float), False),
        (t.int64, t.Int, True),
        (t.float16, t.Int, False),
        (t.mat33, t.Any, True),
        (t.float32, t.float32, True),
        (t.float32, t.float64, False),
        # A generic argument matches nothing.
        (t.Float, t.Any, False),
    ],
)
def test_template_matching(arg_type, template, matches):
    assert t.type_matches_template(arg_type, template) is matches


def test_template_matching_of_arrays():
    arr = rz.zeros((2, 2), dtype=t.vec3)
    assert t.type_matches_template(arr, arr)
    assert not t.type_matches_template(arr, rz.zeros(2, dtype=t.vec3))
    assert not t.type_matches_template(arr, rz.zeros((2, 2), dtype=t.vec3d))


def test_hash_grid_catalogue():
    grid = t.HashGrid
    assert grid is rz.HashGrid
    assert grid._dtype_map[t.float32] == (t.vec3f, 1)
    assert list(grid._dtype_map) == [t.float16, t.float32, t.float64]
    assert (grid._TYPE_FLOAT16, grid._TYPE_FLOAT64, grid._MAX_CELL_COUNT) == (0, 2, 2147483647)
