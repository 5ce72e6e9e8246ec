/*
 * Saves a whole scene state as one JSON object and rebuilds it. Records are encoded by their own
 * methods, while the helpers here handle maps with text or UUID keys and the reference for the
 * time the snapshot was taken. Reading fills a local snapshot field by field, so a DecodingError
 * on the way leaves the caller with no half-read result. Keys are repeated by hand in both
 * directions and must stay equal.
 */
#include "app/scene/scene_snapshot.h"

#include <QTimeZone>
#include <cmath>

#include "app/common/uuid_text.h"

namespace yarvel::app::scene {
namespace {

namespace coding = world::coding;

// Times are stored as seconds from this instant. Moving it would shift each saved time; fixing it
// to UTC keeps the numbers independent of the device's time zone.
const QDateTime& referenceDate() {
  static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
  return date;
}

// The encoder is passed in because the value types name their JSON method differently: furniture
// edits use arguments(), the others toJson().
template <typename Value, typename Encode>
QJsonObject textMap(const std::map<QString, Value>& values, Encode encode) {
  QJsonObject json;
  for (const auto& [key, value] : values) json.insert(key, encode(value));
  return json;
}

QJsonObject poseMap(const std::map<QUuid, std::vector<float>>& poses) {
  QJsonObject json;
  for (const auto& [id, pose] : poses) json.insert(common::uuidText(id), coding::reals32(pose));
  return json;
}

std::map<QUuid, std::vector<float>> readPoseMap(const coding::Reader& read, const QString& key,
                                                const QString& where) {
  const QJsonObject json = read.object(key);
  const coding::Reader values(json, where + "." + key);
  std::map<QUuid, std::vector<float>> poses;
  for (const QString& text : json.keys()) {
    const QUuid id = QUuid::fromString(text);
    // QUuid::fromString() returns a null id for malformed text, so this check stops such keys; the
    // all-zero UUID is refused along with them.
    if (id.isNull())
      throw world::DecodingError((where + "." + key + ": not a UUID \"" + text + "\"").toStdString());
    // The pose is looked up by the original key text, since uuidText(id) might spell the same id
    // differently. If two spellings give one id, emplace() keeps the first.
    poses.emplace(id, values.reals32(text));
  }
  return poses;
}

}  // namespace

QJsonObject SceneSnapshot::toJson() const {
  QJsonObject json{
      {"assetStates", textMap(assetStates, [](const auto& s) { return s.toJson(); })},
      {"robots", coding::records(robots)},
      {"objects", coding::records(objects)},
      {"fixtures", coding::records(fixtures)},
      {"deformables", coding::records(deformables)},
      {"conveyors", coding::records(conveyors)},
      {"playgroundProps", coding::records(playgroundProps)},
      {"emptyFloor", emptyFloor},
      {"droidTable", droidTable},
      {"selected", selected},
      {"robotPoses", poseMap(robotPoses)},
      {"objectPositions", poseMap(objectPositions)},
      {"furnitureEdits", textMap(furnitureEdits, [](const auto& e) { return e.arguments(); })},
      {"wallEdits", textMap(wallEdits, [](const auto& e) { return e.toJson(); })},
      {"playing", playing},
      {"timeScale", coding::real64(timeScale)},
      {"taken", coding::real64(static_cast<double>(referenceDate().msecsTo(taken)) / 1000.0)}};
  coding::putIf(json, "sceneItemID", sceneItemID);
  coding::putIf(json, "projectSceneDefinition", projectSceneDefinition);
  coding::putIf(json, "manipulationCheckpoint", manipulationCheckpoint);
  coding::putIf(json, "furnitureScanID", furnitureScanID);
  coding::putIf(json, "gravity", gravity, [](const std::array<float, 3>& g) {
    return coding::reals32({g[0], g[1], g[2]});
  });
  coding::putIf(json, "lighting", lighting, [](const SceneLighting& l) { return l.toJson(); });
  return json;
}

SceneSnapshot SceneSnapshot::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader read(json, where);
  SceneSnapshot snapshot;
  snapshot.assetStates = read.recordMap<world::EngineSpec::AssetState>("assetStates");
  snapshot.robots = read.records<SceneRobot>("robots");
  snapshot.objects = read.records<EngineObject>("objects");
  snapshot.fixtures = read.records<EngineFixture>("fixtures");
  snapshot.deformables = read.records<SceneDeformable>("deformables");
  snapshot.conveyors = read.records<world::EngineSpec::Conveyor>("conveyors");
  snapshot.playgroundProps = read.records<PlaygroundProp>("playgroundProps");
  snapshot.sceneItemID = read.optText("sceneItemID");
  snapshot.projectSceneDefinition = read.optText("projectSceneDefinition");
  snapshot.emptyFloor = read.boolean("emptyFloor");
  snapshot.droidTable = read.boolean("droidTable");
  snapshot.manipulationCheckpoint = read.optText("manipulationCheckpoint");
  snapshot.selected = static_cast<int>(read.integer("selected"));
  snapshot.robotPoses = readPoseMap(read, "robotPoses", where);
  snapshot.objectPositions = readPoseMap(read, "objectPositions", where);
  snapshot.furnitureScanID = read.optText("furnitureScanID");
  snapshot.furnitureEdits = read.recordMap<world::SceneFurnitureEdit>("furnitureEdits");
  snapshot.wallEdits = read.recordMap<world::SceneWallEdit>("wallEdits");
  snapshot.playing = read.boolean("playing");
  snapshot.timeScale = read.real64("timeScale");
  if (const auto g = read.optReals32("gravity")) {
    // The size is checked before indexing: a list of two or four numbers is an error, while an
    // absent key leaves gravity unset.
    if (g->size() != 3)
      throw world::DecodingError((where + ".gravity: expected three numbers").toStdString());
    snapshot.gravity = std::array<float, 3>{(*g)[0], (*g)[1], (*g)[2]};
  }
  snapshot.lighting = read.optRecord<SceneLighting>("lighting");
  // Inverse of toJson(): 1500 ms after the reference is stored as 1.5 and read back as 1500.
  // Rounding matters because a decimal fraction times 1000 can land just below the whole
  // millisecond, which a plain cast would cut off. A time before the reference is simply negative.
  snapshot.taken =
      referenceDate().addMSecs(static_cast<qint64>(std::llround(read.real64("taken") * 1000.0)));
  return snapshot;
}

}  // namespace yarvel::app::scene
