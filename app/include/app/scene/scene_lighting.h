#pragma once
// The scene's lighting choice and the concrete rig the 3D view applies from it.

#include <QJsonObject>
#include <QString>
#include <QVector3D>
#include <optional>

namespace yarvel::app::scene {

struct SceneLighting {
  enum class Preset { neutral, dim, backlit, hard_side, warm, cool, glare };

  struct Rig {
    float sunIntensity;  // lux
    float fillIntensity;
    float environmentExponent;
    QVector3D colour;
    QVector3D sunPosition;  // view frame, Y up; the sun shines from here towards the origin
  };

  Preset preset = Preset::neutral;
  std::optional<float> azimuth;    // degrees
  std::optional<float> elevation;  // degrees

  Rig rig() const;
  // {"preset": raw value, "azimuth", "elevation"}; an unknown preset fails to read.
  QJsonObject toJson() const;
  static SceneLighting fromJson(const QJsonObject& json, const QString& where = "lighting");
  static QString text(Preset preset);
  bool operator==(const SceneLighting&) const = default;
};

}  // namespace yarvel::app::scene
