"""What Python callers see of the model, state, control and contacts."""

import warnings

import numpy as np
import pytest
import ruzu as rz

import rirura


def make_model():
    m = rirura.Model()
    m.body_count = 2
    m.world_count = 2
    m.joint_dof_count = 2
    m.joint_q = rz.array([0.5, -0.25], dtype=rz.float32)
    m.joint_qd = rz.zeros(2, dtype=rz.float32)
    m.joint_f = rz.array([1.0, 2.0], dtype=rz.float32)
    m.body_q = rz.zeros(2, dtype="transformf")
    return m


def test_fields_hand_out_the_models_own_arrays():
    m = make_model()
    a = m.joint_q
    a.fill_(3.0)
    np.testing.assert_allclose(m.joint_q.numpy(), [3.0, 3.0])
    assert m.particle_q is None
    assert m.shape_count == 0


def test_field_refuses_an_array_of_another_element_type():
    m = make_model()
    with pytest.raises(TypeError):
        m.joint_q = rz.zeros(2, dtype=rz.vec3f)


def test_state_and_control_copies():
    m = make_model()
    s = m.state()
    np.testing.assert_allclose(s.joint_q.numpy(), [0.5, -0.25])
    s.joint_q.fill_(0.0)
    np.testing.assert_allclose(m.joint_q.numpy(), [0.5, -0.25])
    assert s.body_f.shape == (2,)
    s.clear_forces()
    c = m.control()
    np.testing.assert_allclose(c.joint_f.numpy(), [1.0, 2.0])
    shared = m.control(clone_variables=False)
    shared.joint_f.fill_(7.0)
    np.testing.assert_allclose(m.joint_f.numpy(), [7.0, 7.0])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (((0.0, 0.0, -1.0),), {"world": 2}, "world index 2 out of range [0, 2)"),
        (([(0.0, 0.0, -1.0)],), {}, "gravity must have 2 entries, got 1"),
        (((0.0, -1.0),), {}, "gravity must have 3 components, got 2"),
    ],
)
def test_set_gravity_refusals_leave_gravity_unchanged(args, kwargs, message):
    m = make_model()
    m.set_gravity((0.0, 0.0, -9.81))
    with pytest.raises(ValueError) as info:
        m.set_gravity(*args, **kwargs)
    assert str(info.value) == message
    np.testing.assert_allclose(m.gravity.numpy()[:, 2], [-9.81, -9.81], rtol=1e-6)


def test_set_gravity_per_world():
    m = make_model()
    m.set_gravity([(0.0, 0.0, -9.81), (0.0, 0.0, -1.62)])
    m.set_gravity((1.0, 0.0, 0.0), world=0)
    np.testing.assert_allclose(m.gravity.numpy(), [[1, 0, 0], [0, 0, -1.62]], rtol=1e-6)


def test_custom_attributes_and_namespaces():
    m = make_model()
    m.set_custom_attribute("mujoco:condim", rz.array([3, 1], dtype=rz.int32),
                           rirura.Model.AttributeFrequency.BODY)
    assert m.mujoco.condim.numpy().tolist() == [3, 1]
    assert m.get_attribute_frequency("mujoco:condim") == rirura.Model.AttributeFrequency.BODY
    assert m.get_attribute_frequency("joint_qd") == rirura.Model.AttributeFrequency.JOINT_DOF
    with pytest.raises(AttributeError, match="'mujoco' namespace has no attribute 'gap'"):
        m.mujoco.gap
    with pytest.raises(AttributeError, match="'Model' object has no attribute 'nothing'"):
        m.nothing
    spec = rirura.Model.AttributeSpec(rirura.Model.AttributeFrequency.JOINT,
                                      references=rirura.Model.AttributeFrequency.BODY,
                                      compaction_policy="end")
    assert spec.references == rirura.Model.AttributeFrequency.BODY
    assert rirura.Model.AttributeSpec("mujoco:equality_constraint").frequency == \
        "mujoco:equality_constraint"


def test_contacts():
    c = rirura.Contacts(16, 4, requested_attributes={"force"})
    assert c.rigid_contact_shape0.shape == (16,)
    assert c.rigid_contact_force.shape == (16,)
    assert c.soft_contact_max == 4
    with pytest.raises(ValueError, match="Unknown contact attribute 'torque'"):
        rirura.Contacts(1, 1, requested_attributes={"torque"})


def test_enumerations():
    assert int(rirura.GeoType.BOX) == 7
    assert int(rirura.JointType.D6) == 6 and int(rirura.JointType.ROD) == 7
    assert rirura.JointType.FREE.coord_count() == 7
    assert int(rirura.ShapeFlags.VISIBLE | rirura.ShapeFlags.COLLIDE_SHAPES) == 3
    assert rirura.Axis.from_any("y") == rirura.Axis.Y
    with pytest.raises(ValueError, match="Invalid axis string: W"):
        rirura.Axis.from_any("W")
    assert rirura.SolverBase.CollisionFrequencyType.PRE_POST_INIT.name == "PRE_POST_INIT"
    assert int(rirura.CouplingInterface.EndpointKind.BODY) == 1


def test_warning_categories():
    assert issubclass(rirura.RoroduZirudadivirUduveve, DeprecationWarning)
    assert issubclass(rirura.VadedeDazozer, UserWarning)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rirura._src.sim.warn("old", deprecated=True)
    assert caught[0].category is rirura.RoroduZirudadivirUduveve
