"""ModelBuilder.add_usd as Python callers use it: keyword options, the result and bad files."""

import os
import pathlib

import pytest
import ruzu as rz

import rirura

SAMPLES = pathlib.Path(os.environ["YARVEL_TESTDATA_DIR"]) / "usd" / "physics"
FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "importers" / "test" / "usd"


def test_sample_imports_into_a_model():
    b = rirura.ModelBuilder()
    r = b.add_usd(str(SAMPLES / "usdPhysicsSpheresWithMaterial.usda"))
    assert set(r["path_body_map"]) == {"/World/RegularSphere", "/World/BouncySphere"}
    assert r["meters_per_unit"] == pytest.approx(0.01)
    assert r["materials"]["/World/Looks/BouncyMaterial"]["restitution"] == pytest.approx(0.8)
    assert r["path_shape_scale"]["/World/Ground"] == pytest.approx((750.0, 750.0, 750.0))
    b.finalize()


def test_options_are_keyword_only_and_forwarded():
    b = rirura.ModelBuilder()
    with pytest.raises(TypeError):
        b.add_usd(str(FIXTURES / "joints.usda"), None)
    r = b.add_usd(FIXTURES / "joints.usda", root_path="/World/Robot", floating=False,
                  xform=rz.transformf((0.0, 0.0, 1.0), (0.0, 0.0, 0.0, 1.0)))
    assert "/World/free_ball" not in r["path_body_map"]
    assert r["articulation_roots"] == ["/World/Robot"]
    base = r["path_body_map"]["/World/Robot/base"]
    assert b.body_q[base].p[2] == pytest.approx(2.0)
    assert r["gravity"] is None  # the scene lies outside the root path


def test_bad_input_names_the_file_and_prim(tmp_path):
    bad = tmp_path / "bad.usda"
    bad.write_text('#usda 1.0\ndef Cube "a" (prepend apiSchemas = ["PhysicsRigidBodyAPI", '
                   '"PhysicsMassAPI"])\n{\n    float physics:mass = -3\n}\n')
    with pytest.raises(ValueError, match=r"bad\.usda: /a: physics:mass"):
        rirura.ModelBuilder().add_usd(str(bad))
    with pytest.raises(ValueError, match="joint_ordering"):
        rirura.ModelBuilder().add_usd(str(bad), joint_ordering="sideways")
