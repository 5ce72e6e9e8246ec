"""Clamp of each DOF's force to [-max_effort, max_effort]."""

import numpy as np

from rirura._src.actuators.clamping.base import ClampingBase
from rirura._src.actuators.drives._linearization import host, store


class ClampingMaxEffort(ClampingBase):
    def __init__(self, max_effort):
        super().__init__()
        self.max_effort = max_effort

    @classmethod
    def resolve_arguments(cls, args):
        return {"max_effort": args.get("max_effort", float("inf"))}

    def modify_forces(self, src_forces, dst_forces, positions, velocities, pos_indices,
                      vel_indices, device=None):
        limit = host(self.max_effort)
        store(dst_forces, np.clip(host(src_forces), -limit, limit))


__all__ = ["ClampingMaxEffort"]
