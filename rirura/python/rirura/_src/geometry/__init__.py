"""The physics library's geometry: meshes, heightfields, tetrahedral meshes, mass properties and
convex hulls. Importing it registers the submodules types, utils, inertia and flags."""

from rirura._src.geometry import _geometry
from rirura._src.geometry._geometry import MESH_MAXHULLVERT as MESH_MAXHULLVERT
from rirura._src.geometry._geometry import compute_inertia_shape as compute_inertia_shape
from rirura._src.geometry._geometry import compute_shape_radius as compute_shape_radius
from rirura._src.geometry._geometry import transform_inertia as transform_inertia
from rirura._src.geometry.flags import MeshProperties as MeshProperties
from rirura._src.geometry.flags import ShapeFlags as ShapeFlags
from rirura._src.geometry.types import Gaussian as Gaussian
from rirura._src.geometry.types import GeoType as GeoType
from rirura._src.geometry.types import Heightfield as Heightfield
from rirura._src.geometry.types import Mesh as Mesh
from rirura._src.geometry.types import TetMesh as TetMesh

flags = _geometry.flags
inertia = _geometry.inertia
types = _geometry.types
utils = _geometry.utils
