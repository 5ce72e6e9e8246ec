"""Actuator clamping stages."""
