"""Texture types of the Ruzu kernel runtime, as kernel signatures name them.

The runtime has no texture sampling of its own; these classes let kernel signatures and type
codes name the three texture kinds.
"""

__all__ = ["Texture1D", "Texture2D", "Texture3D"]


class Texture1D:
    """A one-dimensional texture."""


class Texture2D:
    """A two-dimensional texture."""


class Texture3D:
    """A three-dimensional texture."""
