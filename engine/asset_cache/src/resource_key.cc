/*
 * Turns a mesh into a text key made of its geometry digest and the caller's needs. resource_key
 * looks the mesh up by address in a process-wide table and, when that holds no live record of this
 * very object, packs the arrays into DigestFields for geometry_digest to hash. Field names, their
 * order and the shape text all enter the hash, so altering one of them alters the keys.
 */
#include "asset_cache/resource_key.h"

#include <cstring>
#include <map>

#include "base/sha256.h"

namespace yarvel::engine::asset_cache {

namespace {

template <class T>
DigestField::Array array_of(const std::vector<T>& rows, size_t columns) {
  DigestField::Array a;
  // Zero columns means a one-dimensional array: 3 indices have the shape {3}, 3 vertices with 3
  // columns {3, 3}.
  a.shape = columns ? std::vector<size_t>{rows.size(), columns} : std::vector<size_t>{rows.size()};
  a.bytes.assign(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(T));
  return a;
}

// Digests by mesh object, each dropped once its mesh is gone (a new object at the same address
// is a new mesh).
struct Held {
  // Weak, so the table does not keep meshes alive.
  std::weak_ptr<const rirura::Mesh> mesh;
  std::string digest;
};
std::map<const rirura::Mesh*, Held>& digests() {
  static std::map<const rirura::Mesh*, Held> table;
  return table;
}

}  // namespace

std::string geometry_digest(const std::vector<DigestField>& fields) {
  Sha256 sha;
  for (const DigestField& f : fields) {
    sha.update(f.name);
    if (!f.value) {
      sha.update("none");
      continue;
    }
    std::string shape = "(";
    for (size_t i = 0; i < f.value->shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(f.value->shape[i]);
    // One dimension is written with a trailing comma, as in (3,), and two as in (3, 3).
    shape += f.value->shape.size() == 1 ? ",)" : ")";
    sha.update(shape);
    sha.update(f.value->bytes);
  }
  return sha.finish_hex();
}

std::string resource_key(const std::shared_ptr<const rirura::Mesh>& mesh, const std::string& needs) {
  auto& table = digests();
  auto it = table.find(mesh.get());
  // An address may have passed to a new mesh. Two pointers share an owner when neither orders
  // before the other.
  if (it == table.end() || it->second.mesh.owner_before(mesh) || mesh.owner_before(it->second.mesh) ||
      it->second.mesh.expired()) {
    std::erase_if(table, [](const auto& item) { return item.second.mesh.expired(); });
    std::vector<DigestField> fields = {{"vertices", array_of(mesh->vertices(), 3)},
                                       {"indices", array_of(mesh->indices(), 0)},
                                       {"normals", std::nullopt},
                                       {"uvs", std::nullopt}};
    if (!mesh->normals().empty()) fields[2].value = array_of(mesh->normals(), 3);
    if (!mesh->uvs().empty()) fields[3].value = array_of(mesh->uvs(), 2);
    it = table.insert_or_assign(mesh.get(), Held{mesh, geometry_digest(fields)}).first;
  }
  return it->second.digest + needs;
}

}  // namespace yarvel::engine::asset_cache
