"""DC motor torque-speed limit: the available effort falls linearly with speed."""

import numpy as np

from rirura._src.actuators.clamping.base import ClampingBase
from rirura._src.actuators.drives._linearization import gather, host, store


class ClampingDCMotor(ClampingBase):
    """At velocity v the force lies in [s (-1 - v / v_max), s (1 - v / v_max)] (s: the saturation
    effort, v_max: the velocity limit), within [-max_motor_effort, max_motor_effort]."""

    def __init__(self, saturation_effort, velocity_limit, max_motor_effort):
        super().__init__()
        self.saturation_effort = saturation_effort
        self.velocity_limit = velocity_limit
        self.max_motor_effort = max_motor_effort

    @classmethod
    def resolve_arguments(cls, args):
        return {"saturation_effort": args.get("saturation_effort", float("inf")),
                "velocity_limit": args.get("velocity_limit", float("inf")),
                "max_motor_effort": args.get("max_motor_effort", float("inf"))}

    def modify_forces(self, src_forces, dst_forces, positions, velocities, pos_indices,
                      vel_indices, device=None):
        v = gather(velocities, vel_indices)
        s, v_max, cap = host(self.saturation_effort), host(self.velocity_limit), host(self.max_motor_effort)
        with np.errstate(invalid="ignore"):
            ratio = np.nan_to_num(v / v_max)
            upper = np.clip(s * (1.0 - ratio), 0.0, cap)
            lower = np.clip(s * (-1.0 - ratio), -cap, 0.0)
        store(dst_forces, np.clip(host(src_forces), lower, upper))


__all__ = ["ClampingDCMotor"]
