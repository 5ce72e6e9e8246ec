"""The physics library's solvers."""

from rirura._src.solvers import SolverFeatherstone as SolverFeatherstone
from rirura._src.solvers import SolverMuJoCo as SolverMuJoCo
