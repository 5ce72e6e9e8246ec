"""The physics library's utilities module."""

import numpy as np

from rirura._src import utils


def test_world_offsets_fill_lines_rectangles_and_boxes_centred_off_the_up_axis():
    assert utils.compute_world_offsets(0, (1, 2, 3)).shape == (0, 3)
    assert utils.compute_world_offsets(-2, (1, 2, 3)).dtype == np.float32
    np.testing.assert_allclose(utils.compute_world_offsets(1, (1, 2, 3), up_axis=2), [[0, 0, 0]])
    np.testing.assert_allclose(utils.compute_world_offsets(4, (0, 0, 0)), np.zeros((4, 3)))
    np.testing.assert_allclose(utils.compute_world_offsets(3, (0, 0, 5))[:, 2], [-5, 0, 5])
    np.testing.assert_allclose(utils.compute_world_offsets(3, (0, 0, 5), 2)[:, 2], [0, 5, 10])
    np.testing.assert_allclose(
        utils.compute_world_offsets(5, (2, 0, 3)),
        [[-2, 0, -1.5], [0, 0, -1.5], [2, 0, -1.5], [-2, 0, 1.5], [0, 0, 1.5]])
    np.testing.assert_allclose(utils.compute_world_offsets(5, (2, 0, 3), up_axis=2)[:, 2],
                               [0, 0, 0, 3, 3])
    corners = utils.compute_world_offsets(8, (1, 1, 1))
    assert set(map(tuple, corners.tolist())) == {
        (x, y, z) for x in (-0.5, 0.5) for y in (-0.5, 0.5) for z in (-0.5, 0.5)}
    # 64 worlds make a 4 x 4 x 4 box, 65 a 5-wide one.
    assert np.ptp(utils.compute_world_offsets(64, (1, 1, 1))[:, 0]) == 3
    assert np.ptp(utils.compute_world_offsets(65, (1, 1, 1))[:, 0]) == 4


def test_graph_capture_allocation_is_always_allowed_on_the_cpu():
    assert utils.is_graph_capture_allocation_enabled("cpu") is True
    assert utils.check_conditional_graph_support() is False
    assert "compute_world_offsets" in utils.__all__
