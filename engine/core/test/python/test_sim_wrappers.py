"""The simulation wrappers as Python sees them: both solvers make a joint follow its target, a
picking object of Python code is called before every solver step, and the empty world's state
and control are one set of zero arrays."""
import numpy as np
import pytest
import ruzu as rz

import rirura
import yarvel_engine as ye


def arm(target_ke=0.0, target_kd=0.0):
    b = rirura.ModelBuilder()
    link = b.add_link(mass=1.0, inertia=np.diag([0.01, 0.01, 0.01]))
    hinge = b.add_joint_revolute(-1, link, axis=(0.0, 0.0, 1.0), target_ke=target_ke,
                                 target_kd=target_kd)
    b.add_articulation([hinge])
    return b.finalize()


def ints(values):
    return rz.array(np.array(values, dtype=np.int32), dtype=rz.int32)


def floats(values):
    return rz.array(np.array(values, dtype=np.float32), dtype=rz.float32)


def featherstone(model):
    return ye._Sim(model, [0.5], ints([0]), ints([0]), floats([20.0]), floats([2.0]),
                   floats([50.0]))


def mujoco(model):
    return ye._MjSim(model, 0, [0.5])


@pytest.mark.parametrize("make, gains, steps", [(featherstone, (0.0, 0.0), 16),
                                                 (mujoco, (20.0, 2.0), 4)])
def test_the_joint_follows_its_target(make, gains, steps):
    sim = make(arm(*gains))
    assert sim.dt * steps == pytest.approx(ye.PERIOD_DT)
    first = sim.s0
    for _ in range(100):
        sim.period()
    assert sim.s0.joint_q.numpy()[0] == pytest.approx(0.5, abs=0.01)
    assert sim.s0.joint_q.ptr == first.joint_q.ptr
    assert sim.picking is None and sim.ext_f is None


@pytest.mark.parametrize("make, gains, steps", [(featherstone, (0.0, 0.0), 16),
                                                 (mujoco, (20.0, 2.0), 4)])
def test_a_python_picking_object_pulls_before_every_step(make, gains, steps):
    sim = make(arm(*gains))

    class Pick:
        calls = 0

        def apply_force(self, state):
            Pick.calls += 1
            assert state.body_f.numpy().tolist() == [[0.0] * 6]

        def release(self):
            pass

    pick = Pick()
    sim.picking = pick
    assert sim.picking is pick
    sim.period()
    assert Pick.calls == steps


def test_the_empty_world_is_one_set_of_zero_arrays():
    sim = ye._EmptySim()
    s0 = sim.s0
    assert s0 is sim.ctl
    sizes = {name: len(getattr(sim.s0, name).numpy()) for name in
             ("body_q", "body_qd", "joint_q", "joint_qd", "joint_target_q", "joint_target_qd",
              "joint_f")}
    assert sizes == {"body_q": 7, "body_qd": 6, "joint_q": 8, "joint_qd": 8,
                     "joint_target_q": 8, "joint_target_qd": 8, "joint_f": 8}
    sim.ctl.joint_target_q.assign(np.arange(8, dtype=np.float32))
    sim.period()
    assert sim.s0.joint_target_q.numpy().tolist() == list(range(8))
    assert sim.s0.joint_q.numpy().tolist() == [0.0] * 8
    assert isinstance(ye._EmptySim._Arrays(), ye._EmptySim._Arrays)
