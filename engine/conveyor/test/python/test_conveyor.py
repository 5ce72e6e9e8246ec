import numpy as np
import pytest

import yarvel_conveyor as yc


def test_orient_rollers_takes_numpy_rows_and_keywords():
    out = yc.orient_rollers(centres=np.array([[0, 0, 0], [0.1, 0, 0]]), axes=[[0, 1, 0], [0, 1, 0]],
                            forward=(-1, 0))
    assert out.dtype == np.float64 and out.shape == (2, 2)
    assert out.tolist() == [[-1.0, 0.0], [-1.0, 0.0]]
    assert yc.orient_rollers(np.zeros((0, 3)), np.zeros((0, 3))).shape == (0, 2)


def test_orient_rollers_argument_errors():
    with pytest.raises(TypeError):
        yc.orient_rollers([[0, 0, 0]])
    with pytest.raises(ValueError):
        yc.orient_rollers([[0, 0, 0]], [1, 2])


def test_sample_path_and_direction():
    centres = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]], float)
    dirs = np.array([[1, 0], [1, 0], [1, 0]], float)
    d, side = yc.sample_path(centres, dirs, (0.5, 0.3), 0.0)
    assert np.allclose(d, [1, 0]) and np.allclose(side, [0, -0.3])
    assert np.array_equal(yc.sample_direction(centres, dirs, (0.5, 0.3), 0.0), d)
    with pytest.raises(IndexError):
        yc.sample_path(np.zeros((0, 3)), np.zeros((0, 2)), (0, 0), 0.0)


def test_sample_direction_calls_the_module_sample_path(monkeypatch):
    monkeypatch.setattr(yc, "sample_path", lambda *a: ("replaced", None))
    assert yc.sample_direction([[0, 0, 0]], [[1, 0]], (0, 0), 0) == "replaced"
