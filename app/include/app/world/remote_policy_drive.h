#pragma once
// A remote policy client's view of the robot in the direct MuJoCo world: the hooks it reads the
// robot through, and the pre-step that turns its drive into the actuators' hold targets.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <optional>
#include <functional>
#include <string>

#include "app/remote_policy/remote_drive.h"
#include "app/world/mujoco_world.h"

namespace yarvel::app::world {

// `world` gives the scene's current world (null while there is none). The world lives on
// `owner`'s thread without a lock, so a hook called from a session's worker thread runs there.
// `cameraView`, called on `owner`'s thread, renders the scene's view and hands the picture (null
// when there is none) to its callback later; it becomes the camera image at the size the server
// asks.
using CameraView = std::function<void(std::function<void(QImage)>)>;
remote_policy::RemotePolicyHooks mujocoRemotePolicyHooks(QObject* owner,
                                                         std::function<MuJoCoWorld*()> world,
                                                         std::string robotName,
                                                         CameraView cameraView = {});

// `image` cut to the aspect of w×h around its centre, scaled to w×h and written as a JPEG of
// quality 0.7; absent for an empty image or a size that is not positive.
std::optional<QByteArray> cameraJPEG(const QImage& image, int w, int h);

// Writes the drive's joint targets at the world's time into the hold targets of the actuators
// on those joints; run before every physics step.
void applyRemoteDrive(MuJoCoWorld& world, remote_policy::RemoteDrive& drive);

}  // namespace yarvel::app::world
