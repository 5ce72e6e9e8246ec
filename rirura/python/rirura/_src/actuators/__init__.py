"""Actuator drives, clamps and the scalar type actuator arithmetic uses."""
