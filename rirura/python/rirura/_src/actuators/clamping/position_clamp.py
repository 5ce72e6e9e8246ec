"""Drops the force that would push a DOF further past its position bounds."""

import numpy as np

from rirura._src.actuators.clamping.base import ClampingBase
from rirura._src.actuators.drives._linearization import gather, host, store


class ClampingPositionBased(ClampingBase):
    def __init__(self, lower, upper):
        super().__init__()
        self.lower, self.upper = lower, upper

    @classmethod
    def resolve_arguments(cls, args):
        return {"lower": args.get("lower", -float("inf")), "upper": args.get("upper", float("inf"))}

    def modify_forces(self, src_forces, dst_forces, positions, velocities, pos_indices,
                      vel_indices, device=None):
        q = gather(positions, pos_indices)
        force = host(src_forces)
        outward = ((q >= host(self.upper)) & (force > 0)) | ((q <= host(self.lower)) & (force < 0))
        store(dst_forces, np.where(outward, 0.0, force))


__all__ = ["ClampingPositionBased"]
