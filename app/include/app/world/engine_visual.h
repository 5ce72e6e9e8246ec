#pragma once
// One render item of the engine's build reply: the body it rides on, its shape and local
// transform, its colour and physically based material with optional image textures.

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace yarvel::app::world {

struct EngineMaterial {
  struct Texture {
    QString file;
    std::optional<QString> channel;  // "r", "g", "b" or "a": where a single-valued map lives
    bool operator==(const Texture&) const = default;
  };
  std::optional<std::vector<float>> color;
  std::optional<float> opacity;
  std::optional<float> roughness;
  std::optional<float> metallic;
  std::optional<std::map<QString, Texture>> textures;

  static EngineMaterial fromJson(const QJsonObject& json, const QString& where);
};

struct EngineVisual {
  int64_t body = -1;  // negative: fixed in the world
  QString type;       // "box", "sphere", "capsule", "cylinder", "mesh", "convex_mesh", ...
  std::vector<float> p;
  std::vector<float> q;  // x, y, z, w
  std::vector<float> scale;
  std::optional<std::vector<float>> color;
  std::optional<int64_t> mesh;
  std::optional<int64_t> shape;
  std::optional<QString> path;
  std::optional<QString> resource_key;
  std::optional<EngineMaterial> material;

  static EngineVisual fromJson(const QJsonObject& json, const QString& where);
  // The reply's `visuals` list; DecodingError names the item that does not read.
  static std::vector<EngineVisual> list(const QJsonArray& visuals);
};

}  // namespace yarvel::app::world
