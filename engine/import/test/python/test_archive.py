"""Extraction results, code entries and the upload walk as callers see them."""
import os
import zipfile

import pytest

from conftest import make_zip


def test_module_frame(yi):
    assert yi.MAX_ZIP_BYTES == 2147483648 and yi.MAX_USD_BYTES == 524288000
    assert yi.MAX_SCAN_SECONDS == 60.0 and isinstance(yi.MAX_SCAN_SECONDS, float)
    assert len(yi.MESH_EXTS) == 12 and len(yi.TEXTURE_EXTS) == 11
    assert yi.MESH_EXTS[-4:] == yi.USD_EXTS
    assert len(yi._GENERIC_NAMES) == 28 and "new folder" in yi._GENERIC_NAMES


def test_error_rendering(yi):
    e = yi.RobotImportError("too_large", "x")
    assert str(e) == "[too_large] x" and e.args == ("x",) and e.kind == "too_large"
    assert str(yi.RobotImportError(kind="k", message="")) == "[k] "
    with pytest.raises(yi.RobotImportError) as caught:
        yi._fail("missing_files", "gone")
    assert caught.value.kind == "missing_files" and str(caught.value) == "[missing_files] gone"
    with pytest.raises(TypeError):
        yi.RobotImportError("only")


def test_single_top_folder_is_lifted(yi, tmp_path):
    z = make_zip(tmp_path / "a.zip", [("pkg/", b""), ("pkg/a.txt", b"a"), ("pkg/pkg/b.txt", b"b"),
                                      ("__MACOSX/pkg/._a.txt", b"m"), ("pkg/.DS_Store", b"d")])
    dest = tmp_path / "d"
    result = yi.extract_zip({"zip": str(z), "dest": str(dest)})
    assert result == {"folder": str(dest), "unwrapped": "pkg"}
    assert sorted(os.listdir(dest)) == ["a.txt", "pkg"]
    assert (dest / "pkg" / "b.txt").read_bytes() == b"b"


@pytest.mark.parametrize("entries,unwrapped", [
    ([("a/x", b""), ("b/y", b"")], False),
    ([("a/x", b""), ("top.txt", b"")], False),
    ([("a/x", b""), (".hidden", b"h")], True),
])
def test_unwrap_rules(yi, tmp_path, entries, unwrapped):
    z = make_zip(tmp_path / "a.zip", entries)
    result = yi.extract_zip({"zip": str(z), "dest": str(tmp_path / "d")})
    assert ("unwrapped" in result) == unwrapped


def test_code_left_out_and_listed(yi, tmp_path):
    z = make_zip(tmp_path / "a.zip", [
        ("top/run.PY", b"print(1)"), ("top/tool.app/", b""), ("top/tool.app/x", b"x"),
        ("top/script", b"#!/bin/sh\n"), ("top/mesh.stl", b"solid"), ("top/empty", b"")])
    dest = tmp_path / "d"
    result = yi.extract_zip({"zip": str(z), "dest": str(dest), "drop_exts": [".py", ".APP"]})
    assert result["dropped"] == ["run.PY", "tool.app/x", "script"]
    assert sorted(os.listdir(dest)) == ["empty", "mesh.stl"]
    # Content test without an extension list: still left out, but not reported.
    result = yi.extract_zip({"zip": str(z), "dest": str(tmp_path / "e"), "check_code": True})
    assert "dropped" not in result and not (tmp_path / "e" / "script").exists()


def test_progress_file(yi, tmp_path):
    z = make_zip(tmp_path / "a.zip", [("a", b"x" * 5000)])
    yi.extract_zip({"zip": str(z), "dest": str(tmp_path / "d"), "progress": str(tmp_path / "p")})
    assert (tmp_path / "p").read_text() == "5000 5000"
    assert not (tmp_path / "p.tmp").exists()


def test_missing_key_and_missing_file(yi, tmp_path):
    with pytest.raises(KeyError):
        yi.extract_zip({"dest": str(tmp_path)})
    with pytest.raises(FileNotFoundError):
        yi.zip_code_entries({"zip": str(tmp_path / "none.zip")})
    (tmp_path / "x.zip").write_text("not a zip")
    with pytest.raises(yi.RobotImportError) as caught:
        yi.zip_code_entries({"zip": str(tmp_path / "x.zip")})
    assert str(caught.value).startswith("[unsupported_format] Not a valid .zip archive: ")


def test_code_entries(yi, tmp_path):
    z = make_zip(tmp_path / "a.zip", [
        ("scripts\\run.py", b"x"), ("Foo.app/", b""), ("Foo.app/bin", b"plain"),
        ("elf", b"\x7fELF...."), ("pyc", b"\xf3\x0d\x0d\x0a0000"), ("abc", b"abc"), ("elf", b"#!")])
    assert yi.zip_code_entries({"zip": str(z), "drop_exts": [".PY"]}) == {
        "code": ["scripts/run.py", "elf", "pyc", "elf"], "entries": 7}
    assert yi.zip_code_entries({"zip": str(z), "check_code": False}) == {"code": [], "entries": 7}
    assert yi.zip_code_entries({"zip": str(z), "drop_exts": [".app"], "check_code": False})[
        "code"] == ["Foo.app/", "Foo.app/bin"]
    empty = tmp_path / "e.zip"
    zipfile.ZipFile(empty, "w").close()
    assert yi.zip_code_entries({"zip": str(empty)}) == {"code": [], "entries": 0}


def test_code_entries_limit_off_the_desktop(yi, tmp_path):
    z = make_zip(tmp_path / "a.zip", [(f"f{i}", b"") for i in range(20000)] + [("last", b"#!")])
    assert yi.zip_code_entries({"zip": str(z)}) == {"code": ["last"], "entries": 20001}
    yi.IS_MAC = False
    assert yi.zip_code_entries({"zip": str(z)}) == {"code": [], "entries": 20001}


def test_walk(yi, tmp_path):
    for p in ["b.usd", "A.usd", ".DS_Store", "__MACOSX/x", ".git/c", "x/a.txt", "x/y/b.txt",
              "x/.hidden", "c.txt", "__MACOSX_file/z"]:
        (tmp_path / p).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / p).write_text("")
    (tmp_path / "__MACOSX_file" / "z").unlink()
    (tmp_path / "__MACOSX_file").rmdir()
    (tmp_path / "__MACOSX").rename(tmp_path / "__MACOSX")
    os.symlink(tmp_path / "x", tmp_path / "zlink")
    assert list(yi._walk(str(tmp_path))) == ["A.usd", "b.usd", "c.txt", "x/a.txt", "x/y/b.txt"]
    assert list(yi._walk(str(tmp_path / "missing"))) == []
