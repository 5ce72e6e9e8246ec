"""Actuator drives."""
