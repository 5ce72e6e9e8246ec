"""What Python callers read of the engine's stepping and reporting constants and texture files."""
import yarvel_engine as ye


def test_constants():
    assert ye.Engine.MESH_MAGIC == 0x48534D59 and ye.Engine.MESH_VERSION == 2
    assert ye.Engine.SCAN_MAX_EXTENT == 4.0
    assert (ye.CONTACT_GUARD_PAYLOADS, ye.CONTACT_GUARD_MIN, ye.CONTACT_GUARD_FREE) == (4.0, 100.0, 0.25)
    assert list(ye.CAL_MODEL)[0] == "joint_target_ke" and ye.CAL_MODEL["body_inertia"] == "bodies"
    assert len(ye.CAL_MODEL) == 11 and len(ye.CAL_MJ) == 14 and ye.CAL_MJ[-1] == "eq_active0"
    assert ye._IMAGE_EXTS == (".png", ".jpg", ".jpeg")


def test_texture_file(tmp_path):
    image = tmp_path / "Albedo.PNG"
    image.write_bytes(b"png")
    assert ye._texture_file(str(image)) == str(image)
    assert ye._texture_file("") is None
    assert ye._texture_file(str(tmp_path / "missing.png")) is None
