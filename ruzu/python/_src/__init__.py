"""Compiled modules of the Ruzu kernel runtime."""
