"""Proportional-integral-derivative drive; the integral of the position error is its state."""

from dataclasses import dataclass

import numpy as np
import ruzu as rz

from rirura._src.actuators.drives._linearization import REAL, gather, host, store
from rirura._src.actuators.drives.base import DriveBase, _masked_zero_1d


class DrivePID(DriveBase):
    """Per-DOF gains `kp`, `ki`, `kd` and a bound `max_integral` on the integrated error."""

    @dataclass
    class State:
        """The integrated position error of every actuator."""

        integral: object = None

        def reset(self, mask=None):
            _masked_zero_1d(self.integral, mask)

    def __init__(self, kp, ki, kd, max_integral):
        super().__init__()
        self.kp, self.ki, self.kd, self.max_integral = kp, ki, kd, max_integral

    @classmethod
    def resolve_arguments(cls, args):
        return {"kp": args.get("kp", 0.0), "ki": args.get("ki", 0.0), "kd": args.get("kd", 0.0),
                "max_integral": args.get("max_integral", float("inf"))}

    def state(self, num_actuators, device):
        return DrivePID.State(integral=rz.zeros(num_actuators, dtype=rz.float64, device=device))

    def compute(self, positions, velocities, target_pos, target_vel, feedforward, pos_indices,
                vel_indices, target_pos_indices, target_vel_indices, forces, state, dt,
                device=None, *, custom_inputs=None):
        error = gather(target_pos, target_pos_indices) - gather(positions, pos_indices)
        bound = host(self.max_integral)
        integral = np.clip(host(state.integral) + error * REAL(dt), -bound, bound)
        store(state.integral, integral)
        force = host(self.kp) * error + host(self.ki) * integral
        force += host(self.kd) * (gather(target_vel, target_vel_indices) - gather(velocities, vel_indices))
        if feedforward is not None:
            force += gather(feedforward, target_vel_indices)
        store(forces, force)

    def update_state(self, current_state, next_state):
        next_state.integral.assign(current_state.integral)

    def is_stateful(self):
        return True

    def is_graphable(self):
        return False


__all__ = ["DrivePID"]
