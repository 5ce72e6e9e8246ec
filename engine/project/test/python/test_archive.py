"""Project archives: a write and an open round-trip byte for byte; hostile archives are refused
with the user's sentence and leave no partial project folder."""
import hashlib
import json
import os
import struct
import time
import zipfile

import pytest


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, sort_keys=True, allow_nan=False).encode()


def build(path, members, manifest=None, records=None, attrs=None, flags=None):
    """A project archive from {name: bytes}; the manifest's records are computed unless given."""
    recs = records if records is not None else [
        {"path": n, "bytes": len(d), "sha256": hashlib.sha256(d).hexdigest()}
        for n, d in sorted(members.items())]
    man = {"format": "rirura-project", "schema": 1, "name": "Demo", "created_at": 0,
           "native_scene": "scene/native.json", "rirura_spec": "scene/rirura.json",
           "capabilities": ["rirura-scene-v1", "yarvel-native-scene-v1"], "files": recs,
           "warnings": [], "platform_notes": ""}
    man.update(manifest or {})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in list(members.items()) + [("manifest.json", json_bytes(man))]:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (attrs or {}).get(name, 0o100644 << 16)
            z.writestr(info, data)
    order = list(members) + ["manifest.json"]
    for name, bits in (flags or {}).items():
        patch_cd(path, order.index(name), 8, "<H", bits)
    return path


def scenes(native=None, rirura=None):
    return {"scene/native.json": json_bytes(native or {}), "scene/rirura.json": json_bytes(rirura or {})}


def patch_cd(path, index, offset, fmt, value):
    data = bytearray(open(path, "rb").read())
    eocd = data.rfind(b"PK\x05\x06")
    count, _, cd = struct.unpack_from("<HII", data, eocd + 10)
    pos = cd
    for i in range(count):
        n, e, c = struct.unpack_from("<HHH", data, pos + 28)
        if i == index:
            struct.pack_into(fmt, data, pos + offset, value)
        pos += 46 + n + e + c
    open(path, "wb").write(bytes(data))


def patch_eocd(path, offset, fmt, value):
    data = bytearray(open(path, "rb").read())
    struct.pack_into(fmt, data, data.rfind(b"PK\x05\x06") + offset, value)
    open(path, "wb").write(bytes(data))


def open_fails(rp, tmp_path, archive, message, exact=True):
    dest = tmp_path / "out" / "project"
    with pytest.raises(ValueError) as caught:
        rp.read_project({"input": str(archive), "output": str(dest)})
    if exact:
        assert str(caught.value) == message
    else:
        assert str(caught.value).startswith(message), str(caught.value)
    assert not dest.exists()
    assert [p for p in os.listdir(tmp_path / "out") if p.startswith("project-open-")] == []


def test_smallest_archive_opens(rp, tmp_path):
    archive = build(tmp_path / "p.zip", scenes())
    result = rp.read_project({"input": str(archive), "output": str(tmp_path / "out")})
    assert result["name"] == "Demo" and result["schema"] == 1 and result["warnings"] == []
    assert result["expandedBytes"] == sum(i.file_size for i in zipfile.ZipFile(archive).infolist())
    assert (tmp_path / "out" / "manifest.json").read_bytes() == zipfile.ZipFile(archive).read("manifest.json")


MEMBER = b"solid x\nendsolid x\n"


def hostile_cases(tmp_path):
    ok = {**scenes({"usd": "assets/a.usda"}), "assets/a.usda": b"#usda 1.0\n"}
    cases = []

    def case(name, message, exact=True, **kw):
        cases.append((name, message, exact, kw))

    case("digest", "Project checksum failed: assets/a.usda",
         records=[{"path": "assets/a.usda", "bytes": 10, "sha256": "0" * 64}] + [
             {"path": n, "bytes": len(d), "sha256": hashlib.sha256(d).hexdigest()}
             for n, d in sorted(scenes({"usd": "assets/a.usda"}).items())])
    case("dup", "Duplicate project path", members={**ok, "assets/A.usda": b"x"})
    case("link", "Only unencrypted regular files are allowed", attrs={"assets/a.usda": 0o120777 << 16})
    case("fifo", "Only unencrypted regular files are allowed", attrs={"assets/a.usda": 0o010644 << 16})
    case("encrypted", "Only unencrypted regular files are allowed", flags={"assets/a.usda": 1})
    case("dir", "Unsafe project path: assets/", members={**ok, "assets/": b""})
    case("slip", "Unsafe project path: ../evil", members={**ok, "../evil": b""})
    case("abs", "Unsafe project path: /evil", members={**ok, "/evil": b""})
    case("win", "Invalid project path", members={**ok, "..\\evil": b""})
    case("version", "Unsupported Rirura project version", manifest={"schema": "1"})
    case("caps", "This project requires unsupported capabilities", manifest={"capabilities": ["x"]})
    case("layout", "Unsupported project scene layout", manifest={"native_scene": "n.json"})
    case("name", "Invalid project name", manifest={"name": "n" * 121})
    case("blank", "Invalid project name", manifest={"name": "   "})
    case("incomplete", "Project file manifest is incomplete",
         records=[{"path": "scene/native.json", "bytes": 2, "sha256": "0" * 64}])
    recs = [{"path": n, "bytes": len(d), "sha256": hashlib.sha256(d).hexdigest()} for n, d in sorted(ok.items())]
    case("bool", "Invalid project file identity", records=[dict(recs[0], bytes=True)] + recs[1:])
    case("upper", "Invalid project file identity", records=[dict(recs[0], sha256=recs[0]["sha256"].upper())] + recs[1:])
    case("manifest", "Duplicate declared file", records=[dict(recs[0], path="manifest.json")] + recs[1:])
    case("checkpoint", "Executable task checkpoints cannot be opened from a project",
         members={**scenes({"manipulationCheckpoint": {"x": 1}})})
    case("exec", "Executable project configuration is not supported",
         members={**scenes({"robots": [{"projectDefinition": json.dumps({"exec": "rm -rf /"})}]})})
    case("missing", "Missing packaged dependency: assets/gone.usd", members={**scenes({"usd": "assets/gone.usd"})})
    case("external", "Project scene references an external path", members={**scenes({"usd": "/etc/passwd"})})
    case("escape", "An asset reference escapes this project: a.usda",
         members={**scenes({"usd": "assets/a.usda"}),
                  "assets/a.usda": b'#usda 1.0\n(\n    subLayers = [@../../../outside.usda@]\n)\n'})
    case("script", "Unsupported executable or asset file: run.sh", members={**ok, "assets/run.sh": b"#!/bin/sh"})
    return ok, cases


@pytest.mark.parametrize("index", range(24))
def test_hostile_archives(rp, tmp_path, index):
    ok, cases = hostile_cases(tmp_path)
    name, message, exact, kw = cases[index]
    archive = build(tmp_path / f"{name}.zip", kw.pop("members", ok), **kw)
    open_fails(rp, tmp_path, archive, message, exact)


def test_container_limits(rp, tmp_path):
    archive = build(tmp_path / "a.zip", scenes())
    (tmp_path / "empty.zip").write_bytes(b"")
    (tmp_path / "text.zip").write_text("not a zip at all, just text " * 4)
    (tmp_path / "cut.zip").write_bytes(archive.read_bytes()[:-10])
    for bad in ("empty.zip", "text.zip", "cut.zip"):
        open_fails(rp, tmp_path, tmp_path / bad, "Invalid project archive")
    patch_eocd(archive, 10, "<H", 20002)
    open_fails(rp, tmp_path, archive, "Project contains too many files")
    archive = build(tmp_path / "b.zip", scenes())
    patch_eocd(archive, 12, "<I", 33554433)
    open_fails(rp, tmp_path, archive, "Project ZIP directory is too large")


def test_member_larger_than_its_record(rp, tmp_path):
    members = {**scenes({"usd": "assets/m.bin"}), "assets/m.bin": os.urandom(3 * 1048576)}
    records = [{"path": n, "bytes": 100 if n == "assets/m.bin" else len(d),
                "sha256": hashlib.sha256(d).hexdigest()} for n, d in sorted(members.items())]
    archive = build(tmp_path / "big.zip", members, records=records)
    patch_cd(archive, 2, 24, "<I", 100)  # the member's directory entry agrees with the record
    dest = tmp_path / "out" / "p"
    with pytest.raises(ValueError) as caught:
        rp.read_project({"input": str(archive), "output": str(dest)})
    assert str(caught.value) == "Project file exceeds declared size"
    assert not dest.exists() and not [p for p in os.listdir(tmp_path / "out") if p.startswith("project-open-")]


def test_nearly_full_disk(rp, tmp_path):
    (tmp_path / "out").mkdir()
    st = os.statvfs(tmp_path)
    free = st.f_bavail * st.f_frsize
    count = free // (2**32 - 2) + 2
    members = {**scenes(), **{f"assets/{i}.bin": b"x" for i in range(count)}}
    archive = build(tmp_path / "huge.zip", members)
    for i in range(2, 2 + count):
        patch_cd(archive, i, 24, "<I", 2**32 - 2)
    open_fails(rp, tmp_path, archive, "Not enough space on this device. Need ", exact=False)


def workspace(tmp_path):
    ws = tmp_path / "ws"
    (ws / "arm" / "meshes").mkdir(parents=True)
    (ws / "arm" / "meshes" / "base.stl").write_bytes(MEMBER)
    (ws / "arm" / "arm.urdf").write_text(
        '<robot name="arm"><link name="b"><visual><geometry><mesh filename="meshes/base.stl"/>'
        '</geometry></visual></link></robot>')
    (ws / "arm" / "LICENSE").write_text("BSD")
    (ws / "arm" / "run.sh").write_text("#!/bin/sh")
    (ws / "arm" / ".git").mkdir()
    (ws / "arm" / ".git" / "config").write_text("x")
    (ws / "scenes").mkdir()
    (ws / "scenes" / "scene.usda").write_text('#usda 1.0\ndef Xform "World" (\n    references = @arm_part.usda@\n)\n{\n}\n')
    (ws / "scenes" / "arm_part.usda").write_text('#usda 1.0\ndef Xform "Part"\n{\n}\n')
    (tmp_path / "notes.txt").write_text("remember")
    return ws


def test_round_trip_byte_for_byte(rp, tmp_path):
    ws = workspace(tmp_path)
    snapshot = {"robots": [{"id": "arm", "name": "Arm",
                            "projectDefinition": json.dumps({"urdf": str(ws / "arm" / "arm.urdf"), "label": "é"})}],
                "objects": [{"usd": str(ws / "scenes" / "scene.usda"), "label": "x"}]}
    out = tmp_path / "saved" / "demo.rirura"
    result = rp.write_project({"name": "  Demo é  ", "snapshot": snapshot, "output": str(out),
                               "workspace": str(ws), "selected_files": [str(tmp_path / "notes.txt")]})
    assert result["name"] == "Demo é" and result["url"] == str(out) and out.exists()
    assert not (tmp_path / "saved" / "demo.partial").exists()
    assert [p for p in os.listdir(tmp_path / "saved") if p.startswith("project-")] == []
    z = zipfile.ZipFile(out)
    names = z.namelist()
    assert names == sorted(names, key=lambda n: n.split("/"))
    assert "assets/workspace_files/arm/LICENSE" in names and "assets/workspace_files/arm/run.sh" not in names
    assert not any(".git" in n for n in names)
    assert result["expandedBytes"] == sum(i.file_size for i in z.infolist())
    manifest = json.loads(z.read("manifest.json"))
    assert z.read("manifest.json") == json_bytes(manifest)
    for record in manifest["files"]:
        assert hashlib.sha256(z.read(record["path"])).hexdigest() == record["sha256"]
    native = json.loads(z.read("scene/native.json"))
    assert native["objects"][0]["usd"] == "assets/workspace_files/scenes/scene.usda"
    dest = tmp_path / "opened"
    opened = rp.read_project({"input": str(out), "output": str(dest)})
    assert opened["expandedBytes"] == result["expandedBytes"]
    for info in z.infolist():
        assert (dest / info.filename).read_bytes() == z.read(info.filename), info.filename
    assert (dest / "assets/workspace_files/arm/meshes/base.stl").read_bytes() == MEMBER
    assert (dest / "files/1/notes.txt").read_text() == "remember"
    assert opened["snapshot"]["objects"][0]["usd"] == str(dest / "assets/workspace_files/scenes/scene.usda")
    inner = json.loads(opened["snapshot"]["robots"][0]["projectDefinition"])
    assert inner["urdf"] == str(dest / "assets/workspace_files/arm/arm.urdf") and inner["label"] == "é"


@pytest.mark.parametrize("change,message", [
    (lambda s, ws: s.update({"x": {"usd": "https://example.com/a.usd"}}),
     "Download scene dependencies before saving this project"),
    (lambda s, ws: s.update({"label": "/etc/passwd"}), "An unsupported absolute path is present in the scene"),
    (lambda s, ws: s.update({"usd": "/etc/passwd"}), "A scene dependency is outside registered asset folders: passwd"),
    (lambda s, ws: s.update({"usd": str(ws / "gone.usd")}), "A scene dependency is missing: gone.usd"),
    (lambda s, ws: s.update({"callbacks": []}), "Executable project configuration is not supported"),
    (lambda s, ws: s.update({"robots": [{"id": "r"}]}), "The robot is not ready to save: Robot"),
])
def test_writer_refusals(rp, tmp_path, change, message):
    ws = workspace(tmp_path)
    snapshot = {}
    change(snapshot, ws)
    out = tmp_path / "saved" / "p.rirura"
    with pytest.raises(ValueError) as caught:
        rp.write_project({"snapshot": snapshot, "output": str(out), "workspace": str(ws)})
    assert str(caught.value) == message
    assert not out.exists()


def test_jobs_polled_by_name(rp, tmp_path):
    archive = build(tmp_path / "p.zip", scenes())
    start = {"job": "j-1", "input": str(archive), "output": str(tmp_path / "opened")}
    assert rp.start_open(start) == {"status": "building"}
    with pytest.raises(ValueError, match="Project operation already running"):
        rp.start_open(start)
    for _ in range(200):
        record = rp.status({"job": "j-1"})
        if record["status"] != "building":
            break
        time.sleep(0.01)
    assert record["status"] == "ready" and record["result"]["name"] == "Demo"
    with pytest.raises(KeyError):
        rp.status({"job": "j-1"})
    rp.start_open({"job": "j-2", "input": str(archive), "output": str(tmp_path / "opened")})
    for _ in range(200):
        record = rp.status({"job": "j-2"})
        if record["status"] != "building":
            break
        time.sleep(0.01)
    assert record == {"status": "failed", "message": "Project extraction destination already exists"}
    # No engine "e1" exists: the failed capture must not keep the job.
    with pytest.raises(Exception):
        rp.start_save({"job": "j-3", "engine_id": "e1"})
    rp.start_open({"job": "j-3", "input": str(archive), "output": str(tmp_path / "again")})
