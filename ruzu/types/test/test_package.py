import ruzu as rz


def test_the_package_reexports_the_value_types():
    v = rz.vec3(1.0, 2.0, 3.0)
    assert type(v) is rz.vec3f and list(v + v) == [2.0, 4.0, 6.0]
    assert rz.types.type_size_in_bytes(rz.float32) == 4
    assert rz.mat33 is rz.types.mat33f and rz.quat is rz.quatf and rz.float16 is rz.types.float16
