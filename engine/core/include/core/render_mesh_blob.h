// The render mesh blob: one mesh of a built engine as one self-describing block of bytes, from
// which the application makes one GPU mesh. Little-endian words:
//   int32 MESH_MAGIC ("YMSH"), MESH_VERSION, V, I, flags
//   float32 positions (3 V), normals (3 V)
//   bit 0: float32 uvs (2 V); bit 1: float32 tangents (3 V) then bitangents (3 V)
//   int32 indices (I)
// Positions are in the mesh's own frame; pose and scale travel in the visual record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rirura/geometry/mesh.h"

namespace yarvel::engine::core {

inline constexpr int32_t MESH_MAGIC = 0x48534D59;
inline constexpr int32_t MESH_VERSION = 2;
inline constexpr int32_t MESH_FLAG_UVS = 1;
inline constexpr int32_t MESH_FLAG_TANGENTS = 2;

// What a mesh's material asks of its blob: texture coordinates, tangents (for a normal map) and
// the 2x3 texture-coordinate transform [[a, b, tx], [c, d, ty]] row by row.
struct MeshNeeds {
  bool uvs = false;
  bool tangents = false;
  std::optional<std::array<float, 6>> uv_transform;
};

// Mesh data as the blob reads it: normals and uvs may hold one row per vertex or one per index
// entry (triangle corner); rows of any other count are dropped.
struct RenderMeshData {
  std::span<const rz::vec3f> vertices;
  std::span<const int32_t> indices;
  std::optional<std::span<const rz::vec3f>> normals;
  std::optional<std::span<const rz::vec2f>> uvs;
};

// Throws std::out_of_range for an index outside the vertices when it has to look one up, and
// std::invalid_argument for an index count that is not a multiple of 3 when normals are computed.
std::string render_mesh_blob(const RenderMeshData& mesh, const MeshNeeds& needs);
std::string render_mesh_blob(const rirura::Mesh& mesh, const MeshNeeds& needs);

}  // namespace yarvel::engine::core
