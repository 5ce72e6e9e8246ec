#pragma once
// Image textures of the engine's materials, applied after the scene is built: the images a
// request needs and the cache lacks are decoded in the background at most 1024 pixels a side,
// kept by file, channel and kind across scene builds, and put into the entities' materials. A
// newer request wins over an older one still decoding. Main thread only.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "app/scene/scene_entity.h"
#include "app/world/engine_visual.h"

namespace yarvel::app::scene {

class TextureLibrary : public QObject {
  Q_OBJECT
 public:
  enum class Kind { color, normal, scalar };
  struct Key {
    QString file;
    std::optional<QString> channel;
    Kind kind = Kind::color;
    bool operator==(const Key&) const = default;
    bool operator<(const Key& other) const {
      return std::tie(file, channel, kind) < std::tie(other.file, other.channel, other.kind);
    }
  };
  using Item = std::pair<QPointer<SceneEntity>, world::EngineMaterial>;

  static constexpr int kMaxPixels = 1024;

  explicit TextureLibrary(QObject* parent = nullptr);
  ~TextureLibrary() override;
  static TextureLibrary& shared();

  // Starts a request; its textures reach the entities later, then didApply is emitted.
  void apply(std::vector<Item> items);
  // The image of a key at most `maxPixels` a side; a single-valued map reduced to the one byte
  // of its channel. Null when the file cannot be opened or decoded.
  static QImage decode(const Key& key, int maxPixels);
  // The key of a material channel; none for channel names the materials do not use.
  static std::optional<Key> key(const QString& channel,
                                const world::EngineMaterial::Texture& texture);

  int generation() const { return generation_; }
  double lastLoadSeconds() const { return lastLoadSeconds_; }
  bool cached(const Key& key) const { return cache_.count(key) > 0; }
  size_t cacheSize() const { return cache_.size(); }

 signals:
  // "YarvelTexturesApplied"
  void didApply();

 private:
  void finish(int generation, std::vector<Item> items, std::vector<Key> needed,
              std::map<Key, QImage> decoded, qint64 startNanos);
  void texture(EntityMaterial& material, const world::EngineMaterial& record) const;

  // One image per key, so every material naming a key shares its pixels.
  std::map<Key, QImage> cache_;
  int generation_ = 0;
  double lastLoadSeconds_ = 0;
};

}  // namespace yarvel::app::scene
