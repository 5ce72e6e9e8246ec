"""The model builder's records and custom attributes, as Python callers use them."""

import warnings

import pytest
import ruzu as rz

import rirura

MB = rirura.ModelBuilder
F = rirura.Model.AttributeFrequency


def registry(b):
    """What a refused call must leave as it was."""
    return (
        b._custom_schema_epoch,
        list(b.custom_attributes),
        dict(b._custom_frequency_counts),
        {k: a._get_values_count() for k, a in b.custom_attributes.items()},
    )


def make_builder():
    b = MB()
    b.add_custom_frequency(MB.CustomFrequency("rows", namespace="test"))
    b.add_custom_attribute(MB.CustomAttribute("eq_solref", rz.vec2f, "test:rows",
                                              namespace="mujoco"))
    b.add_custom_attribute(MB.CustomAttribute("eq_world", rz.int32, "test:rows",
                                              namespace="mujoco", references=F.WORLD))
    b.add_custom_attribute(MB.CustomAttribute("stiffness", rz.float32, F.BODY))
    return b


def other_finalizer(builder, model, attribute):
    pass


BAD_CALLS = [
    (lambda b: b.add_custom_attribute(MB.CustomAttribute("c", rz.float32, F.CONTACT_SOFT)),
     ValueError,
     "Contact frequencies are only supported by SolverBase.Observables, not builder custom "
     "attributes."),
    (lambda b: b.add_custom_attribute(MB.CustomAttribute("stiffness", rz.int32, F.BODY)),
     ValueError, "Custom attribute 'stiffness' already exists with incompatible spec"),
    (lambda b: b.add_custom_attribute(MB.CustomAttribute("x", rz.float32, "rows")),
     ValueError,
     "Custom frequency 'rows' is not registered. Please register it first using "
     "add_custom_frequency() before adding attributes with this frequency."),
    (lambda b: b.add_custom_attribute(MB.CustomAttribute("w", rz.float32, F.BODY,
                                                         usd_attribute_name="*")),
     ValueError,
     "Custom attribute 'w' uses usd_attribute_name='*' but no usd_value_transformer is "
     "provided. A wildcard USD attribute requires a usd_value_transformer to compute values "
     "from prim data."),
    (lambda b: b.add_custom_frequency(MB.CustomFrequency(
        "rows", namespace="test",
        articulation_owner_attribute="test:rows_articulation",
        articulation_owner_resolver=lambda builder: [])),
     ValueError,
     "Custom frequency 'test:rows' is already registered with different "
     "callbacks or metadata."),
    (lambda b: b.add_custom_values(**{"mujoco:eq_solref": (1.0, 2.0), "nope": 1}),
     AttributeError,
     "Custom attribute 'nope' is not defined. Please declare it first using "
     "add_custom_attribute()."),
    (lambda b: b.add_custom_values(stiffness=1.0), TypeError,
     "Custom attribute 'stiffness' has frequency=AttributeFrequency.BODY, but "
     "add_custom_values() only works with custom frequency attributes."),
    (lambda b: b._process_custom_attributes([0, 1], {"stiffness": [1.0]}, F.BODY), ValueError,
     "Expected 2 values, got 1"),
    (lambda b: b._process_custom_attributes(0, {"stiffness": 1.0}, F.SHAPE), ValueError,
     "Custom attribute 'stiffness' has frequency AttributeFrequency.BODY, but expected "
     "AttributeFrequency.SHAPE for this entity type"),
    (lambda b: b.add_custom_values_batch([None]), TypeError,
     "argument after ** must be a mapping, not NoneType"),
]


@pytest.mark.parametrize("call, kind, message", BAD_CALLS)
def test_refused_calls_leave_the_builder_unchanged(call, kind, message):
    b = make_builder()
    before = registry(b)
    with pytest.raises(kind) as info:
        call(b)
    assert str(info.value).strip("'\"") == message
    assert registry(b) == before


def test_read_only_properties():
    b = MB()
    with pytest.raises(AttributeError, match="The 'up_vector' property is read-only"):
        b.up_vector = (0, 1, 0)
    with pytest.raises(AttributeError, match="The 'current_world' property is read-only"):
        b.current_world = 3
    assert b.current_world == -1
    with pytest.raises(ValueError, match=r"Expected gravity with shape \(3,\), got \(2,\)"):
        b.gravity = (0.0, 1.0)
    assert tuple(b.gravity) == pytest.approx((0.0, 0.0, -9.81), rel=1e-6)


def test_custom_values_rows_and_worlds():
    b = make_builder()
    assert b.add_custom_values(**{"mujoco:eq_solref": (0.02, 1.0)}) == {
        "mujoco:eq_solref": 0, "mujoco:eq_world": 0}
    b.begin_world()
    assert b.add_custom_values_batch([{"mujoco:eq_world": None}, {}]) == [
        {"mujoco:eq_world": 1}, {}]
    assert b.custom_attributes["mujoco:eq_world"].values == [-1, 0]
    built = b.custom_attributes["mujoco:eq_solref"].build_array(2)
    assert built.numpy().ravel().tolist() == pytest.approx([0.02, 1.0, 0.0, 0.0])
    with pytest.raises(TypeError):
        b.add_custom_values(1)


def test_declared_records_are_the_callers_objects():
    b = MB()
    a = MB.CustomAttribute("gain", rz.float32, F.BODY, namespace="mujoco")
    b.add_custom_attribute(a)
    assert b.custom_attributes["mujoco:gain"] is a
    assert a.usd_attribute_name == "rirura:mujoco:gain" and a.mjcf_attribute_name == "gain"
    assert b.has_custom_attribute("mujoco:gain")
    with pytest.raises(ValueError, match="Invalid dtype: .*Must be a valid Ruzu dtype or str."):
        MB.CustomAttribute("x", object, F.BODY)
    texts = MB.CustomAttribute("label", str, F.BODY)
    assert texts.default == "" and texts.build_array(2) == ["", ""]


def test_joint_dof_config():
    with pytest.raises(TypeError):
        MB.JointDofConfig(rirura.Axis.Y)
    c = MB.JointDofConfig(target_q=3.0, limit_lower=0.0, limit_upper=2.0)
    assert c.target_q == 1.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="Conflicting target_q and deprecated target_pos values"):
            MB.JointDofConfig(target_q=0.3, target_pos=0.4)
    assert caught[0].category is rirura.RoroduZirudadivirUduveve
    assert str(caught[0].message) == "target_pos is deprecated; use target_q instead."
    u = MB.JointDofConfig.create_unlimited((0.0, 2.0, 0.0))
    assert list(u.axis) == [0.0, 1.0, 0.0] and u.limit_ke == 0.0


def test_lists_round_trip_kernel_values():
    b = MB()
    b.body_q = [rz.transformf((1.0, 2.0, 3.0), (0.0, 0.0, 0.0, 1.0))]
    assert b.body_count == 1
    assert list(b.body_q[0]) == [1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0]
    b.body_label = ["base"]
    assert b.body_label == ["base"]


def shape_cfg(**fields):
    return MB.ShapeConfig(**fields)


@pytest.mark.parametrize("fields, shape_type, message", [
    ({"sdf_texture_format": "half"}, None,
     "Unknown sdf_texture_format 'half'. Expected one of ['float32', 'uint16', 'uint8']."),
    ({"density": -1.0}, None, "density must be finite and >= 0 (got -1.0)."),
    ({"density": float("nan")}, None, "density must be finite and >= 0 (got nan)."),
    ({"sdf_target_voxel_size": 0.0}, None, "sdf_target_voxel_size must be finite and > 0 (got 0.0)."),
    ({"sdf_padding": -0.5}, None, "sdf_padding must be finite and >= 0 (got -0.5)."),
    ({"sdf_narrow_band_range": (0.1, 0.2)}, None,
     "sdf_narrow_band_range must contain finite values satisfying inner < 0 < outer (got (0.1, 0.2))."),
    ({"sdf_max_resolution": 64, "sdf_target_voxel_size": 0.1}, None,
     "Set only one of sdf_max_resolution or sdf_target_voxel_size, not both."),
    ({"sdf_max_resolution": 0}, None, "sdf_max_resolution must be > 0 (got 0)."),
    ({"sdf_max_resolution": 65536}, None, "sdf_max_resolution must be less than 65536."),
    ({"sdf_max_resolution": 60}, None,
     "sdf_max_resolution must be divisible by 8 (got 60). This is required because SDF volumes "
     "are allocated in 8x8x8 tiles."),
    ({"is_hydroelastic": True}, int(rirura.GeoType.BOX),
     "Hydroelastic shapes require an SDF. Set either sdf_max_resolution or sdf_target_voxel_size."),
])
def test_shape_config_validation(fields, shape_type, message):
    cfg = shape_cfg(**fields)
    with pytest.raises(ValueError) as info:
        cfg.validate(shape_type)
    assert str(info.value) == message


def test_shape_config_records():
    cfg = MB.ShapeConfig()
    assert cfg.density == 1000.0 and cfg.sdf_texture_format == "uint16"
    assert cfg.sdf_narrow_band_range == (-0.1, 0.1)
    with pytest.raises(TypeError):
        MB.ShapeConfig(0.5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'densty'"):
        MB.ShapeConfig(densty=0.5)
    assert MB.ShapeConfig(density=0.5) == MB.ShapeConfig(density=0.5)
    MB.ShapeConfig(is_hydroelastic=True).validate(int(rirura.GeoType.PLANE))
    site = MB().default_site_cfg
    assert site.is_site and site.density == 0.0 and site.collision_group == 0
    site._validate_site("tip")
    with pytest.raises(ValueError, match="Site shape 'tip' cannot have collision enabled.*"
                                         "has_shape_collision=True, has_particle_collision=True"):
        MB.ShapeConfig()._validate_site("tip")
    flags = int(rirura.ShapeFlags.VISIBLE | rirura.ShapeFlags.COLLIDE_SHAPES)
    assert cfg.flags == flags | int(rirura.ShapeFlags.COLLIDE_PARTICLES)
    cfg.flags = flags
    assert not cfg.has_particle_collision and cfg.has_shape_collision
    with pytest.raises(ValueError, match="configure_sdf accepts either"):
        cfg.configure_sdf(max_resolution=64, target_voxel_size=0.1)
    assert MB.BvhConfig().shape_flags == int(rirura.ShapeFlags.VISIBLE)
    assert MB.MeshApproximationConfig().coacd_threshold == 0.05
    b = MB()
    b.default_shape_cfg.density = 5.0
    assert b.default_shape_cfg.density == 5.0


def test_every_builder_declares_the_equality_rows():
    b = MB()
    assert b.custom_attributes["mujoco:equality_constraint_body1"].references == F.BODY
    assert b._equality_constraint_count == 0
