"""What Python callers read of the engine module's tables and orientation functions."""
import math

import numpy as np
import pytest

import yarvel_engine as ye


def test_timing_and_tables():
    assert ye.PERIOD_FRAMES == 4 and isinstance(ye.PERIOD_FRAMES, int)
    assert ye.PERIOD_DT == 0.02 and ye.FS_DT == 0.00125
    assert ye.CARRY_YAW_TOL == math.radians(4)
    dirs = ye._HULL_DIRS
    assert dirs.shape == (48, 3)
    assert np.allclose(np.linalg.norm(dirs, axis=1), 1.0)
    assert dirs[0, 2] == pytest.approx(1 - 1 / 48) and dirs[-1, 2] == pytest.approx(-(1 - 1 / 48))
    assert len(ye.START_RINGS) == 70 and ye.START_RINGS[0] == 0.05 and ye.START_RINGS[-1] == 6.0
    assert ye.FLANGE_SITES[2] == ("(^|_)flange$", [90.0, 0.0, 90.0])
    assert ye._FEET_RE[0].search("Left_TOE") and not ye._HEAD_RE.search("foot")


@pytest.mark.parametrize("q, rpy", [
    ((0, 0, 0, 1), (0.0, 0.0, 0.0)),
    (np.array([0.0, 0.7071067811865476, 0.0, 0.7071067811865476]), (math.pi, math.pi / 2, math.pi)),
    (["0", "0", "0", "1"], (0.0, 0.0, 0.0)),
])
def test_roll_pitch_yaw(q, rpy):
    assert ye._qrpy(q) == rpy


def test_orientation_refusals():
    with pytest.raises(ValueError, match="not enough values to unpack"):
        ye._qmul((0, 0, 1), (0, 0, 0, 1))
    with pytest.raises(ValueError, match="too many values to unpack"):
        ye._qyaw((0, 0, 0, 1, 0))
    with pytest.raises(ValueError, match="math domain error"):
        ye._wrap(math.inf)
    with pytest.raises(TypeError):
        ye._qz(angle=0.1, extra=1)
    assert list(ye._qconj([1, 2, 3, 4, 5])) == [-1, -2, -3, 4]
    assert ye._quat_to_mat(np.array([[0, 0, 0, 1.0]])).dtype == np.float32


def test_link_groups():
    assert ye._link_groups(["base_link", "thigh", "foot", "toe"], {3}) == {
        "feet": [3], "hands": [], "head": -1, "base": 0}


def test_the_engine_holds_the_joint_pd_kernels_and_the_contact_module():
    import yarvel_contact
    import yarvel_kernels
    import yarvel_limit_kernels

    assert ye.pd_kernel is yarvel_kernels.pd_kernel
    assert ye.guarded_pd_kernel is yarvel_limit_kernels.guarded_pd_kernel
    assert ye.yarvel_contact is yarvel_contact
