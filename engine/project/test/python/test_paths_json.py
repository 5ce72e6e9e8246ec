"""Project paths, JSON bytes (against the interpreter's json) and free space."""
import json
import math
import os
import random

import pytest

SAFE = ["assets/robot/model.usd", "files/1/notes.txt", "scene/native.json", "assets/é/ü.usd",
        "com0.usd", "console.usda", "lpt10"]
INVALID = ["", "a\\b", "C:/x", "a\tb", "a\nb", "what?.usd", ":/x", 5, None]
UNSAFE = ["/abs/model.usd", "a//b", "a/b/", "./a", "a/../b", "assets/.DS_Store", "dir./x", "a /b",
          "CON", "nul.txt", "Com3.tar.gz", "assets/LPT9.usd"]


@pytest.mark.parametrize("path", SAFE)
def test_safe(rp, path):
    assert rp.safe_path(path) is path


@pytest.mark.parametrize("path", INVALID)
def test_invalid(rp, path):
    with pytest.raises(ValueError, match="^Invalid project path$"):
        rp.safe_path(path)


@pytest.mark.parametrize("path", UNSAFE)
def test_unsafe(rp, path):
    with pytest.raises(ValueError) as caught:
        rp.safe_path(path)
    assert str(caught.value) == "Unsafe project path: " + path


def random_tree(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randrange(-10**15, 10**15)
    if kind == 2:
        return rng.choice([0.0, -0.0, 1.0, 0.1, 1e16, 1e15, 1e-05, 0.0001, 5e-324,
                           1.7976931348623157e308, 123456789.123, 2.5e-7, -3.75, 1e22,
                           rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randrange(-30, 30)])
    if kind in (3, 4, 5):
        alphabet = "ab\"\\\n\r\t\b\f\x00\x1f\x7f/é中😀\u2028 "
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(8)))
    if kind in (6, 7):
        return {random_tree(rng, 9) if False else "".join(rng.choice("bAé😀_z") for _ in range(3)):
                random_tree(rng, depth + 1) for _ in range(rng.randrange(4))}
    return [random_tree(rng, depth + 1) for _ in range(rng.randrange(4))]


def test_json_bytes_match_the_interpreter(rp):
    rng = random.Random(7)
    for _ in range(3000):
        tree = random_tree(rng)
        expected = json.dumps(tree, ensure_ascii=False, sort_keys=True, allow_nan=False).encode()
        assert rp.json_bytes(tree) == expected, tree
    assert rp.json_bytes({"b": 1, "a": [1.0, "é"]}) == '{"a": [1.0, "é"], "b": 1}'.encode()
    with pytest.raises(ValueError):
        rp.json_bytes({"x": math.nan})


def test_embedded_documents_match_the_interpreter(rp):
    rng = random.Random(11)
    for _ in range(500):
        doc = {"k": random_tree(rng), "z": 1, "a": "é😀"}
        text = json.dumps(doc)
        walked = rp._walk({"projectDefinition": text}, lambda v, k: v)
        assert walked["projectDefinition"] == json.dumps(json.loads(text), allow_nan=False)


def test_require_space(rp, tmp_path):
    rp.require_space(str(tmp_path), 0)
    st = os.statvfs(tmp_path)
    free = st.f_bavail * st.f_frsize
    with pytest.raises(ValueError) as caught:
        rp.require_space(str(tmp_path), free + 10**12)
    assert str(caught.value).startswith("Not enough space on this device. Need ")
    assert f"{free + 10**12:,} bytes, with " in str(caught.value)


def test_walk_and_references(rp, tmp_path):
    seen = []
    rp._walk({"files": ["a", "b"], "n": 1}, lambda v, k: seen.append((v, k)) or v)
    assert seen == [("a", "files"), ("b", "files"), (1, "n")]
    for tree in ({"x": {"exec": 1}}, {"projectDefinition": json.dumps({"a": {"pickle": 1}})}):
        with pytest.raises(ValueError, match="Executable project configuration is not supported"):
            rp._walk(tree, lambda v, k: v)
    scene = {"robots": [{"usd": "assets/r/robot.usd", "name": "assets/x"}],
             "projectDefinition": json.dumps({"mesh_path": "assets/m.obj"}), "list": {"usd": ["assets/a.usd", "/abs", 3]}}
    assert rp.referenced_paths(scene) == {"assets/r/robot.usd", "assets/m.obj", "assets/a.usd"}
    root = tmp_path / "p"
    (root / "assets" / "deep").mkdir(parents=True)
    f = str(root / "assets" / "deep" / "a.usda")
    cases = {"${ASSET}/a.png": "Dynamic asset path expressions are not supported",
             "/tmp/a.usd": "An asset references an external path: a.usda",
             "C:/a.usd": "An asset references an external path: a.usda",
             "http:x": "An asset references an external path: a.usda",
             "x\\y": "An asset references an external path: a.usda",
             "../../../outside.usd": "An asset reference escapes this project: a.usda",
             "../gone.obj": "An asset dependency is missing: ../gone.obj"}
    for ref, message in cases.items():
        with pytest.raises(ValueError) as caught:
            rp._asset_reference(str(root), f, ref)
        assert str(caught.value) == message, ref
    warnings = set()
    rp._asset_reference(str(root), f, "Tex.PNG", True, warnings)
    assert warnings == {"Missing optional rendering dependency; existing material fallback retained: Tex.PNG"}
    rp._asset_reference(str(root), f, "../sibling/a.usd", require_exists=False)
    os.symlink(tmp_path, root / "assets" / "out")
    with pytest.raises(ValueError, match="escapes this project"):
        rp._asset_reference(str(root), f, "../out/x.usd", require_exists=False)
