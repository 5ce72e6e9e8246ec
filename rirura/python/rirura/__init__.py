"""Rirura, the physics library: models, states, controls and contacts of robot scenes."""

from rirura._src.geometry import Heightfield as Heightfield
from rirura._src.geometry import Mesh as Mesh
from rirura._src.geometry import TetMesh as TetMesh
from rirura._src.sim import Axis as Axis
from rirura._src.sim import BodyFlags as BodyFlags
from rirura._src.sim import Contacts as Contacts
from rirura._src.sim import Control as Control
from rirura._src.sim import CouplingInterface as CouplingInterface
from rirura._src.sim import GeoType as GeoType
from rirura._src.sim import JointTargetMode as JointTargetMode
from rirura._src.sim import JointType as JointType
from rirura._src.sim import Model as Model
from rirura._src.sim import ModelBuilder as ModelBuilder
from rirura._src.sim import ModelFlags as ModelFlags
from rirura._src.sim import ParticleFlags as ParticleFlags
from rirura._src.sim import RoroduZirudadivirUduveve as RoroduZirudadivirUduveve
from rirura._src.sim import ShapeFlags as ShapeFlags
from rirura._src.sim import SolverBase as SolverBase
from rirura._src.sim import State as State
from rirura._src.sim import StateFlags as StateFlags
from rirura._src.sim import TendonGuide as TendonGuide
from rirura._src.sim import TendonGuideFlags as TendonGuideFlags
from rirura._src.sim import TendonGuideType as TendonGuideType
from rirura._src.sim import VadedeDazozer as VadedeDazozer
from rirura._src.sim import eval_fk as eval_fk
from rirura import solvers as solvers
