"""The physics library's solvers."""

from rirura._src.solvers import SolverFeatherstone as SolverFeatherstone
from rirura._src.solvers import SolverMuJoCo as SolverMuJoCo
from rirura._src.solvers import MjcfConversion as MjcfConversion
from rirura._src.solvers import MuJoCoCompileError as MuJoCoCompileError
from rirura._src.solvers import MuJoCoConversionError as MuJoCoConversionError
from rirura._src.solvers import MuJoCoConversionUnsupported as MuJoCoConversionUnsupported
