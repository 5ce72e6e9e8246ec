/*
 * Turns a lighting preset, with optional sun angles in degrees, into a rig of values, and stores
 * the choice as JSON. Only the preset name and the angles are saved. rig() works out the rest from
 * the preset table each time, so changing that table changes the rig of saved scenes too.
 */
#include "app/scene/scene_lighting.h"

#include <array>
#include <cmath>
#include <utility>

#include "app/common/single_pi.h"
#include "app/world/record_coding.h"

namespace yarvel::app::scene {
namespace {

using Preset = SceneLighting::Preset;
constexpr std::array<std::pair<Preset, const char*>, 7> kPresetNames{{
    {Preset::neutral, "neutral"},
    {Preset::dim, "dim"},
    {Preset::backlit, "backlit"},
    {Preset::hard_side, "hard_side"},
    {Preset::warm, "warm"},
    {Preset::cool, "cool"},
    {Preset::glare, "glare"},
}};

SceneLighting::Rig presetRig(SceneLighting::Preset preset) {
  using P = SceneLighting::Preset;
  switch (preset) {
    case P::dim:
      return {400, 120, -2.0f, {1.0f, 0.95f, 0.88f}, {1.5f, 3.0f, 2.0f}};
    case P::backlit:
      return {7200, 0, -1.8f, {1.0f, 0.96f, 0.9f}, {-1.5f, 1.4f, -2.0f}};
    case P::hard_side:
      return {5500, 50, -1.1f, {1, 1, 1}, {-3.0f, 0.9f, 0.3f}};
    case P::warm:
      return {3000, 900, -0.15f, {1.0f, 0.71f, 0.43f}, {1.5f, 3.0f, 2.0f}};
    case P::cool:
      return {3000, 900, -0.15f, {0.64f, 0.8f, 1.0f}, {1.5f, 3.0f, 2.0f}};
    case P::glare:
      return {16000, 160, 0.3f, {1, 1, 1}, {1.5f, 5.0f, 2.0f}};
    // Neutral leaves the switch and shares the final return, which also catches a value outside
    // the enum. With no default label, compilers can warn about a preset that has no case.
    case P::neutral:
      break;
  }
  return {2600, 900, 0.0f, {1.0f, 0.95f, 0.88f}, {1.5f, 3.0f, 2.0f}};
}

}  // namespace

SceneLighting::Rig SceneLighting::rig() const {
  Rig rig = presetRig(preset);
  if (!azimuth && !elevation) return rig;
  const QVector3D p = rig.sunPosition;
  // An angle that isn't overridden is taken from the preset's own position. Azimuth runs from +z
  // towards +x. For neutral, (1.5, 3, 2) gives an elevation of about 50.2 degrees, so azimuth 90
  // alone yields about (0.64, 0.77, 0). The result has length 1 whatever the preset's distance
  // was.
  const float az = azimuth ? *azimuth * kSinglePi / 180 : std::atan2(p.x(), p.z());
  const float el = elevation ? *elevation * kSinglePi / 180
                             : std::atan2(p.y(), std::sqrt(p.x() * p.x() + p.z() * p.z()));
  rig.sunPosition = {std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el)};
  return rig;
}

QString SceneLighting::text(Preset preset) {
  for (const auto& [known, name] : kPresetNames) {
    if (known == preset) return QLatin1String(name);
  }
  return {};
}

QJsonObject SceneLighting::toJson() const {
  QJsonObject json{{"preset", text(preset)}};
  world::coding::putIf(json, "azimuth", azimuth, world::coding::real32);
  world::coding::putIf(json, "elevation", elevation, world::coding::real32);
  return json;
}

SceneLighting SceneLighting::fromJson(const QJsonObject& json, const QString& where) {
  const world::coding::Reader read(json, where);
  const QString name = read.text("preset");
  for (const auto& [preset, known] : kPresetNames) {
    if (name == QLatin1String(known))
      return SceneLighting{preset, read.optReal32("azimuth"), read.optReal32("elevation")};
  }
  // An unknown name is an error rather than neutral, and the message carries the path to the
  // field.
  throw world::DecodingError((where + ".preset: unknown preset \"" + name + "\"").toStdString());
}

}  // namespace yarvel::app::scene
