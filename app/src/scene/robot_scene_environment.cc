// The scene controller's reading of an asset's articulation through the engine, and the
// turning of restored robots that are articulated props back into placed objects.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <set>

#include "app/engine_host/engine_thread.h"
#include "app/logging.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

// The file's modification time and size: a changed asset is read again.
QString stamp(const QString& path) {
  const QFileInfo file(path);
  return QString::number(file.lastModified().toMSecsSinceEpoch()) + ':' +
         QString::number(file.size());
}

}  // namespace

// One map serves the whole process, so every scene controller shares it. Each entry pairs the file
// stamp the asset had when read with the engine's reply, and an entry whose stamp no longer
// matches is overwritten by the next good read.
std::map<QString, std::pair<QString, QJsonObject>>& RobotScene::articulationCache() {
  static std::map<QString, std::pair<QString, QJsonObject>> cache;
  return cache;
}

QJsonObject RobotScene::articulationInfo(const QString& path,
                                         const std::optional<QString>& title) const {
  const QString fileStamp = stamp(path);
  auto& cache = articulationCache();
  if (const auto found = cache.find(path); found != cache.end() && found->second.first == fileStamp)
    return found->second.second;
  const QJsonObject unreadable{
      {"error", "The model's joint information couldn't be read. Try adding it again."}};
  const auto access = engineAccess();
  if (!access) return unreadable;
  QJsonObject argument{{"path", path}};
  if (title) argument.insert("title", *title);
  const auto calls = access->calls;
  const std::string text = jsonArg(argument).toStdString();
  try {
    // The call runs on the engine thread while the caller waits for its reply, so a cache miss
    // costs a round trip. An exception on the way, like a reply that isn't a JSON object, gives
    // the error object and leaves the cache untouched.
    const std::string reply =
        access->thread->sync([calls, text] { return calls->callJson("articulation_info", text); });
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
    if (!document.isObject()) return unreadable;
    // Only a reply the engine gave is kept: one read before the engine was up is asked again.
    cache[path] = {fileStamp, document.object()};
    return document.object();
  } catch (const std::exception&) {
    return unreadable;
  }
}

void RobotScene::restoreInteractiveProps() {
  // Robots that others are attached to stay robots, because attach->to is an index into robots_
  // and an object has no place in that list.
  std::set<int64_t> hosts;
  for (const SceneRobot& robot : robots_) {
    if (robot.attach) hosts.insert(robot.attach->to);
  }
  std::set<QString> carried;
  for (const auto& belt : conveyors_) {
    if (belt.robotName) carried.insert(*belt.robotName);
  }
  // The k-th robot standing free has the fallback place [0, -1.2 k, 0].
  std::map<size_t, std::vector<float>> fallback;
  std::vector<EngineObject> converted;
  std::set<size_t> convertedIndices;
  for (size_t i = 0; i < robots_.size(); ++i) {
    const SceneRobot& robot = robots_[i];
    if (robot.attach) continue;
    // The right side is evaluated before the new entry is inserted, so size() counts only the free
    // robots already seen. With robots 0 and 2 free and 1 attached, robot 0 gets y = 0 and robot 2
    // gets y = -1.2.
    fallback[i] = {0, -1.2F * static_cast<float>(fallback.size()), 0};
    if (!robot.assetUSD || !robot.itemID || hosts.count(static_cast<int64_t>(i)) ||
        carried.count(robot.name) || (robot.policyID && *robot.policyID != "none")) {
      continue;
    }
    // The error object has no role, so an asset that can't be read stays a robot. This comes after
    // the cheaper checks because it may wait on the engine.
    if (articulationInfo(*robot.assetUSD, robot.robot).value("role").toString() !=
        QLatin1String("interactive_prop")) {
      continue;
    }
    const std::vector<float> pose = robot.pose.value_or(fallback[i]);
    const auto at = [&](size_t k) { return k < pose.size() ? pose[k] : 0.0F; };
    converted.push_back(EngineObject{robot.id, *robot.itemID, robot.name, *robot.assetUSD, at(0),
                                     at(1), at(2), std::nullopt, std::nullopt});
    convertedIndices.insert(i);
  }
  if (converted.empty()) return;
  // Maps old robot indices to those left after the removal. If robot 1 of four is converted, 0, 2
  // and 3 become 0, 1 and 2.
  std::map<int, int> index;
  for (size_t i = 0; i < robots_.size(); ++i) {
    if (!convertedIndices.count(i)) index.emplace(static_cast<int>(i), index.size());
  }
  std::vector<SceneRobot> kept;
  for (size_t i = 0; i < robots_.size(); ++i) {
    if (convertedIndices.count(i)) continue;
    SceneRobot robot = robots_[i];
    if (robot.attach) {
      if (const auto moved = index.find(static_cast<int>(robot.attach->to)); moved != index.end())
        robot.attach->to = moved->second;
    }
    // The fallback place is written down now because it depends on how many free robots come
    // before. With three free robots and the second converted, the third keeps y = -2.4 instead of
    // sliding to -1.2.
    if (!robot.pose && fallback.count(i)) robot.pose = fallback[i];
    kept.push_back(std::move(robot));
  }
  std::vector<EngineObject> objects = engineObjects_;
  objects.insert(objects.end(), converted.begin(), converted.end());
  // Objects go in before the robots come out, so a prop is for a moment in both lists but at no
  // point in neither, including in what the setters save.
  setEngineObjects(std::move(objects));
  setRobots(std::move(kept));
  qCInfo(lcScene).noquote() << QStringLiteral(
                                   "[placement] Restored %1 interactive prop(s) as objects")
                                   .arg(converted.size());
}

}  // namespace yarvel::app::scene
