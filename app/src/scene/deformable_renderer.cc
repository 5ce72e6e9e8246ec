#include "app/scene/deformable_renderer.h"

#include <QQuaternion>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "app/scene/split_mix64.h"

namespace yarvel::app::scene {
namespace {

constexpr float kDefaultGrainRadius = 0.0125F;
constexpr float kRefitMargin = 0.3F;

// Octahedron vertices +x, −x, +y, −y, +z, −z; every face wound with its normal pointing out.
constexpr std::array<std::array<uint32_t, 3>, 8> kOctaFaces{
    {{0, 2, 4}, {0, 5, 2}, {0, 4, 3}, {0, 3, 5}, {1, 4, 2}, {1, 2, 5}, {1, 3, 4}, {1, 5, 3}}};
const std::array<QVector3D, 6> kOctaVertices{QVector3D(1, 0, 0), QVector3D(-1, 0, 0),
                                             QVector3D(0, 1, 0), QVector3D(0, -1, 0),
                                             QVector3D(0, 0, 1), QVector3D(0, 0, -1)};

// A draw in [0, 1) from the top 24 bits.
float draw(SplitMix64& random) {
  return static_cast<float>(static_cast<double>(random.next() >> 40) / 16777216.0);
}

bool isSurface(const QString& kind) {
  return kind == QLatin1String("cloth") || kind == QLatin1String("soft");
}

QVector3D at(const float* values, int64_t point) {
  const float* p = values + 3 * point;
  return {p[0], p[1], p[2]};
}

void extend(QVector3D& lo, QVector3D& hi, const QVector3D& p) {
  for (int axis = 0; axis < 3; ++axis) {
    lo[axis] = std::fmin(lo[axis], p[axis]);
    hi[axis] = std::fmax(hi[axis], p[axis]);
  }
}

float colorComponent(const std::vector<float>& color, size_t i, float fallback) {
  return i < color.size() ? color[i] : fallback;
}

}  // namespace

DeformableRenderer::DeformableRenderer(const world::info::Deformable& entry, QObject* parent)
    : DeformableView(parent), engineIndex_(entry.index), cloth_(isSurface(entry.kind)) {
  pointCount_ = cloth_ ? entry.vertex_count : entry.particle_count;
  if (pointCount_ < 1) throw BuildError("no points");
  if (cloth_) {
    const int64_t n = pointCount_;
    const bool inRange = std::all_of(entry.indices.begin(), entry.indices.end(),
                                     [n](int64_t i) { return i >= 0 && i < n; });
    if (entry.indices.empty() || entry.indices.size() % 3 != 0 || !inRange ||
        n > std::numeric_limits<uint32_t>::max() / 2) {
      throw BuildError("bad cloth indices");
    }
    triangles_.assign(entry.indices.begin(), entry.indices.end());
    vertexCount_ = 2 * n;
    indexCount_ = 2 * static_cast<int64_t>(triangles_.size());
    pos_.assign(static_cast<size_t>(n), QVector3D());
    nrm_.assign(static_cast<size_t>(n), QVector3D());
    buffer0_.assign(static_cast<size_t>(6 * vertexCount_), 0.0F);
    indices_.resize(static_cast<size_t>(indexCount_));
    writeClothIndices();
  } else {
    vertexCount_ = 6 * pointCount_;
    indexCount_ = 24 * pointCount_;
    buffer0_.assign(static_cast<size_t>(3 * vertexCount_), 0.0F);
    buffer1_.assign(static_cast<size_t>(5 * vertexCount_), 0.0F);
    indices_.resize(static_cast<size_t>(indexCount_));
    writeGrains(entry.radius > 0 ? entry.radius : kDefaultGrainRadius);
    blend_.assign(static_cast<size_t>(3 * pointCount_), 0.0F);
  }
  auto mesh = std::make_shared<MeshData>();
  mesh->name = "deformable";
  entity_ = new SceneEntity(QStringLiteral("deformable-") + QString::number(engineIndex_),
                            std::move(mesh), QQuaternion(), material(entry, cloth_), this);
}

DeformableRenderer* DeformableRenderer::of(const SceneEntity* entity) {
  return entity ? qobject_cast<DeformableRenderer*>(entity->parent()) : nullptr;
}

void DeformableRenderer::writeClothIndices() {
  const auto n = static_cast<uint32_t>(pointCount_);
  std::copy(triangles_.begin(), triangles_.end(), indices_.begin());
  auto back = indices_.begin() + static_cast<std::ptrdiff_t>(triangles_.size());
  for (size_t t = 0; t < triangles_.size(); t += 3) {
    *back++ = n + triangles_[t];
    *back++ = n + triangles_[t + 2];
    *back++ = n + triangles_[t + 1];
  }
}

void DeformableRenderer::writeGrains(float radius) {
  const float pi = std::numbers::pi_v<float>;
  // The same grain count always yields the same grains.
  SplitMix64 random(static_cast<uint64_t>(pointCount_) + 5313290ULL);
  offsets_.resize(static_cast<size_t>(18 * pointCount_));
  for (int64_t g = 0; g < pointCount_; ++g) {
    const float u1 = draw(random), u2 = draw(random), u3 = draw(random);
    const float u4 = draw(random), u5 = draw(random), u6 = draw(random);
    const float size = radius * (0.5F * u1 + 0.75F);
    const float theta = 2 * pi * u2;
    const QVector3D axis = QVector3D(u3 - 0.5F, u4 - 0.5F, u5 - 0.5F + 0.001F).normalized();
    const int shade = static_cast<int>(std::floor(16 * u6)) % 16;
    const float u = (static_cast<float>(shade) + 0.5F) / 16;
    const float s = std::sin(theta / 2);
    const QQuaternion q(std::cos(theta / 2), axis.x() * s, axis.y() * s, axis.z() * s);
    for (int k = 0; k < 6; ++k) {
      const QVector3D offset = q.rotatedVector(kOctaVertices[static_cast<size_t>(k)]) * size;
      const auto v = static_cast<size_t>(6 * g + k);
      for (int axis = 0; axis < 3; ++axis)
        offsets_[3 * v + static_cast<size_t>(axis)] = offset[axis];
      const QVector3D normal = offset.normalized();
      float* attributes = buffer1_.data() + 5 * v;
      attributes[0] = normal.x(), attributes[1] = normal.y(), attributes[2] = normal.z();
      attributes[3] = u, attributes[4] = 0.5F;
    }
    for (size_t f = 0; f < kOctaFaces.size(); ++f) {
      for (size_t c = 0; c < 3; ++c) {
        indices_[static_cast<size_t>(24 * g) + 3 * f + c] =
            static_cast<uint32_t>(6 * g) + kOctaFaces[f][c];
      }
    }
  }
}

void DeformableRenderer::update(const float* prev, const float* newest, float f) {
  const float inf = std::numeric_limits<float>::infinity();
  QVector3D lo(inf, inf, inf);
  QVector3D hi(-inf, -inf, -inf);
  if (cloth_) {
    updateSurface(prev, newest, f, lo, hi);
  } else {
    updateGrains(prev, newest, f, lo, hi);
  }
  emit verticesChanged();
  fitBounds(lo, hi);
}

void DeformableRenderer::updateSurface(const float* prev, const float* newest, float f,
                                       QVector3D& lo, QVector3D& hi) {
  const size_t n = pos_.size();
  for (size_t i = 0; i < n; ++i) {
    const QVector3D to = at(newest, static_cast<int64_t>(i));
    pos_[i] =
        f >= 1 ? to
               : at(prev, static_cast<int64_t>(i)) + (to - at(prev, static_cast<int64_t>(i))) * f;
    nrm_[i] = QVector3D();
    extend(lo, hi, pos_[i]);
  }
  for (size_t t = 0; t < triangles_.size(); t += 3) {
    const uint32_t a = triangles_[t], b = triangles_[t + 1], c = triangles_[t + 2];
    // Not normalised, so larger faces weigh more.
    const QVector3D normal = QVector3D::crossProduct(pos_[b] - pos_[a], pos_[c] - pos_[a]);
    nrm_[a] += normal;
    nrm_[b] += normal;
    nrm_[c] += normal;
  }
  for (size_t i = 0; i < n; ++i) {
    const float length = nrm_[i].length();
    const QVector3D normal = length <= 1e-12F ? QVector3D(0, 0, 1) : nrm_[i] / length;
    float* front = buffer0_.data() + 6 * i;
    float* back = buffer0_.data() + 6 * (n + i);
    for (int axis = 0; axis < 3; ++axis) {
      front[axis] = back[axis] = pos_[i][axis];
      front[3 + axis] = normal[axis];
      back[3 + axis] = -normal[axis];
    }
  }
}

void DeformableRenderer::updateGrains(const float* prev, const float* newest, float f,
                                      QVector3D& lo, QVector3D& hi) {
  if (offsets_.empty() || blend_.empty()) return;
  const float* centres = newest;
  if (f < 1) {
    for (size_t i = 0; i < blend_.size(); ++i) blend_[i] = prev[i] + f * (newest[i] - prev[i]);
    centres = blend_.data();
  }
  for (int64_t g = 0; g < pointCount_; ++g) {
    const float* centre = centres + 3 * g;
    for (int64_t v = 6 * g; v < 6 * g + 6; ++v) {
      for (int axis = 0; axis < 3; ++axis) {
        buffer0_[static_cast<size_t>(3 * v + axis)] =
            centre[axis] + offsets_[static_cast<size_t>(3 * v + axis)];
      }
    }
    extend(lo, hi, at(centres, g));
  }
}

void DeformableRenderer::fitBounds(const QVector3D& lo, const QVector3D& hi) {
  if (!std::isfinite(hi.x()) || !std::isfinite(lo.x()) || hi.x() < lo.x()) return;
  lastBounds_ = std::pair{lo, hi};
  bool inside = true;
  for (int axis = 0; axis < 3; ++axis) {
    inside = inside && lo[axis] >= partBounds_.min[axis] && hi[axis] <= partBounds_.max[axis];
  }
  if (inside) return;
  const QVector3D margin(kRefitMargin, kRefitMargin, kRefitMargin);
  partBounds_ = {lo - margin, hi + margin};
  emit partsChanged();
}

EntityMaterial DeformableRenderer::material(const world::info::Deformable& entry, bool cloth) {
  const float r = colorComponent(entry.color, 0, 0.8F);
  const float g = colorComponent(entry.color, 1, 0.78F);
  const float b = colorComponent(entry.color, 2, 0.74F);
  EntityMaterial made;
  made.metalness = 0;
  const QColor tint = QColor::fromRgbF(r, g, b, 1);
  if (cloth) {
    made.baseColor = tint;
    made.roughness = entry.material == QLatin1String("silk")     ? 0.45F
                     : entry.material == QLatin1String("rubber") ? 0.6F
                                                                 : 0.82F;
    return made;
  }
  made.roughness = entry.material == QLatin1String("mud")    ? 0.55F
                   : entry.material == QLatin1String("snow") ? 0.75F
                                                             : 0.95F;
  made.texture = shadeStrip(QVector3D(r, g, b));
  made.baseColor = made.texture.isNull() ? tint : QColor(Qt::white);
  return made;
}

QImage DeformableRenderer::shadeStrip(const QVector3D& rgb) {
  static constexpr std::array<int, 16> kLevels{7, 2,  12, 0,  9, 14, 4, 11,
                                               1, 15, 6,  10, 3, 13, 5, 8};
  QImage strip(16, 1, QImage::Format_RGBA8888_Premultiplied);
  if (strip.isNull()) return strip;
  uchar* texel = strip.scanLine(0);
  const auto byte = [](float value) {
    return static_cast<uchar>(std::floor(255 * std::clamp(value, 0.0F, 1.0F)));
  };
  for (size_t t = 0; t < kLevels.size(); ++t) {
    const float v = static_cast<float>(kLevels[t]) / 15;
    const float c = 0.82F + 0.3F * v;
    const float d = 1 - v;
    *texel++ = byte(rgb.x() * c + 0.02F * d);
    *texel++ = byte(rgb.y() * c + 0.01F * d);
    *texel++ = byte(rgb.z() * c - 0.01F * d);
    *texel++ = 255;
  }
  return strip;
}

}  // namespace yarvel::app::scene
