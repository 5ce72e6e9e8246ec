#include "app/scene/contact_dot_pool.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/scene/mesh_utils.h"

namespace yarvel::app::scene {
namespace {

// A bar as long as the robot's weight is this long; no bar is longer than the cap.
constexpr float kMetresPerWeight = 0.15F;
constexpr float kLongestBar = 0.2F;

EntityMaterial markerMaterial() {
  EntityMaterial material;
  material.baseColor = QColor::fromRgbF(1.0F, 121.0F / 255.0F, 0.0F, 1.0F);
  material.unlit = true;
  return material;
}

SceneEntity* marker(const char* name, const std::shared_ptr<const MeshData>& mesh, QObject* owner) {
  auto* entity =
      new SceneEntity(QString::fromLatin1(name), mesh, QQuaternion(), markerMaterial(), owner);
  entity->setCastsShadow(false);
  entity->setEnabled(false);
  return entity;
}

}  // namespace

ContactDotPool::ContactDotPool(QObject* owner) {
  const auto sphere = std::make_shared<const MeshData>(sphereMesh(0.008F));
  const auto box = std::make_shared<const MeshData>(boxMesh(QVector3D(0.003F, 1.0F, 0.003F)));
  for (int i = 0; i < kSlots; ++i) {
    dots_.push_back(marker("yarvel_contact_dot", sphere, owner));
    bars_.push_back(marker("yarvel_contact_bar", box, owner));
  }
}

void ContactDotPool::update(const std::vector<TelemetryContact>& contacts, float mass) {
  const int count = std::min(static_cast<int>(contacts.size()), kSlots);
  for (int i = 0; i < count; ++i) {
    const TelemetryContact& c = contacts[static_cast<size_t>(i)];
    const QVector3D p(c.position[0], c.position[1], c.position[2]);
    dots_[i]->setPose(p, QQuaternion());
    dots_[i]->setEnabled(true);
    float length = 0;
    if (mass > 0 && c.force > 0 && std::isfinite(c.force)) {
      length = std::min(c.force / (mass * 9.81F) * kMetresPerWeight, kLongestBar);
    }
    const QVector3D n(c.normal[0], c.normal[1], c.normal[2]);
    if (length > 0 && n.length() > 1e-6F) {
      const QVector3D d = n / n.length();
      // The box's long axis is its y axis: turned onto the normal, it runs out from the point.
      bars_[i]->setPose(p + d * length / 2, QQuaternion::rotationTo(QVector3D(0, 1, 0), d));
      bars_[i]->setMeshOffset(QVector3D(), QVector3D(1, length, 1));
      bars_[i]->setEnabled(true);
    } else {
      bars_[i]->setEnabled(false);
    }
  }
  for (int i = count; i < shown_; ++i) {
    dots_[i]->setEnabled(false);
    bars_[i]->setEnabled(false);
  }
  shown_ = count;
}

}  // namespace yarvel::app::scene
