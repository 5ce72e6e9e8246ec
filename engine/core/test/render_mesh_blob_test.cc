/*
 * Encodes small meshes with render_mesh_blob() and checks the bytes by decoding them again. A blob
 * is a header of five 32-bit integers, then positions, normals, optional texture coordinates,
 * optional tangents and bitangents, and finally the indices. The flags in the header say which
 * optional parts are present, so decode() must read the parts in exactly this order. The cases
 * cover computed and given normals, attributes per vertex or per triangle corner, and malformed
 * indices.
 */
#include "core/render_mesh_blob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace yarvel::engine::core {
namespace {

// The blob read back the way the application reads it.
struct Decoded {
  int32_t magic = 0, version = 0, v = 0, i = 0, flags = 0;
  std::vector<float> positions, normals, uvs, tangents, bitangents;
  std::vector<int32_t> indices;
};

Decoded decode(const std::string& blob) {
  Decoded d;
  size_t at = 0;
  auto take = [&](void* out, size_t bytes) {
    // Checked before the copy, so a short blob raises an error instead of reading past its end.
    if (at + bytes > blob.size()) throw std::runtime_error("blob too short");
    std::memcpy(out, blob.data() + at, bytes);
    at += bytes;
  };
  auto floats = [&](std::vector<float>& out, size_t n) {
    out.resize(n);
    take(out.data(), 4 * n);
  };
  int32_t header[5];
  take(header, sizeof header);
  std::tie(d.magic, d.version, d.v, d.i, d.flags) = std::tuple(header[0], header[1], header[2], header[3], header[4]);
  floats(d.positions, 3 * size_t(d.v));
  floats(d.normals, 3 * size_t(d.v));
  if (d.flags & 1) floats(d.uvs, 2 * size_t(d.v));
  // The comma keeps both reads under the one flag, with tangents before bitangents as in the blob.
  if (d.flags & 2) floats(d.tangents, 3 * size_t(d.v)), floats(d.bitangents, 3 * size_t(d.v));
  d.indices.resize(size_t(d.i));
  take(d.indices.data(), 4 * size_t(d.i));
  // Leftover bytes mean that the header and the sections disagree, so they count as a failure too.
  if (at != blob.size()) throw std::runtime_error("trailing bytes");
  return d;
}

const std::vector<rz::vec3f> TRIANGLE{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const std::vector<int32_t> ONE{0, 1, 2};
const std::vector<rz::vec2f> UVS{{0, 0}, {1, 0}, {0, 1}};

TEST(RenderMeshBlob, OneTriangleWithComputedNormals) {
  const std::string blob = render_mesh_blob({TRIANGLE, ONE, std::nullopt, std::nullopt}, {});
  // 20 bytes of header, 36 of positions, 36 of normals and 12 of indices: 20 + 36 + 36 + 12 = 104.
  EXPECT_EQ(blob.size(), 104u);
  EXPECT_EQ(blob.substr(0, 4), "YMSH");
  const Decoded d = decode(blob);
  EXPECT_EQ(d.magic, MESH_MAGIC);
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(d.v, 3);
  EXPECT_EQ(d.i, 3);
  EXPECT_EQ(d.flags, 0);
  EXPECT_EQ(d.positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(d.normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(d.indices, ONE);
  EXPECT_EQ(render_mesh_blob({TRIANGLE, ONE, std::nullopt, std::nullopt}, {}), blob) << "same bytes twice";
}

TEST(RenderMeshBlob, TextureCoordinatesTangentsAndTransform) {
  // The six numbers are two rows of three: u' = 1u + 0v + 0 and v' = 0u - 1v + 1. So (0, 0)
  // becomes (0, 1).
  const MeshNeeds flip{true, true, std::array<float, 6>{1, 0, 0, 0, -1, 1}};
  const std::string blob = render_mesh_blob({TRIANGLE, ONE, std::nullopt, UVS}, flip);
  // The 104 bytes of the plain triangle plus 24 for uvs and 72 for tangents and bitangents.
  EXPECT_EQ(blob.size(), 200u);
  const Decoded d = decode(blob);
  EXPECT_EQ(d.flags, 3);
  EXPECT_EQ(d.uvs, (std::vector<float>{0, 1, 1, 1, 0, 0})) << "(u, v) -> (u, 1 - v)";
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(d.tangents[3 * k], 1.0f, 1e-6) << "u runs along x";
    EXPECT_NEAR(d.bitangents[3 * k + 1], -1.0f, 1e-6) << "the flipped v runs against y";
  }
  // Without the tangent need, or without uvs, the optional sections shrink accordingly.
  EXPECT_EQ(decode(render_mesh_blob({TRIANGLE, ONE, std::nullopt, UVS}, {true, false, std::nullopt})).uvs,
            (std::vector<float>{0, 0, 1, 0, 0, 1}));
  // Tangents are derived from uvs, so a mesh without uvs gets neither part although both were
  // asked for.
  EXPECT_EQ(decode(render_mesh_blob({TRIANGLE, ONE, std::nullopt, std::nullopt}, flip)).flags, 0);
  EXPECT_EQ(decode(render_mesh_blob({TRIANGLE, ONE, std::nullopt, UVS}, {false, true, std::nullopt})).flags, 0)
      << "uvs not wanted are not read";
}

TEST(RenderMeshBlob, CornerAttributesExpandTheMesh) {
  // A quad of two triangles over four vertices, with one uv per triangle corner.
  const std::vector<rz::vec3f> quad{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const std::vector<int32_t> two{0, 1, 2, 0, 2, 3};
  const std::vector<rz::vec3f> normals(4, rz::vec3f(0, 0, 1));
  // Six uvs for four vertices but six indices: the count marks them as per corner. Vertices 0 and
  // 2 are used by both triangles, so each corner becomes a vertex of its own.
  const std::vector<rz::vec2f> corner_uvs{{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
  const Decoded d = decode(render_mesh_blob({quad, two, normals, corner_uvs}, {true, false, std::nullopt}));
  EXPECT_EQ(d.v, 6);
  EXPECT_EQ(d.indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // Floats 9 to 11 are the position of new vertex 3, the fourth corner, which refers to old vertex
  // 0.
  EXPECT_EQ(std::vector<float>(d.positions.begin() + 9, d.positions.begin() + 12), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(d.normals.size(), 18u) << "vertex normals expanded with the positions";
  EXPECT_EQ(d.uvs[2 * 5 + 1], 1.0f);

  // When the vertex count equals the index count, attributes of that length are per vertex.
  const std::vector<rz::vec3f> six(6, rz::vec3f(0, 0, 0));
  // Six vertices and six indices fit both readings. Had the uvs been taken per corner, the indices
  // would come back as 0 to 5.
  const std::vector<int32_t> same{0, 1, 2, 2, 1, 0};
  EXPECT_EQ(decode(render_mesh_blob({six, same, std::nullopt, corner_uvs}, {true, false, std::nullopt})).indices, same);
}

TEST(RenderMeshBlob, NormalsEdgeCases) {
  // A vertex no triangle uses keeps a zero normal; normals of the wrong count are recomputed.
  std::vector<rz::vec3f> four = TRIANGLE;
  four.push_back({5, 5, 5});
  const std::vector<rz::vec3f> bad_normals(2, rz::vec3f(1, 0, 0));
  const Decoded d = decode(render_mesh_blob({four, ONE, bad_normals, std::nullopt}, {}));
  EXPECT_EQ(std::vector<float>(d.normals.begin() + 9, d.normals.end()), (std::vector<float>{0, 0, 0}));
  // The normal points along z, so it was computed from the triangle and not taken from the two
  // given ones, which point along x.
  EXPECT_EQ(d.normals[2], 1.0f);

  // An empty mesh is valid and consists of the header alone.
  EXPECT_EQ(render_mesh_blob({{}, {}, std::nullopt, std::nullopt}, {}).size(), 20u);
  const std::vector<int32_t> beyond{0, 1, 7};
  // Computing normals has to look up the vertices, so index 7 in a mesh of three is refused here.
  EXPECT_THROW(render_mesh_blob({TRIANGLE, beyond, std::nullopt, std::nullopt}, {}), std::out_of_range);
  const std::vector<int32_t> ragged{0, 1};
  // Two indices do not make a whole triangle.
  EXPECT_THROW(render_mesh_blob({TRIANGLE, ragged, std::nullopt, std::nullopt}, {}), std::invalid_argument);
  // With normals given per vertex nothing needs the indices: they are written as they are.
  const std::vector<rz::vec3f> up(3, rz::vec3f(0, 0, 1));
  EXPECT_EQ(decode(render_mesh_blob({TRIANGLE, beyond, up, std::nullopt}, {})).indices, beyond);
}

TEST(RenderMeshBlob, PhysicsMeshKeepsItsOwnNormals) {
  rirura::MeshOptions o;
  // These point down, while the winding of the triangle would give +z, so the check can tell kept
  // normals from computed ones.
  o.normals = {rz::vec3f(0, 0, -1), rz::vec3f(0, 0, -1), rz::vec3f(0, 0, -1)};
  o.compute_inertia = false;
  const rirura::Mesh m(TRIANGLE, ONE, o);
  EXPECT_EQ(decode(render_mesh_blob(m, {true, true, std::nullopt})).normals,
            (std::vector<float>{0, 0, -1, 0, 0, -1, 0, 0, -1}))
      << "no uvs: neither uvs nor tangents";
}

}  // namespace
}  // namespace yarvel::engine::core
