#include "app/world/remote_policy_drive.h"

#include <QBuffer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>

namespace yarvel::app::world {
namespace {

// A view that renders no frame this long (a hidden window) gives no camera image.
constexpr int kCameraWaitSeconds = 2;
// Per second: the speed a velocity servo is given per radian (or metre) from its target.
constexpr double kVelocityServoGain = 5.0;

template <class T>
T onOwner(const QPointer<QObject>& owner, const std::function<T()>& read) {
  if (!owner) return T{};
  if (QThread::currentThread() == owner->thread()) return read();
  T result{};
  QMetaObject::invokeMethod(
      owner.data(), [&] { result = read(); }, Qt::BlockingQueuedConnection);
  return result;
}

// The robot's joints: every hinge and slide joint, in model order.
std::vector<int> robotJoints(const mjModel* m) {
  std::vector<int> joints;
  for (int j = 0; j < m->njnt; ++j) {
    if (m->jnt_type[j] == mjJNT_HINGE || m->jnt_type[j] == mjJNT_SLIDE) joints.push_back(j);
  }
  return joints;
}

}  // namespace

std::optional<QByteArray> cameraJPEG(const QImage& image, int w, int h) {
  if (image.isNull() || w <= 0 || h <= 0) return std::nullopt;
  QImage scaled = image.scaled(w, h, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  scaled = scaled.copy((scaled.width() - w) / 2, (scaled.height() - h) / 2, w, h);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!scaled.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPG", 70)) return std::nullopt;
  return jpeg;
}

remote_policy::RemotePolicyHooks mujocoRemotePolicyHooks(QObject* owner,
                                                         std::function<MuJoCoWorld*()> world,
                                                         std::string robotName,
                                                         CameraView cameraView) {
  namespace rp = remote_policy;
  QPointer<QObject> guard(owner);
  rp::RemotePolicyHooks hooks;
  hooks.jointNames = [guard, world] {
    return onOwner<std::vector<std::string>>(guard, [&] {
      std::vector<std::string> names;
      if (MuJoCoWorld* w = world()) {
        for (int j : robotJoints(w->model())) {
          const char* name = mj_id2name(w->model(), mjOBJ_JOINT, j);
          names.push_back(name ? name : "joint" + std::to_string(j));
        }
      }
      return names;
    });
  };
  hooks.qIndex = [guard, world] {
    return onOwner<std::vector<int>>(guard, [&] {
      std::vector<int> indices;
      if (MuJoCoWorld* w = world()) {
        for (int j : robotJoints(w->model())) indices.push_back(w->model()->jnt_qposadr[j]);
      }
      return indices;
    });
  };
  hooks.currentQ = [guard, world] {
    return onOwner<std::vector<float>>(guard, [&] {
      std::vector<float> q;
      if (MuJoCoWorld* w = world()) q.assign(w->data()->qpos, w->data()->qpos + w->model()->nq);
      return q;
    });
  };
  hooks.proprio = [guard, world] {
    return onOwner<std::optional<rp::RemotePolicyMessage::Proprio>>(guard, [&] {
      std::optional<rp::RemotePolicyMessage::Proprio> out;
      if (MuJoCoWorld* w = world()) {
        rp::RemotePolicyMessage::Proprio p;
        for (int j : robotJoints(w->model())) {
          p.q.push_back(static_cast<float>(w->data()->qpos[w->model()->jnt_qposadr[j]]));
          p.qd.push_back(static_cast<float>(w->data()->qvel[w->model()->jnt_dofadr[j]]));
        }
        out = p;
      }
      return out;
    });
  };
  hooks.simTime = [guard, world] {
    return onOwner<double>(guard, [&] { return world() ? world()->data()->time : 0.0; });
  };
  hooks.jointLimits = [guard, world] {
    return onOwner<std::vector<std::optional<std::pair<float, float>>>>(guard, [&] {
      std::vector<std::optional<std::pair<float, float>>> limits;
      if (MuJoCoWorld* w = world()) {
        const mjModel* m = w->model();
        for (int j : robotJoints(m)) {
          const bool limited = m->jnt_limited[j] && m->jnt_range[2 * j] < m->jnt_range[2 * j + 1];
          limits.push_back(limited ? std::optional(std::make_pair(
                                         static_cast<float>(m->jnt_range[2 * j]),
                                         static_cast<float>(m->jnt_range[2 * j + 1])))
                                   : std::nullopt);
        }
      }
      return limits;
    });
  };
  if (cameraView) {
    hooks.cameraJPEG = [guard, cameraView](int w, int h) -> std::optional<QByteArray> {
      if (!guard || QThread::currentThread() == guard->thread()) return std::nullopt;
      // The render finishes on the owner's thread after a frame; the session's thread waits.
      auto picture = std::make_shared<std::promise<QImage>>();
      std::future<QImage> ready = picture->get_future();
      QMetaObject::invokeMethod(
          guard.data(),
          [cameraView, picture] {
            auto once = std::make_shared<std::once_flag>();
            cameraView([picture, once](QImage image) {
              std::call_once(*once, [&] { picture->set_value(std::move(image)); });
            });
          },
          Qt::QueuedConnection);
      if (ready.wait_for(std::chrono::seconds(kCameraWaitSeconds)) != std::future_status::ready) {
        return std::nullopt;
      }
      try {
        return cameraJPEG(ready.get(), w, h);
      } catch (const std::future_error&) {
        return std::nullopt;  // the view went away before it rendered
      }
    };
  }
  hooks.robot = [guard, world, robotName, names = hooks.jointNames] {
    const auto jointNames = names();
    const double timestep =
        onOwner<double>(guard, [&] { return world() ? world()->model()->opt.timestep : 0.0; });
    if (jointNames.empty()) return std::optional<rp::RemotePolicyMessage::Robot>();
    return std::optional(rp::RemotePolicyMessage::Robot{
        robotName, jointNames, static_cast<int>(jointNames.size()),
        timestep > 0 ? std::round(1.0 / timestep) : 50.0});
  };
  return hooks;
}

void applyRemoteDrive(MuJoCoWorld& world, remote_policy::RemoteDrive& drive) {
  const mjModel* m = world.model();
  const auto targets = drive.jointTargets(world.data()->time);
  if (!targets) return;
  if (world.holdTargets.size() < static_cast<std::size_t>(m->nu)) {
    world.holdTargets.resize(static_cast<std::size_t>(m->nu), 0.0);
  }
  for (std::size_t k = 0; k < targets->indices.size(); ++k) {
    for (int a = 0; a < m->nu; ++a) {
      if (m->actuator_trntype[a] != mjTRN_JOINT) continue;
      const int joint = m->actuator_trnid[2 * a];
      if (m->jnt_qposadr[joint] != targets->indices[k]) continue;
      // A velocity servo takes a speed: it is steered toward the joint target, not given the
      // target as a speed (which would spin the joint for good).
      const mjtNum* bias = m->actuator_biasprm + a * mjNBIAS;
      const bool velocityServo = m->actuator_biastype[a] == mjBIAS_AFFINE && bias[1] == 0 && bias[2] != 0;
      const double target = targets->values[k];
      world.holdTargets[a] =
          velocityServo ? kVelocityServoGain * (target - world.data()->qpos[targets->indices[k]]) : target;
    }
  }
}

}  // namespace yarvel::app::world
