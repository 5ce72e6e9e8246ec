#pragma once
// Mesh makers for the primitive shapes the 3D view draws.

#include "app/scene/mesh_data.h"

namespace yarvel::app::scene {

// A capsule standing on the Y axis, centred at the origin: a cylinder of half length
// `halfHeight` capped by hemispheres of `radius`; `segments` around, `rings` per hemisphere.
MeshData capsuleMesh(float radius, float halfHeight, int segments, int rings);
// A box of the given full size, each face with its own normals and 0…1 texture coordinates.
MeshData boxMesh(const QVector3D& size);
// A flat-ended cylinder of full `height` along the Y axis, centred at the origin.
MeshData cylinderMesh(float radius, float height, int segments = 32);
// A sphere of `radius` on the Y axis.
MeshData sphereMesh(float radius, int segments = 32, int rings = 16);

}  // namespace yarvel::app::scene
