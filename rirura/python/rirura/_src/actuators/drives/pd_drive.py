"""Proportional-derivative drive: kp (q* - q) + kd (qd* - qd) + feedforward per DOF."""

from rirura._src.actuators.drives._linearization import gather, host, store
from rirura._src.actuators.drives.base import DriveBase


class DrivePD(DriveBase):
    """Per-DOF gains `kp` and `kd`; keeps no state."""

    def __init__(self, kp, kd):
        super().__init__()
        self.kp, self.kd = kp, kd

    @classmethod
    def resolve_arguments(cls, args):
        return {"kp": args.get("kp", 0.0), "kd": args.get("kd", 0.0)}

    def compute(self, positions, velocities, target_pos, target_vel, feedforward, pos_indices,
                vel_indices, target_pos_indices, target_vel_indices, forces, state, dt,
                device=None, *, custom_inputs=None):
        force = host(self.kp) * (gather(target_pos, target_pos_indices) - gather(positions, pos_indices))
        force += host(self.kd) * (gather(target_vel, target_vel_indices) - gather(velocities, vel_indices))
        if feedforward is not None:
            force += gather(feedforward, target_vel_indices)
        store(forces, force)

    def is_stateful(self):
        return False

    def is_graphable(self):
        return False


__all__ = ["DrivePD"]
