#pragma once
// The engine's render mesh blob: an optional 20-byte header ("YMSH", version 2, vertex count V,
// index count I, flags) or a bare 8-byte one (V, I), then V positions and V normals, texture
// coordinates (flag bit 0), tangents and bitangents (flag bit 1), and I triangle indices. All
// little-endian 32-bit.

#include <QByteArray>

#include "app/scene/mesh_data.h"

namespace yarvel::app::world {

// The mesh "rirura" of a blob; MuJoCoWorld::LoadError "Rirura engine: bad mesh buffer (...)" for
// a blob that is short, of another version, of the wrong size or with an index out of range.
scene::MeshData decodeRenderMeshBlob(const QByteArray& data);

}  // namespace yarvel::app::world
