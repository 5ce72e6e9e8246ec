"""Finite-element helpers of the Ruzu kernel runtime."""
