"""Host-side arithmetic the actuator drives and clamps share, in the actuator scalar type."""

import numpy as np
import ruzu as rz

REAL = rz.dtype_to_numpy(rz.float64)


def host(values):
    """The entries of an array (or None) as a flat host array of the actuator scalar type."""
    if values is None:
        return None
    return np.asarray(values.numpy(), dtype=REAL).reshape(-1)


def gather(values, indices):
    """The entries of `values` at `indices`."""
    return host(values)[np.asarray(indices.numpy(), dtype=np.int64)]


def store(target, values):
    """Writes one value per entry of `target`, converted to its element type."""
    data = np.asarray(values, dtype=rz.dtype_to_numpy(target.dtype))
    target.assign(rz.array(data, dtype=target.dtype, device=target.device))


def pd_gains(kp, kd, dt, inv_mass=None):
    """The stiffness and damping of a PD law stepped implicitly over `dt`: the force that the
    explicit law would give at the end of the step, solved for with the joint's inverse mass."""
    kp = np.asarray(kp, dtype=REAL)
    kd = np.asarray(kd, dtype=REAL)
    if inv_mass is None:
        return kp, kd
    scale = 1.0 / (1.0 + dt * kd * inv_mass + dt * dt * kp * inv_mass)
    return kp * scale, (kd + dt * kp) * scale
