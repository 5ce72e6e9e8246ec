"""Utilities of the physics library: orderings of kinematic trees."""

from rirura._src.sim import topological_sort as topological_sort
