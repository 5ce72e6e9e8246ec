/*
 * Packs a mesh into one byte string: five int32 header values, positions, normals, optional uvs
 * and tangent vectors, then indices. Attributes may come with one row per vertex or one per
 * triangle corner, and a single corner attribute makes the whole mesh unshared before anything is
 * written. Normals are computed if the mesh brings none that fit. The overload for a physics mesh
 * turns its empty lists into absent attributes and then takes the same path.
 */
#include "core/render_mesh_blob.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/corner_layout.h"
#include "core/tangents.h"

namespace yarvel::engine::core {

namespace {

template <class Row>
std::optional<std::string> layout_of(const std::optional<std::span<const Row>>& rows, size_t v,
                                     size_t i) {
  // Absent rows are passed on as no count. A result without a value makes the caller drop the
  // attribute.
  return _corner_layout(rows ? std::optional<size_t>(rows->size()) : std::nullopt, v, i);
}

template <class Row>
Row at(std::span<const Row> rows, int32_t i) {
  // Valid indices run from 0 to rows.size() - 1; any other throws instead of reading outside the
  // span.
  if (i < 0 || size_t(i) >= rows.size())
    throw std::out_of_range("index " + std::to_string(i) + " is out of bounds for " +
                            std::to_string(rows.size()) + " vertices");
  return rows[size_t(i)];
}

template <class Row>
std::vector<Row> gather(std::span<const Row> rows, std::span<const int32_t> indices) {
  std::vector<Row> out;
  out.reserve(indices.size());
  // One row goes out per index, so indices 5, 5 give two copies of row 5.
  for (int32_t i : indices) out.push_back(at(rows, i));
  return out;
}

rz::vec3f sub(const rz::vec3f& a, const rz::vec3f& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// Area-weighted vertex normals: each triangle adds its unnormalised face vector to its corners.
std::vector<rz::vec3f> computed_normals(std::span<const rz::vec3f> p,
                                        std::span<const int32_t> indices) {
  if (indices.size() % 3 != 0)
    throw std::invalid_argument("cannot group " + std::to_string(indices.size()) +
                                " indices into triangles");
  std::vector<rz::vec3f> n(p.size(), rz::vec3f(0.0f));
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const rz::vec3f p0 = at(p, indices[t]), e1 = sub(at(p, indices[t + 1]), p0),
                    e2 = sub(at(p, indices[t + 2]), p0);
    // The cross product's length is twice the triangle's area, which gives the weighting: edges
    // (2,0,0) and (0,1,0) yield (0,0,2). Reversing the winding flips its sign.
    const rz::vec3f face{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    for (size_t k = 0; k < 3; ++k)
      for (unsigned c = 0; c < 3; ++c) n[size_t(indices[t + k])][c] += face[c];
  }
  for (rz::vec3f& v : n) {
    // The floor on the length avoids division by zero; a vertex in no triangle keeps a zero
    // normal.
    const float len = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-12f);
    for (unsigned c = 0; c < 3; ++c) v[c] /= len;
  }
  return n;
}

template <class T>
void append(std::string& out, const T* data, size_t count) {
  // The count is in elements, not bytes. The memory is copied as it lies, so T must be plain data
  // and the blob has the host's byte order.
  out.append(reinterpret_cast<const char*>(data), count * sizeof(T));
}

}  // namespace

std::string render_mesh_blob(const RenderMeshData& mesh, const MeshNeeds& needs) {
  // Both counts are taken before any expansion, because the layouts are judged against the mesh as
  // it came in.
  const size_t v0 = mesh.vertices.size(), i_count = mesh.indices.size();
  std::vector<rz::vec3f> positions(mesh.vertices.begin(), mesh.vertices.end());
  std::vector<int32_t> indices(mesh.indices.begin(), mesh.indices.end());
  const auto normal_layout = layout_of(mesh.normals, v0, i_count);
  const auto uv_layout = needs.uvs ? layout_of(mesh.uvs, v0, i_count) : std::nullopt;
  std::optional<std::vector<rz::vec3f>> normals;
  std::optional<std::vector<rz::vec2f>> uvs;
  if (normal_layout) normals.emplace(mesh.normals->begin(), mesh.normals->end());
  if (uv_layout) uvs.emplace(mesh.uvs->begin(), mesh.uvs->end());

  // A quad with 4 vertices and 6 indices becomes 6 positions with indices 0 to 5. A layout without
  // a value compares unequal to "corner".
  if (normal_layout == "corner" || uv_layout == "corner") {
    positions = gather<rz::vec3f>(positions, indices);
    if (normal_layout == "vertex") normals = gather<rz::vec3f>(*normals, indices);
    if (uv_layout == "vertex") uvs = gather<rz::vec2f>(*uvs, indices);
    // Renumbering has to come last, since the gathers above still need the old indices.
    for (size_t k = 0; k < indices.size(); ++k) indices[k] = int32_t(k);
  }
  // After a split each corner belongs to one triangle, so the computed normals come out flat per
  // face.
  if (!normals) normals = computed_normals(positions, indices);

  int32_t flags = 0;
  std::string optional;
  if (uvs) {
    // The six numbers are two rows of three with the offset last; the default leaves uvs as they
    // are.
    const std::array<float, 6> t = needs.uv_transform.value_or(std::array<float, 6>{1, 0, 0, 0, 1, 0});
    for (rz::vec2f& uv : *uvs) {
      const float u = uv[0], v = uv[1];
      uv = rz::vec2f(t[0] * u + t[1] * v + t[2], t[3] * u + t[4] * v + t[5]);
    }
    flags |= MESH_FLAG_UVS;
    append(optional, uvs->data(), uvs->size());
    if (needs.tangents) {
      // Tangents are worked out in double precision from the transformed uvs, so they follow the
      // uv transform.
      std::vector<Vec3d> v, n;
      std::vector<Vec2d> uv;
      for (const rz::vec3f& p : positions) v.push_back({p[0], p[1], p[2]});
      for (const rz::vec3f& p : *normals) n.push_back({p[0], p[1], p[2]});
      for (const rz::vec2f& p : *uvs) uv.push_back({p[0], p[1]});
      const auto [tangents, bitangents] = _tangents(v, n, uv, indices);
      flags |= MESH_FLAG_TANGENTS;
      append(optional, tangents.data(), tangents.size());
      append(optional, bitangents.data(), bitangents.size());
    }
  }

  const int32_t header[5] = {MESH_MAGIC, MESH_VERSION, int32_t(positions.size()),
                             int32_t(indices.size()), flags};
  std::string blob;
  // Each vertex takes 24 bytes, 12 for its position and 12 for its normal; each index takes 4.
  blob.reserve(sizeof(header) + 24 * positions.size() + optional.size() + 4 * indices.size());
  append(blob, header, 5);
  append(blob, positions.data(), positions.size());
  append(blob, normals->data(), normals->size());
  blob += optional;
  append(blob, indices.data(), indices.size());
  return blob;
}

std::string render_mesh_blob(const rirura::Mesh& mesh, const MeshNeeds& needs) {
  RenderMeshData data{mesh.vertices(), mesh.indices(), std::nullopt, std::nullopt};
  // The physics mesh holds absent normals and uvs as empty lists.
  if (!mesh.normals().empty()) data.normals = mesh.normals();
  if (!mesh.uvs().empty()) data.uvs = mesh.uvs();
  return render_mesh_blob(data, needs);
}

}  // namespace yarvel::engine::core
