"""SolverMuJoCo from Python: a builder's model stepped by MuJoCo on the CPU."""

import math
import os

import numpy as np
import pytest
import ruzu as rz

import rirura
from rirura.solvers import SolverMuJoCo

G = 9.81


def falling_sphere(z):
    b = rirura.ModelBuilder()
    # A body of its own gets a free joint.
    body = b.add_body(xform=rz.transform((0, 0, z), (0, 0, 0, 1)), mass=1.0)
    b.add_shape_sphere(body, radius=0.1)
    return b.finalize()


def test_a_free_sphere_falls_as_gravity_says():
    m = falling_sphere(10.0)
    solver = SolverMuJoCo(m, use_mujoco_cpu=True, integrator="euler")
    a, b = m.state(), m.state()
    dt, n = 0.01, 50
    for _ in range(n):
        solver.step(a, b, None, None, dt)
        a, b = b, a
    # Semi-implicit Euler: z_n = z0 - g dt^2 n (n + 1) / 2.
    assert a.joint_q.numpy()[2] == pytest.approx(10.0 - G * dt * dt * n * (n + 1) / 2, abs=1e-4)
    assert a.body_q.numpy()[0][2] == pytest.approx(a.joint_q.numpy()[2], abs=1e-5)
    assert "<freejoint" in solver.mjcf
    assert solver.mjc_body_to_rirura.tolist() == [[-1, 0]]  # one row per world
    assert solver.mjc_geom_to_rirura_shape.tolist() == [[0]]


def test_joint_targets_drive_a_hinge():
    b = rirura.ModelBuilder(gravity=(0.0, 0.0, 0.0))
    link = b.add_link(xform=rz.transform((0, 0, 0), (0, 0, 0, 1)), mass=1.0, com=(0.0, 0.0, -0.5))
    b.add_joint_revolute(-1, link, axis=(0, 1, 0), target_ke=40.0, target_kd=4.0,
                         actuator_mode=rirura.JointTargetMode.POSITION)
    m = b.finalize()
    solver = SolverMuJoCo(m, use_mujoco_cpu=True)
    control = m.control()
    control.joint_target_q = rz.array([0.3], dtype=rz.float32)
    a, c = m.state(), m.state()
    for _ in range(2000):
        solver.step(a, c, control, None, 0.002)
        a, c = c, a
    assert a.joint_q.numpy()[0] == pytest.approx(0.3, abs=2e-3)


def test_refusals_and_the_mujoco_it_runs_on():
    m = falling_sphere(1.0)
    with pytest.raises(NotImplementedError, match="DiRuRe Rezo GPU backend"):
        SolverMuJoCo(m)
    with pytest.raises(TypeError):
        SolverMuJoCo(m, None)  # options are keyword-only
    with pytest.raises(ValueError, match="sleep_tolerance must be finite"):
        SolverMuJoCo(m, use_mujoco_cpu=True, sleep_tolerance=math.inf)
    assert SolverMuJoCo.mujoco_version == "2.2.2"
    assert any("implicitfast" in loss for loss in SolverMuJoCo.mujoco_losses)
    with pytest.warns(UserWarning, match="no option ls_iterations"):
        SolverMuJoCo(m, use_mujoco_cpu=True, ls_iterations=10)


def test_observables_of_a_resting_sphere_and_its_contacts():
    b = rirura.ModelBuilder()
    body = b.add_body(xform=rz.transform((0, 0, 0.0999), (0, 0, 0, 1)), mass=1.0)
    b.add_shape_sphere(body, radius=0.1)
    b.add_ground_plane()
    m = b.finalize()
    solver = SolverMuJoCo(m, use_mujoco_cpu=True)
    kinds = solver.supported_observables
    assert rirura.SolverBase.ObservableKind.BODY_QDD in kinds
    assert rirura.SolverBase.ObservableKind("contact_f") in kinds
    with pytest.raises(ValueError, match="does not support observable 'overflow'"):
        solver.observables(["overflow"])
    # Contact forces need room for every contact MuJoCo may report.
    with pytest.raises(ValueError, match=r"MuJoCo contact capacity \(100\) exceeds Contacts "
                       r"capacity \(99\)\. Construct CollisionPipeline"):
        solver.observables(["contact_f"], contacts=rirura.Contacts(99, 0))
    solver.observables(["body_qdd"], contacts=rirura.Contacts(8, 0))
    contacts = rirura.Contacts(solver.get_max_contact_count(), 0)
    record = solver.observables(["body_qdd", "contact_f"], contacts=contacts)
    assert record.is_requested("contact_f")
    assert record.contact_f.shape[0] == 100
    a, b = m.state(), m.state()
    for _ in range(200):
        solver.step(a, b, None, None, 0.002, observables=record)
        a, b = b, a
    # Resting: no acceleration, and the contact wrenches carry the weight.
    assert abs(record.body_qdd.numpy()[0][2]) < 1e-3
    n = contacts.rigid_contact_count.numpy()[0]
    assert n >= 1
    weight = sum(
        (1 if contacts.rigid_contact_shape0.numpy()[i] == 0 else -1) * record.contact_f.numpy()[i][2]
        for i in range(n))
    assert weight == pytest.approx(m.body_mass.numpy()[0] * G, rel=0.02)
    with pytest.raises(TypeError):
        solver.step(a, b, None, None, 0.002, record)  # observables are keyword-only


def test_update_data_interval_is_deprecated_on_every_access():
    solver = SolverMuJoCo(falling_sphere(1.0), use_mujoco_cpu=True)
    with pytest.warns(DeprecationWarning, match="update_data_interval is deprecated"):
        assert solver.update_data_interval == 1
    with pytest.warns(DeprecationWarning, match="update_data_interval is deprecated"):
        solver.update_data_interval = 2
    assert solver.get_max_contact_count() > 0


def test_the_mujoco_viewer_needs_a_window_system_this_build_lacks():
    solver = SolverMuJoCo(falling_sphere(1.0), use_mujoco_cpu=True)
    with pytest.raises(NotImplementedError, match="needs a window system"):
        solver.render_mujoco_viewer(show_contact_forces=True)
    solver.close_mujoco_viewer()
    solver.close_mujoco_viewer()


def test_import_mujoco_gives_the_binding_and_no_gpu_port():
    mujoco, gpu = SolverMuJoCo.import_mujoco()
    assert mujoco.__version__ == "2.2.2"
    assert gpu is None
    assert SolverMuJoCo.import_mujoco()[0] is mujoco


def test_index_maps_have_one_row_per_world():
    tiled = SolverMuJoCo._tile_world_mapping([0, -1, 2], 3, 5)
    assert tiled.tolist() == [[0, -1, 2], [5, -1, 7], [10, -1, 12]]
    assert SolverMuJoCo._tile_world_mapping([], 2, 5).shape == (2, 0)
    robot = rirura.ModelBuilder()
    body = robot.add_body(xform=rz.transform((0, 0, 1), (0, 0, 0, 1)), mass=1.0)
    robot.add_shape_sphere(body, radius=0.1)
    scene = rirura.ModelBuilder()
    scene.replicate(robot, 3)
    m = scene.finalize()
    solver = SolverMuJoCo(m, use_mujoco_cpu=True)
    assert solver.mjc_body_to_rirura.tolist() == [[-1, 0], [-1, 1], [-1, 2]]
    assert solver.mjc_dof_to_rirura_dof.tolist() == [list(range(6 * w, 6 * w + 6)) for w in range(3)]
    # A free joint maps to the last of its DOFs.
    assert solver.mjc_jnt_to_rirura_dof.tolist() == [[5], [11], [17]]
    assert solver.mjc_tendon_to_rirura_tendon is None
    # The sphere's only equality is the weld that holds it while it is kinematic.
    assert solver.mjc_eq_to_rirura_eq.tolist() == [[-1]] * 3


def test_kinematic_roots_without_mass_are_mocap_bodies_in_every_world():
    robot = rirura.ModelBuilder()
    weightless = rirura.ModelBuilder.ShapeConfig(density=0.0)
    plate = robot.add_body(xform=rz.transform((0, 0, 1), (0, 0, 0, 1)), mass=0.0, is_kinematic=True)
    robot.add_shape_box(plate, hx=0.2, hy=0.2, hz=0.02, cfg=weightless)
    ball = robot.add_body(xform=rz.transform((1, 0, 1), (0, 0, 0, 1)), mass=1.0, is_kinematic=True)
    robot.add_shape_sphere(ball, radius=0.1)
    scene = rirura.ModelBuilder()
    scene.replicate(robot, 2)
    m = scene.finalize()
    solver = SolverMuJoCo(m, use_mujoco_cpu=True)
    # The plate's free joint in each world; the ball has mass and is held by a weld instead.
    assert solver.mjc_mocap_to_rirura_jnt.tolist() == [[0], [2]]
    assert solver.conversion.kinematic_mocap_root_joints == [0]
    assert SolverMuJoCo(falling_sphere(1.0), use_mujoco_cpu=True).mjc_mocap_to_rirura_jnt is None


def test_a_global_shape_is_the_same_shape_in_every_world():
    robot = rirura.ModelBuilder()
    body = robot.add_body(xform=rz.transform((0, 0, 1), (0, 0, 0, 1)), mass=1.0)
    robot.add_shape_sphere(body, radius=0.1)
    scene = rirura.ModelBuilder()
    scene.replicate(robot, 2)
    scene.add_ground_plane()
    solver = SolverMuJoCo(scene.finalize(), use_mujoco_cpu=True)
    rows = solver.mjc_geom_to_rirura_shape.tolist()
    assert sorted(rows[0]) == [0, 2] and sorted(rows[1]) == [1, 2]


SLIDER_CRANK = os.path.join(os.environ["YARVEL_TESTDATA_DIR"], "mjcf", "slider_crank.xml")


def test_the_solvers_own_resolvers_and_transformers_are_callable_from_python():
    b = rirura.ModelBuilder()
    SolverMuJoCo.register_custom_attributes(b)
    b.add_mjcf(SLIDER_CRANK)
    owners = SolverMuJoCo._resolve_mujoco_actuator_owners(b)
    assert any(o >= 0 for o in owners)
    resolver = b.custom_frequencies["mujoco:actuator"].articulation_owner_resolver
    assert resolver(b) == owners
    types = SolverMuJoCo._dense_custom_attribute_values(b, "mujoco:actuator_trntype")
    assert len(types) == len(owners) and set(types) == {5}  # slider-crank
    with pytest.raises(KeyError):
        SolverMuJoCo._dense_custom_attribute_values(b, "mujoco:nothing")
    remap = b.custom_attributes["mujoco:actuator_trnid"].reference_value_transformer
    context = {"builder": b, "entity_offsets": {"joint_dof": 0, "shape": 5, "body": 0},
               "custom_frequency_offsets": {}, "row_indices": [0]}
    first = SolverMuJoCo._dense_custom_attribute_values(b, "mujoco:actuator_trnid")[0]
    assert remap([first], context) == [[first[0] + 5, first[1] + 5]]
    sleep = b.custom_attributes["mujoco:sleep_policy"].usd_value_transformer
    assert sleep("never") == 3


# Codes the importer stores, read back through the solver's vocabularies.
CODED = """<mujoco><worldbody>
  <body name="a"><joint name="hinge"/><geom size="0.1"/><site name="s1"/>
    <body name="c" pos="0 0 1"><joint name="slide" type="slide"/><geom size="0.1"/><site name="s2"/></body>
  </body></worldbody>
  <tendon><spatial name="t"><site site="s1"/><site site="s2"/></spatial></tendon>
  <actuator><position joint="hinge" kp="5"/><motor tendon="t"/><general site="s2"/></actuator>
  <equality><connect body1="a" body2="c" anchor="0 0 1"/></equality>
</mujoco>"""


def test_nested_vocabularies_name_the_codes_the_attributes_store():
    b = rirura.ModelBuilder()
    SolverMuJoCo.register_custom_attributes(b)
    b.add_mjcf(CODED)
    rows = lambda key: b.custom_attributes["mujoco:" + key].values
    T, C, S = SolverMuJoCo.TrnType, SolverMuJoCo.CtrlType, SolverMuJoCo.CtrlSource
    assert [T(v) for v in rows("actuator_trntype")] == [T.JOINT, T.TENDON, T.SITE]
    assert C(rows("ctrl_type")[0]) is C.POSITION
    assert S(rows("ctrl_source")[1]) is S.CTRL_DIRECT
    assert SolverMuJoCo.EqType(rows("equality_constraint_type")[0]) is SolverMuJoCo.EqType.CONNECT
    assert SolverMuJoCo.EqType is rirura._src.solvers.EqType
    assert (T.UNDEFINED, T.SLIDERCRANK, C.DCMOTOR) == (-1, 5, 3)
    assert SolverMuJoCo.TrnType.__qualname__ == "SolverMuJoCo.TrnType"
    for gap in (1, 2):
        with pytest.raises(ValueError):
            SolverMuJoCo.SleepPolicy(gap)
    assert SolverMuJoCo.SleepPolicy.NEVER == 3
    bits = SolverMuJoCo.OverflowBits
    assert bits(bits.CONTACT_PIPELINE | bits.SOLVER_NCONMAX) & bits.SOLVER_NCONMAX


def test_observable_kinds_and_option_flag_tables():
    kinds = SolverMuJoCo.SUPPORTED_OBSERVABLES
    assert isinstance(kinds, frozenset) and len(kinds) == 8
    assert "qfrc_frictionloss" in kinds and "overflow" in kinds
    kind = SolverMuJoCo.ObservableKind
    assert issubclass(kind, rirura._src.sim.SolverBase.ObservableKind)
    assert kind.QFRC_BIAS.value == "qfrc_bias" and kind.BODY_QDD.value == "body_qdd"
    flags = SolverMuJoCo._FLAG_DEFAULTS
    assert len(flags) == 18 and next(iter(flags)) == "constraint"
    assert flags["multiccd"] is False and SolverMuJoCo._DISABLE_FLAGS[-1] == "multiccd"
    assert all(flags[n] for n in SolverMuJoCo._DISABLE_FLAGS[:-1])
    assert SolverMuJoCo._ENABLE_FLAGS == ("energy", "invdiscrete")
    assert not any(flags[n] for n in SolverMuJoCo._ENABLE_FLAGS)


PARSED = [
    (SolverMuJoCo._parse_integrator, " Implicit ", 2),
    (SolverMuJoCo._parse_integrator, "IMPLICITFAST", 3),
    (SolverMuJoCo._parse_integrator, "mjtIntegrator.mjINT_IMPLICITFAST", 3),
    (SolverMuJoCo._parse_integrator, "mjINT_RK4", 1),
    (SolverMuJoCo._parse_integrator, "7", 7),
    (SolverMuJoCo._parse_integrator, 9, 9),
    (SolverMuJoCo._parse_cone, True, 1),
    (SolverMuJoCo._parse_solver, 0, 0),
    (SolverMuJoCo._parse_jacobian, "auto", 2),
    (SolverMuJoCo._parse_sleep_policy, "mjSLEEP_AUTO_NEVER", 3),
    (SolverMuJoCo._parse_sleep_policy, "SleepPolicy.AUTO", 0),
    (SolverMuJoCo._parse_enable_disable, "ENABLE", True),
    (SolverMuJoCo._parse_enable_disable, " true ", True),
    (SolverMuJoCo._parse_enable_disable, 2, True),
    (SolverMuJoCo._parse_enable_disable, np.int64(0), False),
]


@pytest.mark.parametrize("parse, value, expected", PARSED)
def test_option_parsers_read_names_qualified_names_and_integers(parse, value, expected):
    got = parse(value)
    assert got == expected and type(got) is not float


def test_option_parsers_refuse_what_they_cannot_read():
    assert SolverMuJoCo._parse_sleep_policy("never") is SolverMuJoCo.SleepPolicy.NEVER
    assert SolverMuJoCo._parse_named_int("Two", {"two": 2}) == 2
    for parse, value, message in [
            (SolverMuJoCo._parse_integrator, 2.0, "invalid literal for int"),
            (SolverMuJoCo._parse_solver, "pgs", "invalid literal for int"),
            (SolverMuJoCo._parse_enable_disable, "yes", "Expected enable or disable, got 'yes'."),
            (SolverMuJoCo._parse_enable_disable, 1.0, "Expected enable or disable, got 1.0.")]:
        with pytest.raises(ValueError) as error:
            parse(value)
        assert message in str(error.value)


def test_angle_value_transformer_converts_degrees_of_hinges_and_balls():
    hinge = {"joint_type": "hinge", "use_degrees": True}
    assert SolverMuJoCo._angle_value_transformer("90", hinge) == pytest.approx(math.pi / 2)
    assert SolverMuJoCo._angle_value_transformer("90", dict(hinge, joint_type="ball")) == \
        pytest.approx(math.pi / 2)
    for context in ({"joint_type": "slide", "use_degrees": True}, {"joint_type": "hinge"}, None):
        assert SolverMuJoCo._angle_value_transformer("90", context) == 90.0
    with pytest.raises(TypeError):
        SolverMuJoCo._angle_value_transformer("90")  # the context must be given


TESTDATA = os.environ["YARVEL_TESTDATA_DIR"]


@pytest.mark.parametrize("relative, importer, options", [
    ("mjcf/humanoid.xml", "add_mjcf", {}),
    ("mjcf/go1/go1.xml", "add_mjcf", {}),
    ("urdf/robots/double_pendulum_description/urdf/double_pendulum.urdf", "add_urdf", {}),
    ("authored/yarvel_hand.urdf", "add_urdf", {}),
    # A D6 joint whose one free axis has a velocity drive (damping and a target velocity only).
    ("usd/physics/usdPhysicsJoints.usda", "add_usd", {"force_position_velocity_actuation": True}),
])
def test_robots_imported_into_the_builder_step_through_mujoco(relative, importer, options):
    b = rirura.ModelBuilder()
    SolverMuJoCo.register_custom_attributes(b)
    getattr(b, importer)(os.path.join(TESTDATA, relative), **options)
    b.add_ground_plane()
    m = b.finalize()
    solver = SolverMuJoCo(m, use_mujoco_cpu=True)
    mujoco, _ = SolverMuJoCo.import_mujoco()
    compiled = mujoco.MjModel.from_xml_string(solver.mjcf)
    assert (compiled.nq, compiled.nv) == (m.joint_coord_count, m.joint_dof_count)
    control = m.control()
    start = m.joint_q.numpy()
    # Targets a little away from the start, past a free base's seven coordinates.
    first = 7 if int(m.joint_type.numpy()[0]) == int(rirura.JointType.FREE) else 0
    target = start.copy()
    target[first:] += 0.1
    control.joint_target_q = rz.array(target, dtype=rz.float32)
    a, c = m.state(), m.state()
    for _ in range(200):
        solver.step(a, c, control, None, 0.002)
        a, c = c, a
    q = a.joint_q.numpy()
    assert np.all(np.isfinite(q)) and np.all(np.isfinite(a.joint_qd.numpy()))
    assert np.max(np.abs(q - start)) > 1e-3


def test_generalized_forces_come_in_the_solvers_own_record():
    m = falling_sphere(10.0)
    solver = SolverMuJoCo(m, use_mujoco_cpu=True)
    kind = SolverMuJoCo.ObservableKind
    assert {kind.QFRC_BIAS, kind.QFRC_FRICTIONLOSS} <= set(solver.supported_observables)
    record = solver.observables([kind.QFRC_BIAS, "qfrc_constraint"])
    assert type(record) is SolverMuJoCo.Observables
    assert SolverMuJoCo.Observables.__qualname__ == "SolverMuJoCo.Observables"
    assert isinstance(record, rirura._src.sim.SolverBase.Observables)
    assert record.qfrc_actuator is None and record.overflow is None
    assert not record.qfrc_bias.requires_grad
    assert solver.observables(["qfrc_bias"], requires_grad=True).qfrc_bias.requires_grad
    with pytest.raises(TypeError):
        solver.observables(["qfrc_bias"], None)  # contacts and requires_grad are keyword-only
    a, b = m.state(), m.state()
    solver.step(a, b, None, None, 0.002, observables=record)
    # Falling freely: the bias is the weight at the centre of mass, nothing holds the body.
    bias = record.qfrc_bias.numpy()
    assert bias.shape == (m.joint_dof_count,)
    assert bias == pytest.approx([0, 0, m.body_mass.numpy()[0] * G, 0, 0, 0], abs=1e-4)
    assert record.qfrc_constraint.numpy() == pytest.approx([0.0] * 6)


def test_the_mujoco_module_is_cached_on_the_class():
    SolverMuJoCo(falling_sphere(1.0), use_mujoco_cpu=True)
    import mujoco

    assert SolverMuJoCo._mujoco is mujoco
    assert SolverMuJoCo._versions_checked is True
    for name in ("_dirure_rezo", "_convert_mjrz_contacts_to_rirura_kernel",
                 "_generated_kernel_deterministic_options"):
        assert getattr(SolverMuJoCo, name) is None
    assert SolverMuJoCo.import_mujoco() == (mujoco, None)
    assert list(SolverMuJoCo.__annotations__) == ["_generated_kernel_deterministic_options"]
