#include "app/world/render_mesh_blob.h"

#include <QtEndian>
#include <cstring>

#include "app/world/mujoco_world.h"

namespace yarvel::app::world {
namespace {

constexpr uint32_t kMagic = 0x48534D59;  // "YMSH"
constexpr uint32_t kVersion = 2;
constexpr uint32_t kTexcoords = 1u << 0;
constexpr uint32_t kTangents = 1u << 1;

[[noreturn]] void bad(const std::string& what) {
  throw MuJoCoWorld::LoadError("Rirura engine: bad mesh buffer (" + what + ")");
}

class Reader {
 public:
  explicit Reader(const QByteArray& data) : at_(reinterpret_cast<const uchar*>(data.constData())) {}
  int32_t integer() { return qFromLittleEndian<int32_t>(take()); }
  uint32_t unsignedInteger() { return qFromLittleEndian<uint32_t>(take()); }
  float real() {
    const uint32_t bits = unsignedInteger();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  void vectors(int32_t count, std::vector<QVector3D>& out) {
    out.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const float x = real(), y = real(), z = real();
      out.emplace_back(x, y, z);
    }
  }

 private:
  const uchar* take() {
    const uchar* word = at_;
    at_ += 4;
    return word;
  }
  const uchar* at_;
};

}  // namespace

scene::MeshData decodeRenderMeshBlob(const QByteArray& data) {
  if (data.size() < 8) bad("short");
  Reader in(data);
  int64_t header = 8;
  uint32_t flags = 0;
  int32_t vertices = 0, indices = 0;
  if (data.size() >= 20 && qFromLittleEndian<uint32_t>(data.constData()) == kMagic) {
    in.unsignedInteger();
    const uint32_t version = in.unsignedInteger();
    if (version != kVersion) bad("version " + std::to_string(version));
    vertices = in.integer();
    indices = in.integer();
    flags = in.unsignedInteger();
    header = 20;
  } else {
    vertices = in.integer();
    indices = in.integer();
  }
  const int64_t perVertex = 6 + ((flags & kTexcoords) ? 2 : 0) + ((flags & kTangents) ? 6 : 0);
  if (vertices < 0 || indices < 0 || indices % 3 != 0 ||
      data.size() != header + 4 * (perVertex * vertices + indices)) {
    bad("size");
  }
  scene::MeshData mesh;
  mesh.name = "rirura";
  in.vectors(vertices, mesh.positions);
  in.vectors(vertices, mesh.normals);
  if (flags & kTexcoords) {
    mesh.uvs.reserve(static_cast<size_t>(vertices));
    for (int32_t i = 0; i < vertices; ++i) {
      const float u = in.real(), v = in.real();
      mesh.uvs.emplace_back(u, v);
    }
  }
  if (flags & kTangents) {
    in.vectors(vertices, mesh.tangents);
    in.vectors(vertices, mesh.bitangents);
  }
  mesh.indices.reserve(static_cast<size_t>(indices));
  for (int32_t i = 0; i < indices; ++i) {
    const uint32_t index = in.unsignedInteger();
    if (index >= static_cast<uint32_t>(vertices)) bad("index");
    mesh.indices.push_back(index);
  }
  return mesh;
}

}  // namespace yarvel::app::world
