#pragma once
// The play screen's keyboard driving: the pressed keys make the driving command of the scene's
// robot (sent on every change, zero once no driving key is held), and the reset key or button
// resets the scene. Main thread only.
//
// Keys: W/S or Up/Down forward and back, A/D sideways, Q/E or Left/Right turn, R reset.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVector3D>

#include "app/scene/robot_scene.h"

namespace yarvel::app::view {

class DrivingModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(yarvel::app::scene::RobotScene* scene READ scene WRITE setScene NOTIFY sceneChanged)
  // Forward speed (m/s), sideways speed (m/s, positive to the left), turn rate (rad/s).
  Q_PROPERTY(QVector3D command READ command NOTIFY commandChanged)
  // The scene's robot walks by a policy that follows the command.
  Q_PROPERTY(bool canDrive READ canDrive NOTIFY sceneChanged)
  Q_PROPERTY(bool canReset READ canReset NOTIFY sceneChanged)
  Q_PROPERTY(QString hint READ hint CONSTANT)

 public:
  static constexpr float kForwardSpeed = 1.0f;
  static constexpr float kSidewaysSpeed = 0.5f;
  static constexpr float kTurnRate = 1.0f;

  explicit DrivingModel(QObject* parent = nullptr);

  scene::RobotScene* scene() const { return scene_; }
  void setScene(scene::RobotScene* scene);
  QVector3D command() const;
  bool canDrive() const { return scene_ && scene_->policy(); }
  bool canReset() const { return scene_ && scene_->world(); }
  QString hint() const;

  // Whether the key is one of the driving keys; auto-repeats change nothing.
  Q_INVOKABLE bool keyPressed(int key, bool autoRepeat = false);
  Q_INVOKABLE bool keyReleased(int key, bool autoRepeat = false);
  // Focus left the play screen: no key is held any more.
  Q_INVOKABLE void releaseAll();
  Q_INVOKABLE void reset();

 signals:
  void sceneChanged();
  void commandChanged();

 private:
  void sendCommand();

  QPointer<scene::RobotScene> scene_;
  QSet<int> held_;
};

}  // namespace yarvel::app::view
