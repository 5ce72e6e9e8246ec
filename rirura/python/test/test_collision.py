"""The collision pipeline as Python callers see it."""

import ruzu as rz

import rirura
from rirura._src import collision


def box_on_plane(lift=0.0):
    """An infinite ground plane and a unit box resting on it (on body 0)."""
    m = rirura.Model()
    m.body_count = 1
    m.shape_count = 2
    m.body_q = rz.array([[0.0, 0.0, 0.5 + lift, 0.0, 0.0, 0.0, 1.0]], dtype=rz.transformf)
    m.body_flags = rz.zeros(1, dtype=rz.int32)
    m.shape_transform = rz.array([[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0]] * 2, dtype=rz.transformf)
    m.shape_type = rz.array([int(rirura.GeoType.PLANE), int(rirura.GeoType.BOX)], dtype=rz.int32)
    m.shape_body = rz.array([-1, 0], dtype=rz.int32)
    m.shape_scale = rz.array([[0.0, 0.0, 0.0], [0.5, 0.5, 0.5]], dtype=rz.vec3f)
    m.shape_margin = rz.zeros(2, dtype=rz.float32)
    m.shape_gap = rz.zeros(2, dtype=rz.float32)
    m.shape_collision_group = rz.ones(2, dtype=rz.int32)
    m.shape_world = rz.full(2, -1, dtype=rz.int32)
    m.shape_flags = rz.full(2, int(rirura.ShapeFlags.COLLIDE_SHAPES), dtype=rz.int32)
    m.shape_source_ptr = rz.zeros(2, dtype=rz.uint64)
    return m


def test_pipeline_writes_the_four_corner_contacts_of_a_resting_box():
    model = box_on_plane()
    pipeline = rirura.CollisionPipeline(model, broad_phase="sap")
    contacts = pipeline.collide(model.state())
    assert contacts.rigid_contact_count.numpy()[0] == 4
    assert pipeline.contact_count == 4 and not pipeline.overflowed
    normals = contacts.rigid_contact_normal.numpy()[:4]
    assert (abs(normals[:, 2] - 1.0) < 1e-5).all()
    assert list(contacts.rigid_contact_shape0.numpy()[:4]) == [0] * 4


def test_collide_reuses_a_given_buffer_and_reports_overflow():
    model = box_on_plane()
    small = rirura.Contacts(2, 0)
    out = rirura.collide(model, model.state(), small)
    assert out.rigid_contact_count.numpy()[0] == 4  # counted past the capacity
    lifted = box_on_plane(lift=0.5)
    assert rirura.collide(lifted, lifted.state()).rigid_contact_count.numpy()[0] == 0


def test_the_model_collides_into_its_own_contact_buffer():
    model = box_on_plane()
    contacts = model.contacts()
    assert contacts.rigid_contact_max >= 4
    model.collide(model.state(), contacts)
    assert contacts.rigid_contact_count.numpy()[0] == 4
    normals = contacts.rigid_contact_normal.numpy()[:4]
    assert (abs(normals[:, 2] - 1.0) < 1e-5).all()


def test_unknown_broad_phase_and_negative_capacity_are_value_errors():
    model = box_on_plane()
    for kwargs in ({"broad_phase": "octree"}, {"rigid_contact_max": -1}):
        try:
            rirura.CollisionPipeline(model, **kwargs)
        except ValueError:
            continue
        raise AssertionError(f"{kwargs} was accepted")


def test_capacity_estimate_of_a_model_without_shapes():
    estimate = collision._estimate_rigid_contact_details(rirura.Model())
    assert (estimate.capacity, estimate.source) == (1000, "fallback")
    assert estimate.pair_estimate_contacts_per_pair == 0
    assert collision._RIGID_CONTACT_MIN_CAPACITY == 1000
