#pragma once
// Live state of a scene that the screen shows: its status line and which robots have fallen.

#include <QObject>
#include <QString>
#include <vector>

namespace yarvel::app::scene {

class SceneLive : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
  Q_PROPERTY(bool fallen READ fallen NOTIFY fallenChanged)
 public:
  using QObject::QObject;
  QString statusText() const { return statusText_; }
  void setStatusText(const QString& text);
  bool fallen() const { return fallen_; }
  void setFallen(bool fallen);
  // The engine robots that lie fallen, in robot order.
  const std::vector<int>& fallenRobots() const { return fallenRobots_; }
  void setFallenRobots(std::vector<int> robots);

 signals:
  void statusTextChanged();
  void fallenChanged();

 private:
  QString statusText_ = QStringLiteral("Loading robot…");
  bool fallen_ = false;
  std::vector<int> fallenRobots_;
};

}  // namespace yarvel::app::scene
