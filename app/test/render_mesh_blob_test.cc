#include "app/world/render_mesh_blob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/world/mujoco_world.h"

namespace yarvel::app::world {
namespace {

// A blob written word by word, as the engine writes it.
struct Blob {
  QByteArray bytes;
  Blob& word(uint32_t w) {
    bytes.append(reinterpret_cast<const char*>(&w), 4);
    return *this;
  }
  Blob& real(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return word(w);
  }
  Blob& reals(std::initializer_list<float> values) {
    for (float f : values) real(f);
    return *this;
  }
};

constexpr uint32_t kMagic = 0x48534D59;

// One triangle: positions, normals, then whatever the flags add, then its indices.
Blob triangle(uint32_t flags, std::initializer_list<uint32_t> indices = {0, 1, 2}) {
  Blob b;
  b.word(kMagic).word(2).word(3).word(static_cast<uint32_t>(indices.size())).word(flags);
  b.reals({0, 0, 0, 1, 0, 0, 0, 1, 0}).reals({0, 0, 1, 0, 0, 1, 0, 0, 1});
  if (flags & 1) b.reals({0, 0, 1, 0, 0, 1});
  if (flags & 2) b.reals({1, 0, 0, 1, 0, 0, 1, 0, 0}).reals({0, 1, 0, 0, 1, 0, 0, 1, 0});
  for (uint32_t i : indices) b.word(i);
  return b;
}

TEST(RenderMeshBlob, ReadsEveryBufferTheFlagsAnnounce) {
  const scene::MeshData mesh = decodeRenderMeshBlob(triangle(3).bytes);
  EXPECT_EQ(mesh.name, "rirura");
  ASSERT_EQ(mesh.positions.size(), 3u);
  EXPECT_EQ(mesh.positions[1], QVector3D(1, 0, 0));
  EXPECT_EQ(mesh.normals[2], QVector3D(0, 0, 1));
  ASSERT_EQ(mesh.uvs.size(), 3u);
  EXPECT_EQ(mesh.uvs[2], QVector2D(0, 1));  // not flipped
  EXPECT_EQ(mesh.tangents[0], QVector3D(1, 0, 0));
  EXPECT_EQ(mesh.bitangents[0], QVector3D(0, 1, 0));
  EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{0, 1, 2}));

  const scene::MeshData plain = decodeRenderMeshBlob(triangle(0).bytes);
  EXPECT_TRUE(plain.uvs.empty());
  EXPECT_TRUE(plain.tangents.empty());
}

TEST(RenderMeshBlob, ABlobWithoutMagicHasTheShortHeader) {
  Blob b;
  b.word(3).word(3).reals({0, 0, 0, 1, 0, 0, 0, 1, 0}).reals({0, 0, 1, 0, 0, 1, 0, 0, 1});
  b.word(2).word(1).word(0);
  const scene::MeshData mesh = decodeRenderMeshBlob(b.bytes);
  EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_TRUE(decodeRenderMeshBlob(Blob().word(0).word(0).bytes).positions.empty());
}

TEST(RenderMeshBlob, MalformedBlobsAreRefusedWithTheirReason) {
  QByteArray grown = triangle(1).bytes;
  grown.append('\0');
  const std::vector<std::pair<QByteArray, std::string>> cases = {
      {QByteArray(), "short"},
      {QByteArray(7, '\0'), "short"},
      {[] {
         Blob b = triangle(0);
         std::memset(b.bytes.data() + 4, 3, 1);
         return b.bytes;
       }(),
       "version 3"},
      {triangle(0, {0, 1, 2, 0}).bytes, "size"},
      {grown, "size"},
      {Blob().word(static_cast<uint32_t>(-1)).word(0).bytes, "size"},
      {triangle(0, {0, 1, 3}).bytes, "index"},
  };
  for (const auto& [blob, reason] : cases) {
    try {
      decodeRenderMeshBlob(blob);
      ADD_FAILURE() << "decoded a blob that is bad for " << reason;
    } catch (const MuJoCoWorld::LoadError& error) {
      EXPECT_EQ(error.what(), "Rirura engine: bad mesh buffer (" + reason + ")");
    }
  }
}

}  // namespace
}  // namespace yarvel::app::world
