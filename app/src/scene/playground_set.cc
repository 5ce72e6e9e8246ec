#include "app/scene/playground_set.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>

#include "app/scene/mesh_utils.h"
#include "app/scene/split_mix64.h"

namespace yarvel::app::scene {
namespace {

constexpr int kRingSegments = 96;
constexpr float kPi = std::numbers::pi_v<float>;
const QVector3D kUp(0, 0, 1);

std::shared_ptr<const MeshData> shared(MeshData mesh) {
  return std::make_shared<const MeshData>(std::move(mesh));
}

EntityMaterial lit(const QColor& color, float roughness) {
  EntityMaterial material;
  material.baseColor = color;
  material.roughness = roughness;
  material.metalness = 0;
  return material;
}

EntityMaterial unlit(const QColor& color) {
  EntityMaterial material;
  material.baseColor = color;
  material.unlit = true;
  return material;
}

// A material drawing `image` under a white tint, or the plain colour when there is no image.
EntityMaterial textured(const QImage& image, const QColor& plain, float roughness) {
  EntityMaterial material = lit(image.isNull() ? plain : QColor(Qt::white), roughness);
  material.texture = image;
  return material;
}

// Two vertices per segment, inner then outer, joined into the next segment's pair.
void ringIndices(MeshData& mesh) {
  for (uint32_t s = 0; s < kRingSegments; ++s) {
    const uint32_t i = 2 * s;
    const uint32_t n = s + 1 == kRingSegments ? 0 : 2 * s + 2;
    mesh.indices.insert(mesh.indices.end(), {i, i + 1, n + 1, i, n + 1, n});
  }
}

float ringAngle(int segment) { return static_cast<float>(segment) / kRingSegments * 2 * kPi; }

// Rows from position 1 (top) down to 0, each coloured between the stops around it.
QImage gradient(const std::vector<std::pair<float, QColor>>& stops) {
  QImage image(4, 256, QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) return image;
  for (int row = 0; row < 256; ++row) {
    const float a = 1 - static_cast<float>(row) / 255;
    size_t j = stops.size() - 1;
    for (size_t k = 0; k < stops.size(); ++k) {
      if (stops[k].first <= a) {
        j = k;
        break;
      }
    }
    const size_t lower = j > 0 ? j - 1 : 0;
    const float p = stops[lower].first, q = stops[j].first;
    const float t = p == q ? 0 : (p - a) / (p - q);
    const QColor& from = stops[lower].second;
    const QColor& to = stops[j].second;
    const auto channel = [t](int x, int y) {
      return static_cast<int>(static_cast<float>(x) + static_cast<float>(y - x) * t);
    };
    const QColor color(channel(from.red(), to.red()), channel(from.green(), to.green()),
                       channel(from.blue(), to.blue()));
    for (int x = 0; x < 4; ++x) image.setPixelColor(x, row, color);
  }
  return image;
}

// The arena's name twice around a circle, letters upright with their tops outward.
QImage nameTexture() {
  constexpr int kSize = 1024;
  QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::transparent);
  const QString phrase = QStringLiteral("YARVEL  INFERENCE  ARENA   \u00B7   ");
  const QString text = phrase + phrase;
  QFont font;
  font.setPixelSize(92);
  font.setWeight(QFont::ExtraBold);
  const QFontMetricsF metrics(font);
  std::vector<qreal> widths;
  qreal total = 0;
  for (const QChar c : text) total += widths.emplace_back(metrics.horizontalAdvance(c));
  if (total <= 0) return {};
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font);
  painter.setPen(QColor::fromRgbF(0.55F, 0.28F, 0.05F, 1));
  const qreal radius = 0.43 * kSize;
  const qreal lineHeight = metrics.height();
  qreal angle = -std::numbers::pi / 2;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const qreal share = widths[static_cast<size_t>(i)] / total * std::numbers::pi;
    angle += share;
    painter.save();
    painter.translate(kSize / 2.0 + radius * std::cos(angle),
                      kSize / 2.0 + radius * std::sin(angle));
    painter.rotate((angle + std::numbers::pi / 2) * 180 / std::numbers::pi);
    const QRectF box(-widths[static_cast<size_t>(i)] / 2, -lineHeight / 2,
                     widths[static_cast<size_t>(i)], lineHeight);
    painter.drawText(box, Qt::AlignCenter, QString(text[i]));
    painter.restore();
    angle += share;
  }
  return image;
}

// The patterns are laid out with texture coordinate v = 1 at the image's top row; the view's
// textures start their first row at v = 0.
QImage topRowAtVOne(const QImage& image) { return image.mirrored(false, true); }

struct Materials {
  EntityMaterial concrete;
  EntityMaterial sand;
  EntityMaterial orange;
  EntityMaterial ramp;
  EntityMaterial sky;
  std::optional<EntityMaterial> name;
};

const Materials& materials() {
  // Made once on first use and shared by every arena afterwards.
  static const Materials made = [] {
    Materials m;
    const QColor concreteBase(226, 214, 198);
    m.concrete = textured(PlaygroundSet::texture(256, concreteBase, 7, 3, 10), concreteBase, 0.62F);
    m.concrete.uvScale = 50;
    const QColor sandBase(238, 214, 168);
    m.sand = textured(PlaygroundSet::texture(128, sandBase, 9, 9, 0), sandBase, 0.95F);
    m.orange = lit(QColor::fromRgbF(0.96F, 0.5F, 0.16F), 0.45F);
    m.ramp = lit(QColor::fromRgbF(0.98F, 0.7F, 0.45F), 0.6F);
    const QImage sky = gradient({{1.0F, QColor(246, 206, 176)},
                                 {0.72F, QColor(250, 224, 200)},
                                 {0.53F, QColor(253, 240, 224)},
                                 {0.5F, QColor(250, 238, 222)},
                                 {0.47F, QColor(236, 224, 208)},
                                 {0.0F, QColor(230, 217, 200)}});
    m.sky = unlit(sky.isNull() ? QColor::fromRgbF(0.99F, 0.93F, 0.86F) : QColor(Qt::white));
    m.sky.texture = sky.isNull() ? sky : topRowAtVOne(sky);
    const QImage letters = nameTexture();
    if (!letters.isNull()) {
      m.name = unlit(Qt::white);
      m.name->texture = topRowAtVOne(letters);
      m.name->blended = true;
    }
    return m;
  }();
  return made;
}

QQuaternion yawRotation(float degrees) { return QQuaternion::fromAxisAndAngle(kUp, degrees); }

}  // namespace

const EntityMaterial& PlaygroundSet::concrete() { return materials().concrete; }

PlaygroundSet* PlaygroundSet::make(float radius, float height, float bevel,
                                   const std::vector<world::info::PlaygroundPart>& parts,
                                   const QString& floorName, QObject* parent) {
  const Materials& m = materials();
  auto* set = new PlaygroundSet(parent);
  set->setObjectName(floorName);
  const float r = radius, h = height, b = bevel;
  set->add(QStringLiteral("ground"), boxMesh({200, 200, 0.002F}), m.concrete, {0, 0, -0.001F});
  set->add(QStringLiteral("platform_top"), disc(r - 0.06F, h + 0.0008F, 0.6F), m.sand);
  set->add(QStringLiteral("rim"), ringBand(r - 0.06F, h + 0.0012F, r, h + 0.0008F), m.orange);
  set->add(QStringLiteral("ramp"), ringBand(r, h + 0.0008F, r + b, 0.0008F), m.ramp);
  if (m.name) {
    set->add(QStringLiteral("lettering"), flatRing(r + b + 0.08F, r + b + 0.62F, 0.0016F), *m.name);
  }
  set->add(QStringLiteral("sky"), skyDome(90), m.sky);
  set->addBackdrop();
  for (const world::info::PlaygroundPart& part : parts) {
    if (SceneEntity* piece = entity(part, set)) set->pieces_.push_back(piece);
  }
  return set;
}

SceneEntity* PlaygroundSet::add(const QString& name, MeshData mesh, const EntityMaterial& material,
                                const QVector3D& position, const QQuaternion& rotation) {
  auto* piece = new SceneEntity(name, shared(std::move(mesh)), QQuaternion(), material, this);
  piece->setPose(position, rotation);
  pieces_.push_back(piece);
  return piece;
}

void PlaygroundSet::addBackdrop() {
  const EntityMaterial wall = unlit(QColor(234, 219, 199));
  const EntityMaterial panel = unlit(QColor(255, 249, 236));
  const EntityMaterial cap = unlit(QColor(214, 192, 165));
  const std::array<float, 4> turns{0, 90, 180, -90};
  for (size_t side = 0; side < turns.size(); ++side) {
    const QQuaternion turn = yawRotation(turns[side]);
    const auto place = [&](const QString& name, const QVector3D& size, const QVector3D& at,
                           const EntityMaterial& material) {
      add(name, boxMesh(size), material, turn.rotatedVector(at), turn);
    };
    place(QStringLiteral("backdrop_wall"), {70, 0.4F, 11}, {0, 32, 5.5F}, wall);
    const float z = side % 2 == 0 ? 5.72F : 6.16F;
    for (int i = 1; i <= 7; ++i) {
      place(QStringLiteral("backdrop_panel"), {4.8125F, 0.05F, 5.5F},
            {8.75F * static_cast<float>(i) - 35, 31.75F, z}, panel);
    }
    place(QStringLiteral("backdrop_cap"), {70, 1.2F, 0.5F}, {0, 31.4F, 10.75F}, cap);
  }
}

SceneEntity* PlaygroundSet::entity(const world::info::PlaygroundPart& part, QObject* parent) {
  if (part.p.size() < 2) return nullptr;
  const bool metal = part.mat == QStringLiteral("metal");
  const std::vector<float> rgb = part.color.value_or(std::vector<float>{0.9F, 0.86F, 0.8F});
  if (rgb.size() < 3) return nullptr;
  EntityMaterial material = lit(QColor::fromRgbF(rgb[0], rgb[1], rgb[2]), metal ? 0.35F : 0.7F);
  material.metalness = metal ? 0.8F : 0;
  const bool sized = part.size && part.size->size() >= 3;
  MeshData mesh;
  if (part.kind == QLatin1String("box") && sized) {
    mesh = boxMesh({(*part.size)[0], (*part.size)[1], (*part.size)[2]});
  } else if (part.kind == QLatin1String("wedge") && sized) {
    mesh = wedge((*part.size)[0], (*part.size)[1], (*part.size)[2]);
  } else if (part.kind == QLatin1String("cylinder")) {
    const float side = part.r ? 2 * *part.r : 0.2F;
    mesh = boxMesh({side, side, part.h.value_or(0.2F)});
  } else {
    return nullptr;
  }
  auto* piece =
      new SceneEntity(part.kind, shared(std::move(mesh)), QQuaternion(), material, parent);
  piece->setPose({part.p[0], part.p[1], part.p.size() > 2 ? part.p[2] : 0},
                 part.yaw ? yawRotation(*part.yaw) : QQuaternion());
  return piece;
}

MeshData PlaygroundSet::disc(float radius, float z, float uvScale) {
  MeshData mesh;
  mesh.name = "playground_top";
  mesh.positions.emplace_back(0, 0, z);
  mesh.uvs.emplace_back(0.5F, 0.5F);
  for (int j = 0; j < kRingSegments; ++j) {
    const float theta = ringAngle(j);
    mesh.positions.emplace_back(radius * std::cos(theta), radius * std::sin(theta), z);
    mesh.uvs.emplace_back(0.5F + radius * uvScale * std::cos(theta),
                          0.5F + radius * uvScale * std::sin(theta));
  }
  mesh.normals.assign(mesh.positions.size(), kUp);
  for (uint32_t j = 0; j < kRingSegments; ++j) {
    mesh.indices.insert(mesh.indices.end(), {0, j + 1, (j + 1) % kRingSegments + 1});
  }
  return mesh;
}

MeshData PlaygroundSet::ringBand(float inner, float innerZ, float outer, float outerZ) {
  MeshData mesh;
  mesh.name = "playground_ring";
  const float k = (innerZ - outerZ) / (outer - inner);
  for (int s = 0; s < kRingSegments; ++s) {
    const float c = std::cos(ringAngle(s)), n = std::sin(ringAngle(s));
    const QVector3D normal = QVector3D(k * c, k * n, 1).normalized();
    mesh.positions.emplace_back(inner * c, inner * n, innerZ);
    mesh.positions.emplace_back(outer * c, outer * n, outerZ);
    mesh.normals.insert(mesh.normals.end(), {normal, normal});
  }
  ringIndices(mesh);
  return mesh;
}

MeshData PlaygroundSet::flatRing(float inner, float outer, float z) {
  MeshData mesh;
  mesh.name = "playground_name";
  const float ratio = inner / outer;
  for (int s = 0; s < kRingSegments; ++s) {
    const float c = std::cos(ringAngle(s)), n = std::sin(ringAngle(s));
    mesh.positions.emplace_back(inner * c, inner * n, z);
    mesh.uvs.emplace_back(0.5F + 0.5F * ratio * c, 0.5F + 0.5F * ratio * n);
    mesh.positions.emplace_back(outer * c, outer * n, z);
    mesh.uvs.emplace_back(0.5F + 0.5F * c, 0.5F + 0.5F * n);
  }
  mesh.normals.assign(mesh.positions.size(), kUp);
  ringIndices(mesh);
  return mesh;
}

MeshData PlaygroundSet::skyDome(float radius) {
  MeshData mesh;
  mesh.name = "playground_sky";
  for (int i = 0; i <= 24; ++i) {
    const float phi = (static_cast<float>(i) / 24 - 0.5F) * kPi;
    for (int j = 0; j <= 32; ++j) {
      const float lambda = static_cast<float>(j) / 32 * 2 * kPi;
      const QVector3D out(std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda),
                          std::sin(phi));
      mesh.positions.push_back(radius * out);
      mesh.normals.push_back(-out);  // unlit: only the view's vertex layout needs one
      mesh.uvs.emplace_back(static_cast<float>(j) / 32, static_cast<float>(i) / 24);
    }
  }
  for (uint32_t i = 0; i < 24; ++i) {
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t k = i * 33 + j;
      mesh.indices.insert(mesh.indices.end(), {k, k + 33, k + 1, k + 1, k + 33, k + 34});
    }
  }
  return mesh;
}

MeshData PlaygroundSet::wedge(float run, float width, float rise) {
  const std::array<QVector3D, 6> corner{
      QVector3D(-run / 2, -width / 2, 0),   QVector3D(run / 2, -width / 2, 0),
      QVector3D(run / 2, width / 2, 0),     QVector3D(-run / 2, width / 2, 0),
      QVector3D(run / 2, -width / 2, rise), QVector3D(run / 2, width / 2, rise)};
  constexpr std::array<std::array<int, 3>, 8> kFaces{
      {{0, 2, 1}, {0, 3, 2}, {0, 1, 4}, {3, 5, 2}, {1, 2, 5}, {1, 5, 4}, {0, 4, 5}, {0, 5, 3}}};
  MeshData mesh;
  mesh.name = "playground_wedge";
  for (const auto& face : kFaces) {
    const QVector3D& a = corner[static_cast<size_t>(face[0])];
    const QVector3D& b = corner[static_cast<size_t>(face[1])];
    const QVector3D& c = corner[static_cast<size_t>(face[2])];
    const QVector3D normal = QVector3D::crossProduct(b - a, c - a).normalized();
    for (const QVector3D* p : {&a, &b, &c}) {
      mesh.indices.push_back(static_cast<uint32_t>(mesh.positions.size()));
      mesh.positions.push_back(*p);
      mesh.normals.push_back(normal);
    }
  }
  return mesh;
}

QImage PlaygroundSet::texture(int size, const QColor& base, float blotch, float grain, float seam) {
  // One seed for every texture: the patterns are the same from run to run.
  SplitMix64 random(7);
  const auto draw = [&random] {
    return static_cast<float>(static_cast<double>(random.next() >> 11) * 0x1.0p-53);
  };
  std::array<float, 64> lattice{};
  for (float& value : lattice) value = draw();
  const auto smooth = [](float t) { return t * t * (3 - 2 * t); };
  // Periodic value noise in −1…1 that wraps at the texture's edges.
  const auto blot = [&](int x, int y) {
    const float fx = static_cast<float>(x) / static_cast<float>(size) * 8;
    const float fy = static_cast<float>(y) / static_cast<float>(size) * 8;
    const int ix = static_cast<int>(std::floor(fx)) % 8, iy = static_cast<int>(std::floor(fy)) % 8;
    const int jx = (ix + 1) % 8, jy = (iy + 1) % 8;
    const float tx = smooth(fx - std::floor(fx)), ty = smooth(fy - std::floor(fy));
    const auto at = [&](int lx, int ly) { return lattice[static_cast<size_t>(lx + 8 * ly)]; };
    return 2 * ((1 - ty) * ((1 - tx) * at(ix, iy) + tx * at(jx, iy)) +
                ty * ((1 - tx) * at(ix, jy) + tx * at(jx, jy))) -
           1;
  };
  QImage image(size, size, QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) return image;
  const auto channel = [](int value, float v) {
    return static_cast<uchar>(std::clamp(static_cast<float>(value) + v, 0.0F, 255.0F));
  };
  for (int y = 0; y < size; ++y) {
    uchar* pixel = image.scanLine(y);
    for (int x = 0; x < size; ++x) {
      const float n = blot(x, y);
      const float g = draw();
      float v = n * blotch + (2 * g - 1) * grain;
      if (x == 0 || y == 0) v -= seam;
      *pixel++ = channel(base.red(), v);
      *pixel++ = channel(base.green(), v);
      *pixel++ = channel(base.blue(), v);
      *pixel++ = 255;
    }
  }
  return image;
}

}  // namespace yarvel::app::scene
