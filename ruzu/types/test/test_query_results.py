import ruzu as rz
from ruzu._src import types as t
from ruzu._src.codegen import Var


def test_mesh_query_point_fields():
    cls = t.MeshQueryPoint
    assert cls._rz_native_name_ == "mesh_query_point_t"
    assert [(key, v.label, v.type) for key, v in cls.vars.items()] == [
        ("result", "result", t.bool),
        ("sign", "sign", t.float32),
        ("face", "face", t.int32),
        ("u", "u", t.float32),
        ("v", "v", t.float32),
    ]
    assert cls._Var is Var and not hasattr(t, "_Var")
    assert cls.__doc__.startswith("Output for the mesh query point functions.")
    assert cls.__module__ == "ruzu._src.types"


def test_mesh_query_ray_fields():
    cls = t.MeshQueryRay
    assert cls._rz_native_name_ == "mesh_query_ray_t"
    assert list(cls.vars) == ["result", "sign", "face", "t", "u", "v", "normal"]
    assert cls.vars["normal"].type is t.vec3 and cls.vars["normal"].label == "normal"
    assert cls.__annotations__ == {"vars": "ClassVar[dict[str, _Var]]"}


def test_simple_type_codes_of_query_results():
    assert t.simple_type_codes[t.MeshQueryPoint] == "mqp"
    assert t.simple_type_codes[t.MeshQueryRay] == "mqr"


def test_catalogue_completed_by_the_package():
    assert t.array_types.count(rz.array) == 1
    assert t.is_array(rz.zeros(2, dtype=t.float32))
    assert t.__test__ == {"array.fill_ (line 4597)": rz.array.fill_.__doc__}


def test_texture_kinds_have_codes():
    from ruzu._src import texture

    for name, code in (("Texture1D", "t1"), ("Texture2D", "t2"), ("Texture3D", "t3")):
        cls = getattr(t, name)
        assert cls is getattr(texture, name)
        assert t.simple_type_codes[cls] == code and t.get_type_code(cls) == code
    assert list(t.simple_type_codes)[-3:] == [t.Texture1D, t.Texture2D, t.Texture3D]
