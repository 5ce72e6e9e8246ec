"""The effort of a PD law taken implicitly: stable for stiff gains at large steps."""

import numpy as np

from rirura._src.actuators.drives._linearization import REAL, pd_gains


def implicit_pd_effort(kp, kd, q, qd, target_q, target_qd, dt, inv_mass=None):
    """Per DOF: kp' (target_q - q - dt qd) + kd' (target_qd - qd), with the implicit gains
    kp', kd' of `pd_gains` (the explicit law when no inverse mass is given)."""
    q, qd = np.asarray(q, dtype=REAL), np.asarray(qd, dtype=REAL)
    ikp, ikd = pd_gains(kp, kd, dt, None if inv_mass is None else np.asarray(inv_mass, dtype=REAL))
    lead = dt * qd if inv_mass is not None else 0.0
    return ikp * (np.asarray(target_q, dtype=REAL) - q - lead) + ikd * (
        np.asarray(target_qd, dtype=REAL) - qd)


__all__ = ["implicit_pd_effort"]
