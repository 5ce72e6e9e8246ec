#pragma once
// Live state of a scene that the screen shows: its status line.

#include <QObject>
#include <QString>

namespace yarvel::app::scene {

class SceneLive : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
 public:
  using QObject::QObject;
  QString statusText() const { return statusText_; }
  void setStatusText(const QString& text);

 signals:
  void statusTextChanged();

 private:
  QString statusText_;
};

}  // namespace yarvel::app::scene
