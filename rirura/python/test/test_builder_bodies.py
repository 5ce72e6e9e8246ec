"""Bodies, joints, articulations, tendons, mimic relations and muscles as Python callers use them."""

import math
import os
import warnings

import numpy as np
import pytest
import ruzu as rz

import rirura

MB = rirura.ModelBuilder
JT = rirura.JointType
F = rirura.Model.AttributeFrequency


def state(b):
    """What a refused call must leave as it was."""
    names = [
        "body_q", "body_mass", "joint_type", "joint_q", "joint_qd", "joint_axis",
        "joint_articulation", "joint_mimic_joint", "joint_mimic_coeffs", "articulation_start",
        "articulation_end", "tendon_start", "tendon_guide_body", "tendon_segment_rest_length",
        "constraint_mimic_joint0", "muscle_start",
    ]
    return {n: list(getattr(b, n)) for n in names} | {
        "counts": (b.joint_dof_count, b.joint_coord_count, b.joint_constraint_count)}


def refused(b, kind, message, call):
    before = state(b)
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message
    assert state(b) == before


def branched_tree():
    b = MB()
    root = b.add_body(xform=rz.transform((0, 0, 1), (0, 0, 0, 1)), label="root")
    links = [b.add_link(xform=rz.transform((1, 2, 3), (0, 0, 0, 1))) for _ in range(7)]
    b.add_joint_revolute(root, links[0])
    b.add_joint_prismatic(links[0], links[1])
    b.add_joint_ball(root, links[2])
    b.add_joint_fixed(links[2], links[3])
    b.add_joint_distance(root, links[4])
    cfg = MB.JointDofConfig
    b.add_joint_d6(links[4], links[5], linear_axes=[cfg(axis=rirura.Axis.X), cfg(axis=(0, 1, 0))],
                   angular_axes=[cfg(axis="z")])
    xyz = [cfg(axis=a) for a in (rirura.Axis.X, rirura.Axis.Y, rirura.Axis.Z)]
    b.add_joint(JT.ROD, root, links[6], linear_axes=xyz, angular_axes=xyz)
    return b


def test_branched_tree_starts_for_every_joint_type():
    b = branched_tree()
    assert b.joint_q_start == [0, 7, 8, 9, 13, 13, 20, 23]
    assert b.joint_qd_start == [0, 6, 7, 8, 11, 11, 17, 20]
    assert b.joint_cts_start == [0, 0, 5, 10, 13, 19, 19, 22]
    assert (b.joint_coord_count, b.joint_dof_count, b.joint_constraint_count) == (30, 26, 22)
    assert len(b.joint_q) == len(b.joint_target_q) == len(b.joint_rest_q) == 30
    assert len(b.joint_qd) == len(b.joint_axis) == len(b.joint_limit_upper) == 26
    assert b.joint_q[:7] == [0, 0, 1, 0, 0, 0, 1]
    assert b.joint_q[23:30] == pytest.approx([1, 2, 2, 0, 0, 0, 1])
    assert b.articulation_label == ["root_articulation"]
    assert b.joint_label[0] == "root_free_joint"
    assert b.joint_children[-1] == [(0, 0)]


def test_interface_refuses_calls_that_break_the_signatures():
    b = MB()
    with pytest.raises(TypeError):
        b.add_body(rz.transform())
    with pytest.raises(TypeError):
        b.add_link(rz.transform())
    b.add_link()
    b.add_link()
    with pytest.raises(TypeError):
        b.add_joint_free(-1, 0)
    for adder in (b.add_joint_prismatic, b.add_joint_ball, b.add_joint_fixed):
        with pytest.raises(TypeError):
            adder(0, 1, extra_option=1)
    # The revolute adder hands further names on to add_joint, which knows only linear_axes.
    refused(b, TypeError, "ModelBuilder.add_joint() got an unexpected keyword argument 'extra_option'",
            lambda: b.add_joint_revolute(0, 1, extra_option=1))
    refused(b, TypeError,
            "ModelBuilder.add_joint() got multiple values for keyword argument 'angular_axes'",
            lambda: b.add_joint_revolute(0, 1, angular_axes=[]))
    refused(b, TypeError, "ModelBuilder.add_joint() got an unexpected keyword argument 'speed'",
            lambda: b.add_joint_d6(0, 1, speed=2))
    b.add_joint_free(0)
    assert b.joint_parent == [-1]
    with pytest.raises(TypeError):
        b.set_joint_mimic(0)
    with pytest.raises(TypeError):
        b.set_joint_mimic(0, None, (0.0, 1.0))
    b.set_joint_mimic(0, None)


def test_adders_read_the_builder_defaults():
    b = MB()
    b.add_link()
    b.default_joint_cfg.axis = (0.0, 0.0, 2.0)
    b.default_joint_cfg.damping = 1.5
    b.add_joint_revolute(-1, 0)
    with pytest.warns(rirura.VadedeDazozer):
        b.add_joint_prismatic(-1, 0)
    assert list(b.joint_axis[0]) == [0.0, 0.0, 1.0]
    assert list(b.joint_axis[1]) == [1.0, 0.0, 0.0]
    assert b.joint_damping == [1.5, 1.5]
    cfg = MB.JointDofConfig(axis=rirura.Axis.Y, damping=7.0)
    with pytest.warns(rirura.VadedeDazozer):
        b.add_joint_revolute(-1, 0, axis=cfg, damping=3.0)
    assert b.joint_damping[2] == 7.0


def test_joint_failure_texts():
    b = MB()
    b.add_link()
    b.begin_world()
    b.add_link()
    b.end_world()
    cfg = MB.JointDofConfig
    xyz = [cfg(axis=a) for a in (rirura.Axis.X, rirura.Axis.Y, rirura.Axis.Z)]
    cases = [
        (ValueError, "Parent body index -2 is out of range", lambda: b.add_joint_revolute(-2, 0)),
        (ValueError, "Child body index -1 is out of range", lambda: b.add_joint_fixed(0, -1)),
        (ValueError, "Cannot create joint: child body 1 belongs to world 0, but current world is -1",
         lambda: b.add_joint_revolute(-1, 1)),
        (ValueError, "Quaternion joints require a joint-level rest orientation; scalar rest_q must be zero.",
         lambda: b.add_joint(JT.BALL, -1, 0, angular_axes=[cfg(rest_q=0.3), cfg(), cfg()])),
        (ValueError, "JointType.ROD requires exactly three linear and three angular axes; use "
                     "ModelBuilder.add_joint_rod() to construct the canonical layout.",
         lambda: b.add_joint(JT.ROD, -1, 0, angular_axes=xyz)),
        (ValueError, "Conflicting target_q and deprecated target_pos values",
         lambda: b.add_joint_revolute(-1, 0, target_q=0.4, target_pos=0.5)),
        (IndexError, "A BALL joint needs 3 axes, got 0 linear and 1 angular",
         lambda: b.add_joint(JT.BALL, -1, 0, angular_axes=[cfg()])),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for kind, message, call in cases:
            refused(b, kind, message, call)


def test_warning_categories():
    b = MB()
    b.add_link()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        b.add_joint_revolute(-1, 0, target_pos=0.5)
        b.add_joint_prismatic(-1, 0)
    assert [(w.category, str(w.message)) for w in seen] == [
        (rirura.RoroduZirudadivirUduveve, "target_pos is deprecated; use target_q instead."),
        (rirura.VadedeDazozer,
         "Adding a PRISMATIC joint between parent -1 and child 0 (label: 'body_0'), but another "
         "joint already connects these bodies. Parallel joints between the same pair of bodies "
         "have undefined semantics and may not behave as expected."),
    ]
    # Each warning points at the line that called the builder, not into the test runner.
    assert {w.filename for w in seen} == {__file__}
    assert b.joint_target_q[0] == 0.5


def test_inertia_forms_and_body_custom_values():
    rows = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    forms = [list(range(1, 10)), rows, np.array(rows, dtype=float), rz.mat33(*range(1, 10)),
             (rz.vec3(1, 2, 3), [4, 5, 6], np.array([7.0, 8.0, 9.0]))]
    for form in forms:
        assert list(MB._coerce_mat33(form)) == list(rz.mat33(*range(1, 10)))
    b = MB()
    b.add_custom_attribute(MB.CustomAttribute("tag", rz.int32, F.BODY))
    b.add_custom_attribute(MB.CustomAttribute("team", rz.int32, F.ARTICULATION))
    b.add_link(custom_attributes={"tag": 3}, mass=-1.0, is_kinematic=True)
    assert b.body_inv_mass == [0.0]
    assert b.body_flags == [int(rirura.BodyFlags.KINEMATIC)]
    assert b.custom_attributes["tag"].values == {0: 3}
    b.add_joint_free(0)
    b.add_articulation([0], "one", {"team": 7})
    assert b.custom_attributes["team"].values == {0: 7}
    with pytest.raises(ValueError, match="^Joints must be contiguous"):
        b.add_articulation([0, 2])


def test_mimic_relations_from_python():
    b = MB()
    for i in range(3):
        b.add_link()
        b.add_joint_revolute(i - 1, i)
    b.set_joint_mimic(1, 0, coeffs=(1, 2))
    assert b.joint_mimic_joint == [-1, 0, -1]
    assert list(b.joint_mimic_coeffs[1]) == [1.0, 2.0]
    refused(b, ValueError, "Mimic coefficients must be finite, got (0.0, inf)",
            lambda: b.set_joint_mimic(2, 0, coeffs=(0.0, math.inf)))
    refused(b, IndexError, "tuple index out of range", lambda: b.set_joint_mimic(2, 0, coeffs=(1.0,)))
    refused(b, ValueError, "Invalid follower joint index 5; expected 0..2", lambda: b.set_joint_mimic(5, 0))
    with pytest.warns(rirura.RoroduZirudadivirUduveve):
        assert b.add_constraint_mimic(0, 0) == 0
    assert b.constraint_mimic_label == [""]


def guide(body, **kw):
    return rirura.TendonGuide(body, **kw)


def test_tendon_records_and_failure_texts():
    b = MB()
    b.add_custom_attribute(MB.CustomAttribute("slack", float, F.TENDON_SEGMENT))
    b.add_link()
    b.add_link()
    roller = rirura.TendonGuideType.ROLLER
    cases = [
        (ValueError, "A tendon requires at least two route guides", [guide(0)]),
        (TypeError, "Each tendon route entry must be a TendonGuide", [guide(0), 1]),
        (ValueError, "Tendon guide body index 1.5 is out of range", [guide(1.5), guide(0)]),
        (ValueError, "Tendon guide body index 2 is out of range", [guide(0), guide(2)]),
        (ValueError, "Invalid tendon guide type: 9", [guide(0, guide_type=9), guide(1)]),
        (ValueError, "Tendon rest length must be finite", [guide(0), guide(1, rest_length="long")]),
        (ValueError, "Tendon radius must be finite and non-negative", [guide(0, radius=-0.1), guide(1)]),
        (ValueError, "ROLLER tendon guides require a positive radius", [guide(0), guide(1, guide_type=roller)]),
        (ValueError, "Tendon guide offset and axis must contain three finite values",
         [guide(0, offset=1.0), guide(1)]),
        (ValueError, "Tendon guide offset and axis must each contain three values",
         [guide(0, offset=(1, 2, 3, 4)), guide(1)]),
        (ValueError, "Tendon guide axis must be non-zero and have finite length",
         [guide(0, axis=(0, 0, 0)), guide(1)]),
        (ValueError, "A dynamic ROLLER tendon guide must have guides on both sides",
         [guide(0), guide(1, guide_type=roller, radius=0.1, dynamic=True)]),
        (AttributeError, "Custom attribute 'nope' is not defined; declare it with add_custom_attribute()",
         [guide(0), guide(1, custom_attributes={"nope": 1})]),
    ]
    for kind, message, route in cases:
        refused(b, kind, message, lambda route=route: b.add_tendon(route))
    route = [guide(-1), guide(0, guide_type=roller, radius=0.2, dynamic=True, rest_length=-5.0,
                              axis=(0, 0, 2), segment_custom_attributes={"slack": 0.5}),
             guide(1, damping=0.25)]
    assert b.add_tendon(route) == 0
    assert b.tendon_label == ["tendon_0"]
    assert b.tendon_guide_body == [-1, 0, 1]
    assert b.tendon_guide_flags == [0, int(rirura.TendonGuideFlags.DYNAMIC), 0]
    assert list(b.tendon_guide_axis[1]) == [0.0, 0.0, 1.0]
    assert b.tendon_segment_rest_length == [-5.0, -1.0]
    assert b.tendon_segment_damping == [0.0, 0.25]
    assert b.custom_attributes["slack"].values == {0: 0.5}
    assert (b.tendon_count, b.tendon_guide_count, b.tendon_segment_count) == (1, 3, 2)


def test_base_joints_and_imported_articulations():
    b = MB()
    b.add_body(label="base", mass=1.0)
    b.add_link(xform=rz.transform((0, 0, 2), (0, 0, 0, 1)))
    spec = {"joint_type": JT.D6, "label": "own"}
    j = b._add_base_joint(1, base_joint=spec, parent=0, label="given")
    assert b.joint_label[j] == "own" and b.joint_type[j] == int(JT.D6)
    assert spec == {"joint_type": JT.D6, "label": "own"}
    b._finalize_imported_articulation([j], parent_body=0)
    assert b.articulation_end == [2]
    with pytest.raises(ValueError, match="^Cannot specify both 'floating' and 'base_joint'"):
        b._add_base_joint(1, floating=True, base_joint={"joint_type": JT.D6})
    with pytest.raises(ValueError, match=r"^base_joint dict cannot specify \{'child'\}"):
        MB._validate_base_joint_params(None, {"joint_type": JT.D6, "child": 1}, -1)
    with pytest.raises(TypeError):
        b._add_base_joint(1, base_joint={"label": "x"}, parent=0)
    k = b.add_link()
    fixed = b._add_base_joint(k, floating=False)
    assert b.joint_type[fixed] == int(JT.FIXED)


def test_muscles_and_mass_updates():
    b = MB()
    b.add_link(mass=1.0)
    assert b.add_muscle([0, 0], [(0, 0, 0), (1, 0, 0), (9, 9, 9)], 1, 2, 3, 4, 5) == 0
    assert b.muscle_start == [0] and b.muscle_bodies == [0, 0]
    assert b.muscle_params == [[1.0, 2.0, 3.0, 4.0, 5.0]]
    assert b.muscle_activations == [0.0]
    b._update_body_mass(0, 1.0, rz.mat33(), (1.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))
    assert b.body_mass == [2.0]
    assert list(b.body_com[0]) == [0.5, 0.0, 0.0]
    with pytest.raises(ValueError, match="to itself"):
        b._validate_parent_body(0, 0)


def test_articulation_plot_writes_an_image(capfd):
    b = MB()
    b.add_body(label="base")
    b.add_link()
    b.add_joint_revolute(0, 1)
    before = state(b)
    b.plot_articulation()
    b.plot_articulation(False, False, False, False, False, False, False)
    assert state(b) == before
    written = "[plot] Articulation plot written to "
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith(written)]
    assert len(lines) == 2
    for line in lines:
        path = line.removeprefix(written)
        with open(path, "rb") as image:
            assert image.read(8) == b"\x89PNG\r\n\x1a\n"
        os.remove(path)
    with pytest.raises(TypeError):
        b.plot_articulation(True, True, True, True, True, True, True, True)


def test_body_variants_from_python():
    b = rirura.ModelBuilder()
    body = b.add_link()
    gripper = rirura.ModelBuilder()
    gripper.add_shape_box(gripper.add_link(label="gripper"))
    empty = rirura.ModelBuilder()
    with pytest.raises(IndexError, match=r"^Body index 1 out of range \[0, 1\)\.$"):
        b.add_body_variants(1, [gripper])
    with pytest.raises(IndexError, match=r"^Initial variant 2 out of range \[0, 2\)\.$"):
        b.add_body_variants(body, [gripper, empty], initial=2)
    with pytest.raises(TypeError):
        b.add_body_variants(body, [gripper], 0)  # initial is keyword-only
    b.add_body_variants(body, [gripper, empty])
    assert b._body_variants == {0: {"row_start": 0, "row_count": 1, "initial": 0,
                                    "labels": ["gripper", ""]}}
    assert "shape_flags" in rirura.ModelBuilder._shape_row_attributes()
    model = b.finalize()
    assert list(model.body_variant_count.numpy()) == [2]
    assert model.body_variant_label == ["gripper", ""]
    with pytest.raises(NotImplementedError, match="does not support bodies with variants"):
        b.collapse_fixed_joints()
