/*
 * Decodes the records that describe a loaded scene and what is in it: its floor and room,
 * playground, objects, deformables, solver backend, state arrays and timing. Each record has its
 * own fromJson that reads keys through a Reader, and most only copy. SceneInfo does more, since
 * two of its fields have a shape the Reader is not asked for directly, and Deformable fills in
 * defaults.
 */
#include "app/world/scene_info.h"

#include "app/world/record_coding.h"

namespace yarvel::app::world::info {

using coding::Reader;

// Nearly all of it is optional, so a scene without a room scan or a floor decodes with those
// fields left empty.
SceneInfo SceneInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  SceneInfo scene;
  scene.usd = read.optText("usd");
  scene.has_floor = read.optBoolean("has_floor");
  scene.floor_z = read.optReal32("floor_z");
  scene.bodies = read.optIntegers("bodies");
  scene.spawn = read.optReals32("spawn");
  // An absent key leaves floor_bounds empty, while an empty array gives a list that is present but
  // holds nothing.
  if (const auto corners = read.optArray("floor_bounds")) {
    std::vector<std::vector<float>> bounds;
    // The corners are an array of arrays, but a Reader looks values up by key. Each corner is
    // therefore stored under its index: [[-2, -3], [2, 3]] becomes the keys "0" and "1", and the
    // loop below reads them back in the same order.
    QJsonObject indexed;
    for (qsizetype i = 0; i < corners->size(); ++i)
      indexed.insert(QString::number(i), corners->at(i));
    const Reader corner(indexed, where + QStringLiteral(".floor_bounds"));
    for (qsizetype i = 0; i < corners->size(); ++i)
      bounds.push_back(corner.reals32(QString::number(i)));
    scene.floor_bounds = std::move(bounds);
  }
  scene.room_scan_id = read.optText("room_scan_id");
  scene.editable_furniture = read.optRecords<EditableFurniture>("editable_furniture");
  scene.editable_walls = read.optRecords<EditableWall>("editable_walls");
  scene.wall_edits = read.optRecordMap<SceneWallEdit>("wall_edits");
  scene.shell_shapes = read.optIntegers("shell_shapes");
  if (const auto surfaces = read.optObject("shell_surfaces")) {
    const Reader surface(*surfaces, where + QStringLiteral(".shell_surfaces"));
    std::map<QString, std::vector<int64_t>> shapes;
    // The surface names are data rather than fixed keys, so the object's own keys are walked.
    // {"floor": [4], "wall": [5, 6]} gives two entries with those shape lists.
    for (const QString& name : surfaces->keys()) shapes.emplace(name, surface.integers(name));
    scene.shell_surfaces = std::move(shapes);
  }
  scene.unused_edit_ids = read.optTexts("unused_edit_ids");
  scene.source_version = read.optIntegers("source_version");
  scene.reused_loaded_room = read.optBoolean("reused_loaded_room");
  return scene;
}

// Values are matched to members by position, so a new field has to be added at the same place here
// and in the struct. Only kind and p are read as plain values.
PlaygroundPart PlaygroundPart::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return PlaygroundPart{read.text("kind"),     read.reals32("p"),        read.optReals32("size"),
                        read.optReal32("yaw"), read.optReals32("color"), read.optText("mat"),
                        read.optReal32("r"),   read.optReal32("h")};
}

PlaygroundInfo PlaygroundInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return PlaygroundInfo{read.real32("radius"), read.real32("height"), read.real32("bevel"),
                        read.optRecords<PlaygroundPart>("parts"), read.optTexts("props")};
}

Object Object::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Object{read.text("usd"),     read.integers("bodies"),
                read.real64("mass"),  read.optReals32("position"),
                read.optText("prop"), read.optText("title")};
}

ConveyorInfo ConveyorInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return ConveyorInfo{read.optUuid("id")};
}

// Unlike most records here, absent numbers and lists become 0 or empty, so readers need no
// presence check but cannot tell a missing count from a real 0.
Deformable Deformable::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  Deformable deformable;
  deformable.index = read.integer("index");
  deformable.kind = read.text("kind");
  // Falls back to the kind, which must therefore be read first: a "cloth" without a material gets
  // the material "cloth".
  deformable.material = read.optText("material").value_or(deformable.kind);
  // Assigned only when given, so the struct's own initial colour survives otherwise.
  if (auto color = read.optReals32("color")) deformable.color = std::move(*color);
  deformable.vertex_count = read.optInteger("vertex_count").value_or(0);
  deformable.particle_count = read.optInteger("particle_count").value_or(0);
  deformable.positions_addr = read.optInteger("positions_addr").value_or(0);
  deformable.indices = read.optIntegers("indices").value_or(std::vector<int64_t>{});
  deformable.radius = read.optReal32("radius").value_or(0);
  return deformable;
}

// Only the name is read as a plain value; device, statistics and step counts stay empty when the
// record does not carry them.
Backend Backend::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  Backend backend;
  backend.name = read.text("name");
  backend.device = read.optText("device");
  backend.gpu = read.optText("gpu");
  backend.requested = read.optText("requested");
  backend.fallback = read.optText("fallback");
  backend.stats_addr = read.optInteger("stats_addr");
  backend.stats_fields = read.optTexts("stats_fields");
  backend.iterations = read.optInteger("iterations");
  backend.steps_per_period = read.optInteger("steps_per_period");
  backend.constraint_rows = read.optInteger("constraint_rows");
  return backend;
}

// Six optional integers in a row, matched by position. body_qd comes last, not next to body_q, and
// a changed order would compile and silently exchange arrays.
Arrays Arrays::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Arrays{read.optInteger("body_q"),          read.optInteger("joint_q"),
                read.optInteger("joint_qd"),        read.optInteger("joint_target_q"),
                read.optInteger("joint_target_qd"), read.optInteger("body_qd")};
}

// Both times are doubles matched by position, build before capture.
Timing Timing::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Timing{read.real64("build_s"), read.real64("capture_s")};
}

}  // namespace yarvel::app::world::info
