import ruzu as rz
from ruzu._src import types as t


def test_mesh_query_point_fields():
    cls = t.MeshQueryPoint
    assert cls._rz_native_name_ == "mesh_query_point_t"
    assert list(cls.vars.items()) == [
        ("result", t.bool),
        ("sign", t.float32),
        ("face", t.int32),
        ("u", t.float32),
        ("v", t.float32),
    ]
    assert cls.__doc__.startswith("Output for the mesh query point functions.")
    assert cls.__module__ == "ruzu._src.types"


def test_mesh_query_ray_fields():
    cls = t.MeshQueryRay
    assert cls._rz_native_name_ == "mesh_query_ray_t"
    assert list(cls.vars) == ["result", "sign", "face", "t", "u", "v", "normal"]
    assert cls.vars["normal"] is t.vec3
    assert cls.__annotations__ == {"vars": "ClassVar[dict[str, _Var]]"}


def test_simple_type_codes_of_query_results():
    assert t.simple_type_codes[t.MeshQueryPoint] == "mqp"
    assert t.simple_type_codes[t.MeshQueryRay] == "mqr"


def test_catalogue_completed_by_the_package():
    assert t.array_types.count(rz.array) == 1
    assert t.is_array(rz.zeros(2, dtype=t.float32))
    assert t.__test__ == {"array.fill_ (line 4597)": rz.array.fill_.__doc__}
