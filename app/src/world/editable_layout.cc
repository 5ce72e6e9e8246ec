#include "app/world/editable_layout.h"

#include <map>

#include "app/world/record_coding.h"

namespace yarvel::app::world {

using coding::Reader;

QJsonObject SceneWallEdit::arguments() const {
  QJsonObject json{{"dx", coding::real64(dx)},
                   {"dy", coding::real64(dy)},
                   {"length_delta", coding::real64(length_delta)},
                   {"height_delta", coding::real64(height_delta)}};
  if (mode) json.insert("mode", *mode);
  if (removed.value_or(false)) json.insert("removed", true);
  return json;
}

QJsonObject SceneWallEdit::toJson() const {
  QJsonObject json = arguments();
  if (removed) json.insert("removed", *removed);
  return json;
}

SceneWallEdit SceneWallEdit::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return SceneWallEdit{read.real64("dx"),           read.real64("dy"),
                       read.real64("length_delta"), read.real64("height_delta"),
                       read.optText("mode"),        read.optBoolean("removed")};
}

QJsonObject SceneFurnitureEdit::arguments() const {
  return QJsonObject{{"dx", coding::real64(dx)},
                     {"dy", coding::real64(dy)},
                     {"dz", coding::real64(dz)},
                     {"yaw_deg", coding::real64(yaw_deg)},
                     {"scale", coding::real64(scale)}};
}

SceneFurnitureEdit SceneFurnitureEdit::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return SceneFurnitureEdit{read.real64("dx"), read.real64("dy"), read.real64("dz"),
                            read.real64("yaw_deg"), read.optReal64("scale").value_or(1.0)};
}

namespace info {

EditableFurniture::Bounds EditableFurniture::Bounds::fromJson(const QJsonObject& json,
                                                              const QString& where) {
  const Reader read(json, where);
  return Bounds{read.reals32("min"), read.reals32("max")};
}

QString EditableFurniture::placementStatus() const {
  static const std::map<QString, QString> texts{
      {"searching", "Finding an asset"},
      {"downloading", "Downloading"},
      {"preparing", "Preparing"},
      {"assembling", "Preparing"},
      {"failed", "Asset unavailable"},
      {"unavailable", "Asset unavailable"},
      {"no_match", "No matching asset"},
      {"excluded", "Not added"},
      {"needs_adjustment", "Adjust placement"},
      {"conflict", "Adjust placement"},
      {"quarantined", "Adjust placement"},
      {"waiting", "Waiting for asset"},
      {"pending", "Waiting for asset"},
      {"not_requested", "Asset not requested"},
  };
  if (status) {
    if (const auto known = texts.find(*status); known != texts.end()) return known->second;
  }
  if (asset_loaded == false) return QStringLiteral("Waiting for asset");
  if (!asset_loaded && shapes.empty()) return QStringLiteral("Waiting for asset");
  if (physics_ready == false) return QStringLiteral("Adjust placement");
  return QStringLiteral("Ready");
}

EditableFurniture EditableFurniture::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  EditableFurniture item;
  item.id = read.text("id");
  item.title = read.text("title");
  item.prim = read.text("prim");
  item.scope = read.optText("scope");
  item.index = read.optInteger("index");
  item.shapes = read.integers("shapes");
  item.bodies = read.integers("bodies");
  item.position = read.reals32("position");
  item.yaw_deg = read.real32("yaw_deg");
  item.original_position = read.reals32("original_position");
  item.original_yaw_deg = read.real32("original_yaw_deg");
  item.bounds = read.record<Bounds>("bounds");
  item.edit = read.optRecord<SceneFurnitureEdit>("edit");
  item.measured_position = read.optReals32("measured_position");
  item.measured_yaw_deg = read.optReal32("measured_yaw_deg");
  item.status = read.optText("status");
  item.physics_ready = read.optBoolean("physics_ready");
  item.asset_loaded = read.optBoolean("asset_loaded");
  item.status_detail = read.optText("status_detail");
  item.can_scale = read.optBoolean("can_scale");
  item.scale_pivot = read.optReals32("scale_pivot");
  item.size = read.optReals32("size");
  return item;
}

EditableWall EditableWall::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  EditableWall wall;
  wall.id = read.text("id");
  wall.title = read.text("title");
  wall.start = read.reals32("start");
  wall.end = read.reals32("end");
  wall.original_start = read.reals32("original_start");
  wall.original_end = read.reals32("original_end");
  wall.height = read.real32("height");
  wall.original_height = read.real32("original_height");
  wall.thickness = read.real32("thickness");
  wall.edit = read.optRecord<SceneWallEdit>("edit");
  wall.shapes = read.integers("shapes");
  wall.prims = read.optTexts("prims");
  return wall;
}

}  // namespace info
}  // namespace yarvel::app::world
