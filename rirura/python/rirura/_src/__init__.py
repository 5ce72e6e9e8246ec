"""Internal modules of the physics library."""
