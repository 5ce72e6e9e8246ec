import numpy as np
import pytest

import ruzu as rz
from ruzu._src import context
from ruzu._src.codegen import struct


@struct
class Sample:
    position: rz.vec3
    weight: float


def tags_of(make):
    """The call-site tags of the live tracked allocations made in `make`."""
    context.config.track_memory = True
    try:
        rz.init()
        keep = make()  # noqa: F841
        report = context.alloc_tracker_report_text(0, 100)
    finally:
        context.config.track_memory = False
        context._stop_global_alloc_tracking()
    tags = [line.split(" : ", 2)[2] for line in report.splitlines() if line.count(" : ") >= 2]
    return [tag for tag in tags if tag.endswith(f" : {make.__name__}()")]


def grid():
    return rz.zeros((10, 20), dtype=rz.float32)


def from_data():
    return rz.array(np.ones((4, 3), dtype=np.float32), dtype=rz.vec3)


def samples():
    return rz.empty(5, dtype=Sample)


@pytest.mark.parametrize(
    "make, description",
    [
        (grid, "array[float32, (10, 20)]"),
        (from_data, "array[vec3f, 4]"),
        (samples, f"array[{__name__}.Sample, 5]"),
    ],
)
def test_tags_of_arrays_start_with_their_description(make, description):
    line = make.__code__.co_firstlineno + 1
    assert tags_of(make) == [f"{description} : test_alloc_tags.py:{line} : {make.__name__}()"]
