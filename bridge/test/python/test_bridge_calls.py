import os
import pathlib
import sys
import types

import numpy as np
import pytest

import yarvel_bridge as bridge


@pytest.fixture
def engine_module():
    """A module the calls reach by name, registered without an import."""
    module = types.ModuleType("engine_probe")

    class Robot:
        class Arm:
            @staticmethod
            def reach(arg=None):
                return {"reach": arg}

    class Foo:
        pass

    class LikeTensor:
        def __init__(self, values):
            self.values = values

        def numpy(self):
            return np.array(self.values, dtype=np.float32)

    module.Robot = Robot
    module.Foo = Foo
    module.COUNT = 3
    module.NAME = "engine"
    module.LikeTensor = LikeTensor
    module.echo = lambda *args: list(args)
    module.value = lambda arg=None: arg
    sys.modules["engine_probe"] = module
    yield module
    del sys.modules["engine_probe"]


def test_resolve_follows_dotted_names(engine_module):
    assert bridge.resolve("engine_probe", "Robot.Arm.reach") is engine_module.Robot.Arm.reach
    assert bridge.resolve("os.path", "join") is os.path.join


@pytest.mark.parametrize("name", ["COUNT", "NAME"])
def test_resolve_refuses_what_is_not_callable(engine_module, name):
    with pytest.raises(TypeError, match=rf"^engine_probe\.{name} is not callable$"):
        bridge.resolve("engine_probe", name)


def test_resolve_passes_import_and_attribute_failures_on(engine_module):
    with pytest.raises(ModuleNotFoundError):
        bridge.resolve("no_such_engine_module", "f")
    with pytest.raises(AttributeError):
        bridge.resolve("engine_probe", "Robot.Leg")


def test_a_call_without_argument_passes_nothing(engine_module):
    assert bridge.call_json("engine_probe", "echo", None) == "[]"
    assert bridge.call_json("engine_probe", "echo", "null") == "[null]"


@pytest.mark.parametrize("result, expected", [
    ({"b": 1, "a": [1.5, "é"]}, '{"b": 1, "a": [1.5, "\\u00e9"]}'),
    (np.array([0.25, 1.0]), "[0.25, 1.0]"),
    (np.int64(3), "3"),
    ({3}, "[3]"),
    (frozenset(), "[]"),
    ((1, (2,)), "[1, [2]]"),
    (pathlib.PurePosixPath("/robots/arm.urdf"), '"/robots/arm.urdf"'),
    ({"nested": [np.zeros(2, dtype=np.float32), pathlib.PurePosixPath("x")]},
     '{"nested": [[0.0, 0.0], "x"]}'),
    (float("inf"), "Infinity"),
    (None, "null"),
])
def test_call_json_writes_what_the_standard_encoder_writes(engine_module, result, expected):
    engine_module.result = lambda: result
    assert bridge.call_json("engine_probe", "result", None) == expected


def test_call_json_converts_objects_that_become_arrays(engine_module):
    engine_module.result = lambda: engine_module.LikeTensor([1, 2])
    assert bridge.call_json("engine_probe", "result", None) == "[1.0, 2.0]"


def test_call_json_names_what_it_cannot_encode(engine_module):
    engine_module.result = lambda: {"x": engine_module.Foo()}
    with pytest.raises(TypeError, match="^Foo is not JSON serializable$"):
        bridge.call_json("engine_probe", "result", None)


def test_call_json_refuses_bad_argument_text(engine_module):
    with pytest.raises(ValueError):
        bridge.call_json("engine_probe", "value", "{bad")


@pytest.mark.parametrize("result, expected", [
    (None, b""),
    ("é", "é".encode()),
    (b"\x00\x01", b"\x00\x01"),
    (bytearray(b"ab"), b"ab"),
    (np.arange(12, dtype="<f4").reshape(3, 4)[:, ::2],
     np.array([[0, 2], [4, 6], [8, 10]], dtype="<f4").tobytes()),
])
def test_call_bytes_gives_a_contiguous_buffer(engine_module, result, expected):
    engine_module.result = lambda: result
    out = bridge.call_bytes("engine_probe", "result", None)
    assert bytes(memoryview(out)) == expected
    assert memoryview(out).c_contiguous


def test_as_buffer_passes_byte_objects_unchanged():
    for value in (b"x", bytearray(b"y"), memoryview(b"z")):
        assert bridge.as_buffer(value) is value


def test_as_buffer_converts_array_like_objects(engine_module):
    class ArrayOnly:
        def __array__(self, dtype=None):
            return np.array([1, 2], dtype=np.int32)

    assert bytes(bridge.as_buffer(ArrayOnly())) == np.array([1, 2], np.int32).tobytes()
    tensor = engine_module.LikeTensor([0.5])
    assert bytes(bridge.as_buffer(tensor)) == np.array([0.5], np.float32).tobytes()


def test_call_bytes_names_what_it_cannot_send(engine_module):
    engine_module.result = lambda: {"a": 1}
    with pytest.raises(TypeError, match="^cannot return dict as bytes$"):
        bridge.call_bytes("engine_probe", "result", None)


def test_add_path_inserts_once_at_the_front(monkeypatch):
    monkeypatch.setattr(sys, "path", ["/a", "/b"])
    bridge.add_path("/c")
    bridge.add_path("/b")
    assert sys.path == ["/c", "/a", "/b"]


def test_format_exception_ends_with_kind_and_text():
    try:
        raise ValueError("x")
    except ValueError as error:
        text = bridge.format_exception(error)
    assert "test_format_exception_ends_with_kind_and_text" in text
    assert text.endswith("ValueError: x\n")


def test_module_holds_its_standard_modules_and_no_log_before_setup():
    import faulthandler, importlib, io, json, traceback
    assert (bridge.faulthandler, bridge.importlib, bridge.io, bridge.json, bridge.os, bridge.sys,
            bridge.traceback) == (faulthandler, importlib, io, json, os, sys, traceback)
    assert bridge._log_file is None
