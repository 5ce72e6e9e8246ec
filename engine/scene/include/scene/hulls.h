// Convex-hull colliders for imported meshes: the split into pieces, thickened vertex-limited
// hulls, the per-object hull cache, near-convexity and the extrusion of flat colliders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::scene {

inline constexpr int HULL_PIECES = 8;
inline constexpr int HULL_MAX_VERTS = 64;
inline constexpr double HULL_MAX_INWARD_ERROR = 0.00025;
inline constexpr double HULL_MIN_THICKNESS = 0.004;
inline constexpr int HULL_SAMPLE = 3000;
inline constexpr double HULL_SPLIT = 0.7;
inline constexpr double HULL_MIN_SPLIT_SIZE = 0.15;

using Triangles = Eigen::Matrix<int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Piece = std::vector<int64_t>;
struct Hull {
  Points vertices;
  Triangles triangles;
};

// The volume of the convex hull of the points; 0.0 when no hull can be formed.
double _hull_volume(const Points& p);
// One to HULL_PIECES vertex sets of the mesh, by area-weighted clustering of its triangles.
std::vector<Piece> _hull_pieces(const Points& v, const Triangles& f);
// The hull of the points, at least HULL_MIN_THICKNESS thick along each principal axis, with at
// most HULL_MAX_VERTS vertices unless the reduced hull would cut into the points.
Hull _thick_hull(Points p);

// Hull meshes per (mesh record, effective scale); the record is kept so an entry is used only
// for the very record it was made from. Callers clear it after each object or fixture.
struct HullCache {
  std::map<std::tuple<const void*, double, double, double>,
           std::pair<std::shared_ptr<rirura::GeometrySource>,
                     std::vector<std::shared_ptr<rirura::Mesh>>>>
      entries;
  void clear() { entries.clear(); }
};
HullCache& _hull_cache();

// Replaces mesh shape `si` by its convex hull pieces: the first in place, the others as new
// invisible, massless shapes on the same body that inherit its filters. Returns the number of
// hulls, 0 for a mesh without vertices (the shape then stops colliding).
int _hull_collider(rirura::ModelBuilder& b, int si);

// Whether the mesh's enclosed volume is at least `ratio` of its hull's; false on any failure.
bool _nearly_convex(const rirura::Mesh& mesh, double ratio = 0.9);

// Render parts: (part label, mesh) pairs per shape.
using RenderParts = std::vector<std::pair<std::string, std::shared_ptr<rirura::Mesh>>>;
using RenderMeshes = std::vector<std::pair<int, RenderParts>>;

// Turns flat mesh colliders into hulls HULL_MIN_THICKNESS thick, extruded below the side that
// faces up in the world; returns the flat meshes of the visible ones.
RenderMeshes _extrude_flat_colliders(rirura::ModelBuilder& b, const std::vector<int>& colliders);

// A convex mesh of the hull's vertices divided by `scale`, without mass properties.
std::shared_ptr<rirura::Mesh> hull_mesh(const Hull& h, const Vec3& scale, int32_t maxhullvert);

// The scaled vertices and the triangles of a mesh as double rows.
Points mesh_points(const rirura::Mesh& mesh, const Vec3& scale = Vec3::Ones());
Triangles mesh_triangles(const rirura::Mesh& mesh);
// Components with magnitude not above 1e-12 count as 1.0.
Vec3 effective_scale(const rz::vec3f& scale);

}  // namespace yarvel::engine::scene
