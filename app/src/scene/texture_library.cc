/*
 * Loads the texture maps that a set of shapes needs and puts them on their materials. apply()
 * collects the distinct keys and decodes those not yet cached on worker threads; finish() then
 * updates the cache and the entities on this object's thread. The workers touch no members, so the
 * cache needs no lock. A generation counter makes a later apply() void the result of an earlier
 * one that is still decoding.
 */
#include "app/scene/texture_library.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QMutex>
#include <QtConcurrent>
#include <set>

#include "app/logging.h"

namespace yarvel::app::scene {
namespace {

const char* const kChannels[] = {"base_color", "normal", "roughness", "metallic", "occlusion"};

// Counted from the first call and independent of changes to the system time; only the difference
// between two readings means anything.
qint64 uptimeNanos() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.nsecsElapsed();
}

}  // namespace

TextureLibrary::TextureLibrary(QObject* parent) : QObject(parent) {}
TextureLibrary::~TextureLibrary() = default;

TextureLibrary& TextureLibrary::shared() {
  // Parented to the application object, which therefore must exist before the first call and
  // deletes the library when it goes.
  static TextureLibrary* library = new TextureLibrary(qApp);
  return *library;
}

std::optional<TextureLibrary::Key> TextureLibrary::key(
    const QString& channel, const world::EngineMaterial::Texture& texture) {
  if (channel == "base_color") return Key{texture.file, std::nullopt, Kind::color};
  if (channel == "normal") return Key{texture.file, std::nullopt, Kind::normal};
  if (channel == "roughness" || channel == "metallic" || channel == "occlusion") {
    // A scalar key includes the channel, so a file with roughness in g and metallic in b gets two
    // cache entries. Colour and normal keys leave it out.
    return Key{texture.file, texture.channel.value_or("r"), Kind::scalar};
  }
  return std::nullopt;
}

QImage TextureLibrary::decode(const Key& key, int maxPixels) {
  QImageReader reader(key.file);
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  // Only larger images are shrunk, with their proportions kept: with maxPixels 2048, an 8192 x
  // 4096 file comes out as 2048 x 1024.
  if (size.isValid() && std::max(size.width(), size.height()) > maxPixels) {
    reader.setScaledSize(size.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio));
  }
  const QImage image = reader.read();
  if (image.isNull()) return {};
  if (key.kind != Kind::scalar || !key.channel) return image;
  const bool alpha = *key.channel == "a";
  const QImage rgba = image.convertToFormat(alpha ? QImage::Format_RGBA8888_Premultiplied
                                                  : QImage::Format_RGBX8888);
  // Both formats store four bytes per pixel, red first and alpha or filler last, so channel b of
  // pixel 10 is byte 42. An unrecognised channel name falls back to red.
  const int offset = *key.channel == "g" ? 1 : *key.channel == "b" ? 2 : alpha ? 3 : 0;
  QImage grey(rgba.size(), QImage::Format_Grayscale8);
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* in = rgba.constScanLine(y);
    uchar* out = grey.scanLine(y);
    for (int x = 0; x < rgba.width(); ++x) out[x] = in[4 * x + offset];
  }
  return grey;
}

void TextureLibrary::apply(std::vector<Item> items) {
  const int generation = ++generation_;
  const qint64 start = uptimeNanos();
  std::set<Key> needed;
  for (const Item& item : items) {
    if (!item.second.textures) continue;
    for (const auto& [channel, texture] : *item.second.textures) {
      if (const auto k = key(channel, texture)) needed.insert(*k);
    }
  }
  std::vector<Key> missing;
  for (const Key& k : needed) {
    if (!cache_.count(k)) missing.push_back(k);
  }
  auto* watcher = new QFutureWatcher<std::map<Key, QImage>>(this);
  // Connected before setFuture(), since a future that finishes at once could otherwise signal
  // before anyone listens.
  connect(watcher, &QFutureWatcherBase::finished, this,
          [this, watcher, generation, items = std::move(items),
           needed = std::vector<Key>(needed.begin(), needed.end()), start]() mutable {
            watcher->deleteLater();
            finish(generation, std::move(items), std::move(needed), watcher->result(), start);
          });
  watcher->setFuture(QtConcurrent::run([missing] {
    std::vector<QImage> images(missing.size());
    QMutex lock;
    QtConcurrent::blockingMap(images, [&](QImage& slot) {
      // The slot's address gives its index, which holds because the vector isn't resized while
      // mapping. Decoding runs outside the lock so that images are processed in parallel. Failed
      // ones stay null and are dropped below, so a later apply() tries them again.
      const size_t j = static_cast<size_t>(&slot - images.data());
      QImage image = decode(missing[j], kMaxPixels);
      QMutexLocker hold(&lock);
      slot = std::move(image);
    });
    std::map<Key, QImage> decoded;
    for (size_t j = 0; j < missing.size(); ++j) {
      if (!images[j].isNull()) decoded.emplace(missing[j], std::move(images[j]));
    }
    return decoded;
  }));
}

void TextureLibrary::finish(int generation, std::vector<Item> items, std::vector<Key> needed,
                            std::map<Key, QImage> decoded, qint64 startNanos) {
  if (generation != generation_) return;  // a newer request has started
  for (auto& [k, image] : decoded) cache_[k] = std::move(image);
  // Eviction follows the insert and keeps just this request's keys, which frees maps that only
  // earlier requests used.
  const std::set<Key> keep(needed.begin(), needed.end());
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = keep.count(it->first) ? std::next(it) : cache_.erase(it);
  }
  for (const Item& item : items) {
    if (!item.first) continue;
    // Starts from the entity's current material, so maps already there stay when the record has
    // nothing to replace them.
    EntityMaterial material = item.first->material();
    texture(material, item.second);
    item.first->setMaterial(material);
  }
  lastLoadSeconds_ = static_cast<double>(uptimeNanos() - startNanos) / 1e9;
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[engine] textures: %d maps (%d decoded) for %d shapes in %.2f s, max %d px",
      static_cast<int>(needed.size()), static_cast<int>(decoded.size()),
      static_cast<int>(items.size()), lastLoadSeconds_, kMaxPixels);
  emit didApply();
}

void TextureLibrary::texture(EntityMaterial& material, const world::EngineMaterial& record) const {
  if (!record.textures) return;
  for (const char* channel : kChannels) {
    const auto found = record.textures->find(channel);
    if (found == record.textures->end()) continue;
    const auto k = key(channel, found->second);
    if (!k) continue;
    const auto cached = cache_.find(*k);
    if (cached == cache_.end()) continue;
    const QImage& map = cached->second;
    const QString name = channel;
    if (name == "base_color") {
      material.baseColor = Qt::white;  // the image shows its own colours
      material.texture = map;
      material.uvScale = 1;
    } else if (name == "normal") {
      material.normalMap = map;
    } else if (name == "roughness") {
      // The plain value is replaced only when a cached map exists; a map that failed to decode
      // leaves the former roughness in place.
      material.roughness = 1;
      material.roughnessMap = map;
    } else if (name == "metallic") {
      material.metalness = 1;
      material.metalnessMap = map;
    } else {
      material.occlusionMap = map;
    }
  }
}

}  // namespace yarvel::app::scene
