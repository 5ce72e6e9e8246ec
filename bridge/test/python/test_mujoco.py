import glob
import os
import shutil
import sys

import numpy as np
import pytest

import mujoco
from conftest import APP_PACKAGES, TESTDATA

SUBMODULES = ["_callbacks", "_constants", "_enums", "_errors", "_functions", "_render", "_batch",
              "_rollout", "_structs", "_specs"]

BOX_ON_PLANE = """
<mujoco>
  <worldbody>
    <geom type="plane" size="1 1 0.1"/>
    <body name="box" pos="0 0 0.1">
      <freejoint/>
      <geom type="box" size="0.1 0.1 0.1" mass="1"/>
    </body>
  </worldbody>
  <actuator/>
  <keyframe>
    <key name="raised" qpos="0 0 2 1 0 0 0"/>
  </keyframe>
</mujoco>
"""


def finders():
    return [f for f in sys.meta_path if type(f).__name__ == "_MonolithFinder"]


def test_the_finder_serves_every_submodule_from_the_one_library():
    library = mujoco._monolith.__spec__.origin
    assert list(mujoco._monolith.MODULES) == SUBMODULES
    assert sys.meta_path[0] is finders()[0] and len(finders()) == 1
    for name in SUBMODULES:
        module = __import__("mujoco." + name, fromlist=["_"])
        assert module.__file__ == library, name
    assert mujoco._machinery.__name__ == "importlib.machinery"
    assert not hasattr(mujoco, "_sys")


def test_the_finder_answers_only_its_own_names():
    finder = finders()[0]
    spec = finder.find_spec("mujoco._structs")
    assert spec.origin == mujoco._monolith.__spec__.origin and spec.has_location
    assert finder.find_spec("_structs") is None
    assert finder.find_spec("mujoco.rendering.classic.renderer", None, None) is None


def test_plain_modules_beside_the_package_come_through_the_widened_path(python, tmp_path):
    renderer = tmp_path / "mujoco" / "rendering" / "classic"
    renderer.mkdir(parents=True)
    (renderer / "renderer.py").write_text("KIND = 'classic'\n")
    done = python("""
        import mujoco.rendering.classic.renderer as r
        print(r.KIND, r.__file__)
    """, path=(APP_PACKAGES, str(tmp_path)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["classic", str(renderer / "renderer.py")]


def test_without_the_library_the_package_imports_its_submodules_one_file_each(python, tmp_path):
    package = tmp_path / "mujoco"
    package.mkdir()
    for init in glob.glob(os.path.join(APP_PACKAGES, "mujoco", "__init__*.so")):
        shutil.copy(init, package)
    for name in SUBMODULES:
        (package / f"{name}.py").write_text(f"FROM_{name.upper()} = True\n")
    done = python("""
        import sys, mujoco
        print(mujoco._monolith, hasattr(mujoco, "_machinery"), hasattr(mujoco, "_MonolithFinder"))
        print(any(type(f).__name__ == "_MonolithFinder" for f in sys.meta_path), mujoco.FROM__STRUCTS)
    """, path=(str(tmp_path),))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["None", "False", "False", "False", "True"]


def test_a_model_loads_steps_and_exposes_its_state_as_views():
    model = mujoco.MjModel.from_xml_path(os.path.join(TESTDATA, "mjcf", "humanoid.xml"))
    data = mujoco.MjData(model)
    assert (model.nq, model.nv, model.nbody) == (28, 27, 17)
    assert data.qpos.shape == (28,) and data.qvel.shape == (27,) and data.ctrl.shape == (model.nu,)
    assert data.xpos.shape == (17, 3) and data.xquat.shape == (17, 4)
    mujoco.mj_step(model, data, nstep=4)
    assert data.time == pytest.approx(4 * 0.005)
    assert mujoco.__version__ == "2.2.2"


def test_writes_through_views_reach_mujoco():
    model = mujoco.MjModel.from_xml_string(BOX_ON_PLANE)
    data = mujoco.MjData(model)
    qpos = data.qpos
    qpos[0] = 0.5
    data.qvel = np.zeros(6)
    mujoco.mj_forward(model, data)
    assert data.xpos[1] == pytest.approx([0.5, 0.0, 0.1])
    assert data.ncon >= 1
    del data
    assert qpos[0] == 0.5  # the view keeps its data alive


def test_reset_and_keyframes():
    model = mujoco.MjModel.from_xml_string(BOX_ON_PLANE)
    data = mujoco.MjData(model)
    mujoco.mj_resetDataKeyframe(model, data, 0)
    assert data.qpos[2] == 2.0
    mujoco.mj_resetData(model, data)
    assert data.qpos[2] == pytest.approx(0.1)
    with pytest.raises(ValueError, match="keyframe 1 is out of range"):
        mujoco.mj_resetDataKeyframe(model, data, 1)


@pytest.mark.parametrize("path, message", [
    ("newer/car.xml", "unrecognized attribute: 'actuatorfrcrange'"),
    ("newer/balloons.xml", "unrecognized attribute: 'gravcomp'"),
    ("malformed/malformed_duplicated.xml", "Error"),
    ("does_not_exist.xml", "XML_ERROR_FILE_NOT_FOUND"),
])
def test_models_mujoco_refuses_raise_its_own_message(path, message):
    with pytest.raises(ValueError, match=message):
        mujoco.MjModel.from_xml_path(os.path.join(TESTDATA, "mjcf", path))


def test_bad_model_text_raises():
    with pytest.raises(ValueError, match="XML"):
        mujoco.MjModel.from_xml_string("<mujoco><worldbody>")


def test_data_of_another_model_is_refused():
    first = mujoco.MjModel.from_xml_string(BOX_ON_PLANE)
    second = mujoco.MjModel.from_xml_string(BOX_ON_PLANE)
    with pytest.raises(ValueError, match="different MjModel"):
        mujoco.mj_step(second, mujoco.MjData(first))
