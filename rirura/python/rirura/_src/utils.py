"""Utilities of the physics library: orderings of kinematic trees, world layouts, device queries."""

from typing import Any

import numpy as np
import ruzu as rz

from rirura._src.sim import Axis as Axis
from rirura._src.sim import _compute_world_offsets
from rirura._src.sim import topological_sort as topological_sort


def check_conditional_graph_support():
    """Whether captured kernel graphs may hold conditional nodes (never on the CPU runtime)."""
    query = getattr(rz, "is_conditional_graph_supported", None)
    return query() if query is not None else False


def is_graph_capture_allocation_enabled(device) -> "bool":
    """Whether memory may be allocated on `device` while a kernel graph is captured there."""
    device = rz.get_device(device)
    if device.is_cpu:
        return True
    if getattr(device, "is_metal", False):
        return True
    return device.is_mempool_enabled


def compute_world_offsets(world_count: "int", spacing: "tuple[float, float, float]",
                          up_axis: "Any" = None):
    """Origins of `world_count` worlds on a line, rectangle or box of cells along the axes whose
    spacing is not zero, centred on the origin except along the up axis: float32, one row per
    world."""
    if world_count <= 0:
        return np.zeros((0, 3), dtype=np.float32)
    return _compute_world_offsets(int(world_count), [float(s) for s in spacing], up_axis)


__all__ = [
    "check_conditional_graph_support",
    "compute_world_offsets",
    "is_graph_capture_allocation_enabled",
    "topological_sort",
]
