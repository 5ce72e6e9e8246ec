// Content keys of meshes: a SHA-256 digest of the geometry, computed once per mesh object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/geometry/mesh.h"

namespace yarvel::engine::asset_cache {

// One field of a mesh as it is digested: its name, and none for a missing field or its shape
// and raw little-endian bytes (float32 for vertices, normals and uvs, int32 for indices).
struct DigestField {
  std::string name;
  struct Array {
    std::vector<size_t> shape;
    std::string bytes;
  };
  std::optional<Array> value;
};

// 64 lowercase hexadecimal characters over the fields in order: each name, then "none" or the
// shape written as the interpreter prints a tuple followed by the bytes.
std::string geometry_digest(const std::vector<DigestField>& fields);

// The mesh's geometry digest (computed on the first call for this mesh object and kept while
// the object lives, so later changes to its arrays keep the key) followed by `needs`.
std::string resource_key(const std::shared_ptr<const rirura::Mesh>& mesh, const std::string& needs);

}  // namespace yarvel::engine::asset_cache
