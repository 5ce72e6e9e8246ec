"""Adding builders into builders from Python: replication, worlds, custom attribute remapping,
merge validation and actuator groups."""

import math
import warnings

import numpy as np
import pytest
import ruzu as rz

import rirura

MB = rirura.ModelBuilder
F = rirura.Model.AttributeFrequency


def add_robot(b, offset=(0.0, 0.0, 0.0), prefix=""):
    """A floating base with one link, a static shape and an unlabelled link, added where the
    copy of a robot placed at `offset` must land."""
    name = lambda label: f"{prefix}/{label}" if prefix and label else label
    ox, oy, oz = offset
    base = b.add_link(xform=rz.transformf(ox, oy, 1.0 + oz, 0, 0, 0, 1), mass=1.0, label=name("base"))
    link = b.add_link(xform=rz.transformf(0.5 + ox, oy, 1.0 + oz, 0, 0, 0, 1), mass=2.0, label="x")
    labels = b.body_label
    labels[link] = ""  # unlabelled bodies stay unlabelled in every copy
    b.body_label = labels
    root = b.add_joint_free(base, label=name("root"))
    elbow = b.add_joint_revolute(base, link, parent_xform=rz.transformf(0.5, 0, 0, 0, 0, 0, 1),
                                 label=name("elbow"))
    b.add_articulation([root, elbow], label=name("robot"))
    velocities = b.body_qd
    velocities[base] = rz.spatial_vectorf(1, 0, 0, 0, 0, 1)
    b.body_qd = velocities
    q = b.joint_q
    q[b.joint_q_start[elbow]] = 0.25
    b.joint_q = q
    box = rirura.GeoType.BOX
    # Static: the bodies above keep the masses written for them.
    b.add_shape(body=base, type=box, scale=(0.1, 0.1, 0.1), color=(0.5, 0.5, 0.5), label=name("hull"),
                is_static=True)
    b.add_shape(body=-1, type=box, xform=rz.transformf(ox, oy, oz - 1.0, 0, 0, 0, 1),
                scale=(1.0, 1.0, 0.1), color=(0.1, 0.1, 0.1), label=name("floor"))


def lists_of(b):
    return {name: getattr(b, name) for name in MB._builder_merge_attribute_specs()}


def assert_same(a, b):
    for name, values in lists_of(a).items():
        other = getattr(b, name)
        assert len(values) == len(other), name
        for x, y in zip(values, other):
            if isinstance(x, (int, str, bool)) or x is None:
                assert x == y, name
            else:
                assert np.ravel(np.asarray(x, dtype=float)) == pytest.approx(
                    np.ravel(np.asarray(y, dtype=float))), name
    assert a.body_shapes == b.body_shapes
    assert (a.world_count, a.joint_dof_count, a.joint_coord_count) == (
        b.world_count, b.joint_dof_count, b.joint_coord_count)


def source():
    b = MB()
    add_robot(b)
    return b


def test_replicate_and_add_world_equal_the_copies_added_by_hand():
    src = source()
    replicated = MB()
    replicated.replicate(src, 3, (2.0, 0.0, 0.0), label_prefixes=["a", None, "c"])
    by_hand = MB()
    for c, prefix in enumerate(["a", "", "c"]):
        by_hand.begin_world()
        add_robot(by_hand, (2.0 * c - 2.0, 0.0, 0.0), prefix)
        by_hand.end_world()
    assert_same(replicated, by_hand)
    assert len(replicated.world_gravity) == 3

    worlds = MB()
    worlds.add_world(src, rz.transformf(0.0, 1.0, 0.0, 0, 0, 0, 1), "left")
    worlds.add_world(src, label_prefix=None)
    by_hand = MB()
    by_hand.begin_world()
    add_robot(by_hand, (0.0, 1.0, 0.0), "left")
    by_hand.end_world()
    by_hand.begin_world()
    add_robot(by_hand)
    by_hand.end_world()
    assert_same(worlds, by_hand)
    assert worlds.current_world == -1


def test_rotated_copy_turns_velocities():
    quarter = rz.transformf(0, 0, 0, 0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4))
    b = MB()
    b.add_builder(source(), quarter)
    # The base's linear velocity (1, 0, 0) turns to (0, 1, 0).
    assert list(b.body_qd[0])[:3] == pytest.approx([0.0, 1.0, 0.0], abs=1e-6)
    assert list(b.joint_X_p[0]) == pytest.approx([0, 0, 0, 0, 0, 0, 1])


REFUSED = [
    (lambda b, s: b.replicate(s), TypeError,
     "ModelBuilder.replicate() missing required argument: 'copy_count'"),
    (lambda b, s: b.replicate(s, 2, world_count=2), TypeError,
     "Specify only one of `copy_count` and `world_count`"),
    (lambda b, s: b.replicate(s, 0, xforms=[None]), ValueError,
     "xforms must contain 0 entries, got 1"),
    (lambda b, s: b.replicate(s, 2, label_prefixes=["a"]), ValueError,
     "label_prefixes must contain 2 entries, got 1"),
    (lambda b, s: b.add_builder(MB(up_axis=rirura.Axis.Y)), ValueError,
     "Cannot add a builder with a different up axis."),
    (lambda b, s: b._merge_builder_copies(s, [0], [], [None]), ValueError,
     "worlds, xforms, and label_prefixes must have the same length"),
    (lambda b, s: b.end_world(), RuntimeError,
     "Cannot end world: not currently in a world context (current_world is already -1)."),
]


@pytest.mark.parametrize("call,error,message", REFUSED)
def test_refused_calls_leave_the_builder_unchanged(call, error, message):
    b = source()
    before = lists_of(b)
    with pytest.raises(error) as caught:
        call(b, source())
    assert str(caught.value) == message
    assert lists_of(b) == before


def test_replicate_keywords_and_deprecated_count():
    b = MB()
    with pytest.raises(TypeError):
        b.replicate(source(), 2, (0.0, 0.0, 0.0), True)  # separate_worlds is keyword-only
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        b.replicate(source(), world_count=2)
    assert [str(w.message) for w in seen] == [
        "ModelBuilder.replicate(world_count=...) is deprecated in Rirura 1.8; use copy_count=... instead."
    ]
    assert b.world_count == 2
    b.begin_world()
    with pytest.raises(RuntimeError, match=r"current_world=2\). Call end_world\(\) first, or pass"):
        b.replicate(source(), 1)


def test_custom_attributes_are_remapped_through_the_merge():
    src = source()
    src.add_custom_attribute(MB.CustomAttribute("partner", rz.int32, F.BODY, references=F.BODY,
                                                values={0: 1, 1: -1}))
    src.add_custom_attribute(MB.CustomAttribute("home", rz.int32, F.BODY, references="world",
                                                values={0: -1}))
    calls = []

    def double(values, context):
        calls.append(dict(context))
        return [v * 2 + context["entity_offsets"]["body"] for v in values]

    src.add_custom_attribute(MB.CustomAttribute("scaled", rz.int32, F.BODY,
                                                reference_value_transformer=double, values={1: 5}))
    b = source()
    b.replicate(src, 2)
    assert b.custom_attributes["partner"].values == {2: 3, 3: -1, 4: 5, 5: -1}
    assert b.custom_attributes["home"].values == {2: 0, 4: 1}
    assert b.custom_attributes["scaled"].values == {3: 12, 5: 14}
    assert [c["world"] for c in calls] == [0, 1]
    assert calls[0]["destination_builder"] is not None and calls[0]["row_indices"] == [1]


def attr(name, freq=F.BODY, **kw):
    return MB.CustomAttribute(name, rz.float32, freq, namespace="t", **kw)


VALIDATION = [
    (lambda d, s: (d.add_custom_attribute(attr("a")), s.add_custom_attribute(attr("a", F.SHAPE))),
     "Custom attribute 't:a' already exists with incompatible spec"),
    (lambda d, s: (d.add_custom_attribute(attr("a", default=1.0)),
                   s.add_custom_attribute(attr("a", default=2.5))),
     "Custom attribute 't:a' default mismatch when merging builders: existing=1.0, incoming=2.5"),
    (lambda d, s: (s.add_custom_frequency(MB.CustomFrequency("row", namespace="t")),
                   s.add_custom_attribute(attr("r", "t:row", references="foo")),
                   s.add_custom_values(**{"t:r": 1.0})),
     "Unknown references value 'foo'. Valid values are: ['articulation', 'attachment_particle_body', "
     "'body', 'constraint_mimic', 'curve', 'edge', 'joint', 'joint_constraint', 'joint_coord', "
     "'joint_dof', 'particle', 'shape', 'spring', 'surface', 'tendon', 'tendon_guide', "
     "'tendon_segment', 'tetrahedron', 'triangle', 'volume'] or custom frequencies."),
]


@pytest.mark.parametrize("setup,message", VALIDATION)
def test_merge_validation_messages(setup, message):
    d, s = MB(), source()
    setup(d, s)
    before = lists_of(d), dict(d.custom_attributes)
    with pytest.raises(ValueError) as caught:
        d.add_world(s)
    assert str(caught.value) == message
    assert (lists_of(d), dict(d.custom_attributes)) == before
    assert (d.world_count, len(d.world_gravity), d.current_world) == (0, 0, -1)


class PD:
    SHARED_PARAMS = {"mode"}

    @classmethod
    def resolve_arguments(cls, args):
        return {"kp": args.get("kp", 1.0), "mode": args.get("mode", 0)}


def test_actuators_group_and_follow_their_copies():
    src = source()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        src.add_actuator(PD, 6, kp=3.0, gain=1)
        src.add_actuator(controller_class=PD, index=0, pos_index=0)
    assert [str(w.message) for w in seen] == [
        "add_actuator: PD ignoring unrecognized parameter(s): gain",
        "ModelBuilder.add_actuator(controller_class=...) is deprecated in Rirura 1.6; use drive_class=... instead.",
    ]
    with pytest.raises(TypeError, match="Specify only one of 'drive_class' and deprecated 'controller_class'."):
        src.add_actuator(PD, 0, controller_class=PD)
    with pytest.raises(TypeError, match=r"add_actuator\(\) missing required argument: 'index'"):
        src.add_actuator(PD)
    b = MB()
    b.replicate(src, 2)
    (key, entry), = b.actuator_entries.items()
    assert key == (PD, False, (), (("mode", 0),))
    assert entry.drive_class is PD
    assert entry.indices == [6, 0, 13, 7]
    assert entry.pos_indices == [6, 0, 14, 8]
    assert entry.drive_args == [{"kp": 3.0}, {"kp": 1.0}] * 2
