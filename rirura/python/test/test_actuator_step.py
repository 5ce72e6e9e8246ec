"""Actuator.step and Actuator.state() from Python: the public drives and clamps act on a model's
joints through the control, with delays and drive states carried from step to step."""

import numpy as np
import pytest
import ruzu as rz

import rirura
from rirura.actuators import ClampingMaxEffort, DriveBase, DrivePD, DrivePID

ARM_DOF, ARM_COORD = 6, 7  # the hinge behind the free base


def floating_arm(**actuator):
    """A free base with a hinged arm, no gravity, one actuator on the hinge."""
    b = rirura.ModelBuilder()
    base = b.add_link(mass=1.0, inertia=((1, 0, 0), (0, 1, 0), (0, 0, 1)))
    arm = b.add_link(mass=1.0, inertia=((1, 0, 0), (0, 1, 0), (0, 0, 1)))
    b.add_articulation([b.add_joint_free(base), b.add_joint_revolute(base, arm)])
    drive = actuator.pop("drive", DrivePD)
    b.add_actuator(drive, ARM_DOF, pos_index=ARM_COORD, **actuator)
    m = b.finalize()
    m.set_gravity((0.0, 0.0, 0.0))
    return m


def put(array, index, value):
    values = array.numpy()
    values[index] = value
    array.assign(rz.array(values, dtype=array.dtype))


def test_clamped_pd_drive_brings_the_arm_to_its_target():
    m = floating_arm(kp=40.0, kd=8.0, clamping=[(ClampingMaxEffort, {"max_effort": 3.0})])
    (act,) = m.actuators
    assert act.state() is None
    solver = rirura.solvers.SolverFeatherstone(m)
    a, b, control = m.state(), m.state(), m.control()
    put(control.joint_target_q, ARM_COORD, 0.8)
    efforts = []
    for _ in range(2000):
        act.step(a, control, dt=1e-3)
        efforts.append(control.joint_f.numpy()[ARM_DOF])
        solver.step(a, b, control, None, 1e-3)
        a, b = b, a
    assert a.joint_q.numpy()[ARM_COORD] == pytest.approx(0.8, abs=0.02)
    assert max(np.abs(efforts)) == pytest.approx(3.0)  # the clamp held the early pull
    assert not control.joint_f.numpy()[:ARM_DOF].any()


def test_a_delayed_actuator_acts_on_old_targets_and_its_state_advances():
    m = floating_arm(kp=1.0, delay_steps=2)
    (act,) = m.actuators
    current, following = act.state(), act.state()
    assert current.drive_state is None and current.num_actuators == 1
    assert current.delay_state.filled == [0] and current.delay_state.target_pos.shape == (3, 1)
    s, control = m.state(), m.control()
    efforts = []
    for target in (1.0, 2.0, 3.0, 4.0):
        put(control.joint_target_q, ARM_COORD, target)
        act.step(s, control, current, following, dt=0.01)
        efforts.append(float(control.joint_f.numpy()[ARM_DOF]))
        current, following = following, current
    assert efforts == [1.0, 1.0, 1.0, 2.0]
    history = current.delay_state
    assert (history.filled, history.head) == ([3], 0)
    np.testing.assert_array_equal(history.target_pos.numpy()[:, 0], [4.0, 2.0, 3.0])


def test_a_stateful_drive_integrates_into_the_next_state():
    m = floating_arm(drive=DrivePID, ki=1.0)
    (act,) = m.actuators
    current, following = act.state(), act.state()
    s, control = m.state(), m.control()
    put(control.joint_target_q, ARM_COORD, 1.0)
    act.step(s, control, current, following, dt=0.5)
    assert following.drive_state.integral.numpy()[0] == pytest.approx(0.5)
    act.step(s, control, following, current, dt=0.5)
    assert current.drive_state.integral.numpy()[0] == pytest.approx(1.0)
    assert control.joint_f.numpy()[ARM_DOF] == pytest.approx(1.0)


def test_reset_starts_the_masked_actuators_afresh():
    m = floating_arm(drive=DrivePID, kp=1.0, ki=1.0, delay_steps=2)
    (act,) = m.actuators
    state = act.state()
    s, control = m.state(), m.control()
    for target in (1.0, 2.0, 3.0):
        put(control.joint_target_q, ARM_COORD, target)
        act.step(s, control, state, state, dt=1.0)
    assert state.delay_state.filled == [3] and state.drive_state.integral.numpy()[0] == 3.0

    state.reset(rz.array([False], dtype=rz.bool))  # not chosen: nothing changes
    assert state.delay_state.filled == [3] and state.drive_state.integral.numpy()[0] == 3.0
    state.reset(rz.array([True], dtype=rz.bool))
    assert state.delay_state.filled == [0] and state.drive_state.integral.numpy()[0] == 0.0
    # The delay forgot the older targets: the drive acts on the newest one at once.
    put(control.joint_target_q, ARM_COORD, 4.0)
    act.step(s, control, state, state, dt=1.0)
    assert control.joint_f.numpy()[ARM_DOF] == pytest.approx(4.0 + 4.0)

    state.reset()
    assert state.delay_state.filled == [0] and state.drive_state.integral.numpy()[0] == 0.0
    with pytest.raises(ValueError, match=r"^Actuator.State.reset needs a mask of 1 entries, got 2$"):
        state.reset(rz.array([True, False], dtype=rz.bool))
    with pytest.raises(TypeError, match=r"^Actuator.State.reset needs a bool array mask, got dtype int32$"):
        state.reset(rz.array([1], dtype=rz.int32))


class Failing(DrivePD):
    def compute(self, *args, **kwargs):
        raise RuntimeError("drive failed")


class NoCompute(DriveBase):
    @classmethod
    def resolve_arguments(cls, args):
        return {}

    def is_stateful(self):
        return False


def test_bad_steps_are_refused_and_change_nothing():
    plain = floating_arm(kp=1.0)
    delayed = floating_arm(kp=1.0, delay_steps=1)
    (act,), (late,) = plain.actuators, delayed.actuators
    wide = rirura.ModelBuilder()
    joints = []
    for i in range(2):
        link = wide.add_link(mass=1.0, inertia=((1, 0, 0), (0, 1, 0), (0, 0, 1)))
        joints.append(wide.add_joint_revolute(i - 1, link))
        wide.add_actuator(DrivePD, i, kp=1.0, delay_steps=1)
    wide.add_articulation(joints)
    other = wide.finalize().actuators[0].state()
    own = late.state()
    s, control = plain.state(), plain.control()
    short = rirura.ModelBuilder()
    link = short.add_link(mass=1.0, inertia=((1, 0, 0), (0, 1, 0), (0, 0, 1)))
    short.add_articulation([short.add_joint_revolute(-1, link)])
    short_state = short.finalize().state()
    cases = [
        (lambda: act.step(s, control, dt=0.0), ValueError, "^Actuator.step needs a positive dt, got 0.0$"),
        (lambda: late.step(s, control, dt=0.01), ValueError,
         r"^Actuator.step needs the current and next states of an actuator with a delay or a "
         r"stateful drive; make them with state\(\)$"),
        (lambda: late.step(s, control, other, own, dt=0.01), ValueError,
         "^Actuator.step got a current state made for another actuator$"),
        (lambda: late.step(s, control, own, other, dt=0.01), ValueError,
         "^Actuator.step got a next state made for another actuator$"),
        (lambda: act.step(short_state, control, dt=0.01), ValueError,
         "^Actuator index 6 is outside the state's joint_qd of 1 entries$"),
        (lambda: floating_arm(drive=Failing).actuators[0].step(s, control, dt=0.01), RuntimeError,
         "^drive failed$"),
        (lambda: floating_arm(drive=NoCompute).actuators[0].step(s, control, dt=0.01),
         NotImplementedError, "^NoCompute must implement compute$"),
    ]
    before = control.joint_f.numpy().copy()
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    np.testing.assert_array_equal(control.joint_f.numpy(), before)
    assert own.delay_state.filled == [0]
