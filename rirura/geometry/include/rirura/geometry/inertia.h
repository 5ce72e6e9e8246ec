// Mass properties of shapes: closed forms per primitive, closed triangle meshes (solid, or a
// shell of a given wall thickness), the parallel-axis move of an inertia, and the bounding radius
// of a shape. Inertia tensors are about the centre of mass, in the shape's frame.
//
// Primitive dimensions follow the shape scale conventions: sphere (radius), box (half extents),
// capsule/cylinder/cone (radius, half height along z), cylinder scale z is the side-arc radius of
// a barrel (0: straight), cone apex at z = +half height, ellipsoid (semi-axes).
#pragma once

#include <cstdint>
#include <span>

#include "rirura/geometry/geometry_source.h"
#include "rirura/sim/enums.h"
#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/vec.h"

namespace rirura {

struct MassProperties {
  float mass = 0.0f;
  rz::vec3f com;
  rz::mat33f inertia;
};

MassProperties compute_inertia_sphere(float density, float radius);
MassProperties compute_inertia_box(float density, float hx, float hy, float hz);
MassProperties compute_inertia_capsule(float density, float radius, float half_height);
// barrel_radius 0: a straight cylinder; otherwise the side is an arc of that radius through the
// two cap rims (it must be at least the half height).
MassProperties compute_inertia_cylinder(float density, float radius, float half_height,
                                        float barrel_radius = 0.0f);
MassProperties compute_inertia_cone(float density, float radius, float half_height);
MassProperties compute_inertia_ellipsoid(float density, float rx, float ry, float rz);

// A closed triangle mesh (three indices per triangle, outward winding; an inward-wound mesh
// gives the same result). Solid: the enclosed volume; otherwise a shell whose walls are
// `thickness` thick, measured inward from the surface.
MassProperties compute_inertia_mesh(float density, std::span<const rz::vec3f> vertices,
                                    std::span<const int32_t> indices, bool is_solid = true,
                                    float thickness = 0.0f);

// The mass properties of a shape of `type` with dimensions `scale` (per-axis factors of the mesh
// for MESH and CONVEX_MESH, whose source must be a Mesh), `density` per unit volume. A hollow
// primitive (is_solid false) loses the same primitive shrunk by `margin` on every dimension.
// Planes, heightfields, Gaussians and NONE have no mass.
MassProperties compute_inertia_shape(GeoType type, const rz::vec3f& scale,
                                     const GeometrySource* src, float density, bool is_solid = true,
                                     float margin = 0.0f);

// Inertia `inertia` of mass `mass` about its own centre of mass, rotated by `rotation` and moved
// by `offset` (parallel axis theorem): the inertia in the target frame about its origin.
rz::mat33f transform_inertia(float mass, const rz::mat33f& inertia, const rz::vec3f& offset,
                             const rz::quatf& rotation);

// The inverse of an inertia tensor; zero for a singular (massless) one.
rz::mat33f inverse_inertia(const rz::mat33f& inertia);

// Radius of a sphere about the shape origin that holds the shape; 1.0e6 for an infinite plane.
float compute_shape_radius(GeoType type, const rz::vec3f& scale, const GeometrySource* src);

}  // namespace rirura
