/*
 * Answers engine calls with prepared JSON and hand-filled arrays, with no physics behind them.
 * callJson logs each call and routes it: load_spec makes a Build and replies with the raw
 * addresses of its arrays, control reads or edits a build, and the release calls drop builds. step
 * moves the arrays in place, so a reader that holds the addresses sees the change without a new
 * reply. The set-up methods store values for a later build, step or command, while those that use
 * latest() need a build first. One mutex, lock_, guards this state, and released_ wakes calls that
 * are being held.
 */
#include "engine_stand_in.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <stdexcept>

namespace yarvel::app::test {
namespace {

// Signed 64-bit, so QJsonValue keeps the address as an integer; a double is exact only up to 2^53.
qint64 addressOf(const void* p) { return static_cast<qint64>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// The name is compared with robot names and with the manipulation checkpoint of the next specs. A
// match makes load_spec throw.
void StandInEngine::refuse(const QString& robot) {
  std::lock_guard guard(lock_);
  refused_.insert(robot);
}

// Refuses the robot only where its entry has an "attach" key; the same robot standing by itself
// still builds.
void StandInEngine::refuseMounted(const QString& robot) {
  std::lock_guard guard(lock_);
  refusedMounted_.insert(robot);
}

void StandInEngine::setScene(const QJsonObject& scene) {
  std::lock_guard guard(lock_);
  scene_ = scene;
}

// Half the width in x and y of the box drawn for each robot. The height does not change.
void StandInEngine::setBoxHalfWidth(float halfWidth) {
  std::lock_guard guard(lock_);
  halfWidth_ = halfWidth;
}

void StandInEngine::setSpawnCheck(const QJsonObject& reply) {
  std::lock_guard guard(lock_);
  spawnCheck_ = reply;
}

void StandInEngine::setSolver(const QString& solver) {
  std::lock_guard guard(lock_);
  solver_ = solver;
}

// Kept by robot name, so two robots of one name in a scene both get the note.
void StandInEngine::setNote(const QString& robot, const QString& note) {
  std::lock_guard guard(lock_);
  notes_[robot] = note;
}

void StandInEngine::setBackend(const QJsonObject& backend) {
  std::lock_guard guard(lock_);
  backend_ = backend;
}

// A path that was never set here is answered with null.
void StandInEngine::setArticulation(const QString& path, const QJsonObject& info) {
  std::lock_guard guard(lock_);
  articulations_[path] = info;
}

// Holds load_spec calls only; commands and steps go on meanwhile, because the waiting call gives
// up the lock.
void StandInEngine::holdBuilds(bool hold) {
  {
    std::lock_guard guard(lock_);
    holding_ = hold;
  }
  // Notified after the lock is dropped, so a woken thread can take it at once.
  released_.notify_all();
}

void StandInEngine::holdSteps(bool hold) {
  {
    std::lock_guard guard(lock_);
    holdingSteps_ = hold;
  }
  released_.notify_all();
}

// True while a step is blocked by holdSteps. A test can poll it to know that the step has arrived
// before acting.
bool StandInEngine::stepHeld() {
  std::lock_guard guard(lock_);
  return stepWaiting_;
}

std::string StandInEngine::callJson(const std::string& function, const std::string& argument) {
  // A unique_lock, since waiting on released_ has to unlock and relock it.
  std::unique_lock guard(lock_);
  // Logged before the wait, so a held build already shows in callsNamed. The argument of load_spec
  // is left out of the log, and lastSpec() gives it instead.
  calls_.push_back(function + " " + (function == "load_spec" ? std::string() : argument));
  if (function == "load_spec") released_.wait(guard, [this] { return !holding_; });
  if (function == "control") return control(argument);
  if (function == "articulation_info") {
    const QString path =
        QJsonDocument::fromJson(QByteArray::fromStdString(argument)).object()["path"].toString();
    const auto found = articulations_.find(path);
    return found == articulations_.end()
               ? "null"
               : QJsonDocument(found->second).toJson(QJsonDocument::Compact).toStdString();
  }
  if (function == "release" || function == "release_previous") {
    // The flag tells the two apart: release drops the named build, release_previous drops every
    // build except the named one.
    release(function == "release", std::stoll(argument));
    return "null";
  }
  if (function != "load_spec") return "null";
  // Stored ahead of the refusal checks, so lastSpec() also returns a spec that was refused.
  lastSpec_ = QJsonDocument::fromJson(QByteArray::fromStdString(argument)).object();
  const QJsonArray robots = lastSpec_.value("robots").toArray();
  const QString task = lastSpec_.value("manipulation")["checkpoint"].toString();
  if (!task.isEmpty() && refused_.count(task)) {
    // Thrown before any Build exists, so a refused load leaves the earlier builds and their
    // addresses as they were.
    throw std::runtime_error("[scene_load] {\"message\": \"The robot's joints don't fit.\"}");
  }
  for (const QJsonValue& robot : robots) {
    const QString name = robot["name"].toString();
    if (refused_.count(name) ||
        (robot.toObject().contains("attach") && refusedMounted_.count(name))) {
      throw std::runtime_error("[scene_load] {\"message\": \"The robot's joints don't fit.\"}");
    }
  }
  const int k = static_cast<int>(robots.size());
  const QJsonArray placed = lastSpec_.value("objects").toArray();
  // The placed objects come first and the one from withObject stands after them. With two placed,
  // the additional one is object 2.
  const int objects = static_cast<int>(placed.size()) + (object_ ? 1 : 0);
  const int bodies = k + objects;
  auto build = std::make_unique<Build>();
  build->robots = k;
  // A walking robot has a free base and twelve driven joints after it.
  const int joints = onDevice_ ? kWalkingJoints : 0;
  // A free base takes 7 coordinates, a position and a quaternion, but only 6 velocities. With
  // twelve joints that makes 19 and 18; without them, 7 and 6.
  const int coords = 7 + joints, dofs = 6 + joints;
  build->coords = coords;
  for (const QJsonValue& robot : robots) build->names.append(robot["name"].toString());
  // One spare element keeps every array non-empty.
  build->bodyQ.assign(7 * bodies + 1, 0);
  build->bodyQd.assign(6 * bodies + 1, 0);
  build->jointQ.assign(coords * k + 1, 0);
  build->jointQd.assign(dofs * k + 1, 0);
  build->targetQ.assign(coords * k + 1, 0);
  build->targetQd.assign(dofs * k + 1, 0);
  QJsonArray entries, visuals;
  for (int b = 0; b < k; ++b) {
    // Robots stand in a row along y, 0.6 apart, so the third is at 1.2. Index 6 is the
    // quaternion's w, and 1 there means no rotation.
    build->bodyQ[7 * b + 1] = 0.6f * static_cast<float>(b);
    build->bodyQ[7 * b + 6] = 1;
    build->bodyQ[7 * b + 2] = policy_ ? 0.4f : 0.0f;
    build->jointQ[coords * b + 1] = 0.6f * static_cast<float>(b);
    build->jointQ[coords * b + 6] = 1;
    QJsonArray qIndex, qdIndex, defaults;
    for (int j = 0; j < joints; ++j) {
      // Indices count through the whole scene, past the base of each robot. For robot 1 with 19
      // coordinates and 18 velocities, joint 0 is at 26 and 24.
      qIndex.append(coords * b + 7 + j);
      qdIndex.append(dofs * b + 6 + j);
      defaults.append(0.1);
    }
    // The ranges are half-open: robot 1 with 7 coordinates has coords 7 to 14, and 14 belongs to
    // the next.
    QJsonObject entry{{"name", robots[b]["name"]},
                      {"floating", true},
                      {"bodies", QJsonArray{b, b + 1}},
                      {"coords", QJsonArray{coords * b, coords * b + coords}},
                      {"dofs", QJsonArray{dofs * b, dofs * b + dofs}},
                      {"q_index", qIndex},
                      {"joint_names", QJsonArray{}},
                      {"links", QJsonArray{}}};
    if (namedJoints_) {
      QJsonArray names;
      for (int j = 0; j < joints; ++j) names.append(QStringLiteral("j%1").arg(j));
      entry["joint_names"] = names;
      entry["prismatic"] = QJsonArray::fromStringList(namedJoints_->second);
    }
    if (wheels_) {
      // Without the outside flag the wheel uses the robot's own last index; with it, the first
      // index past all robots. For two robots of 7 coordinates, robot 0 gets 6 or 14. The outside
      // index lands on the spare element of the array.
      const qint64 q = *wheels_ ? coords * k : coords * b + coords - 1;
      const qint64 qd = *wheels_ ? dofs * k : dofs * b + dofs - 1;
      entry["wheels"] = QJsonArray{QJsonObject{
          {"x", 0}, {"y", 0.2}, {"radius", 0.1}, {"drive_q", q}, {"drive_qd", qd}, {"steer_q", q}}};
    }
    // A policy without the model carries only its joint count, scale and default pose.
    if (policy_ || onDevice_) {
      QJsonObject policy{
          {"num_dofs", joints}, {"action_scale", 0.25}, {"default_joint_pos", defaults}};
      // Only a robot whose entry names a policy gets the model that walks it.
      if (onDevice_ && robots[b]["robot"]["policy"].isObject()) {
        policy["onnx"] = QString::fromStdString(model_);
        policy["q_index"] = qIndex;
        policy["qd_index"] = qdIndex;
      }
      entry["policy"] = policy;
    }
    if (const auto note = notes_.find(robots[b]["name"].toString()); note != notes_.end()) {
      entry["note"] = note->second;
    }
    // The build restores a saved state and hands back the action it carried.
    const QJsonObject saved = robots[b]["state"].toObject();
    // An absent or empty state means a fresh start, and the reply then says nothing about
    // restoring.
    if (!saved.isEmpty()) {
      QJsonObject restored{{"restored", "full"}};
      if (saved.contains("prev_action")) restored["prev_action"] = saved["prev_action"];
      entry["robot_state"] = restored;
    }
    entries.append(entry);
    // A tall red box standing on the floor: 0.2 x 0.2 x 1.6 m.
    visuals.append(QJsonObject{{"body", b},
                               {"type", "box"},
                               {"p", QJsonArray{0, 0, 0.8}},
                               {"q", QJsonArray{0, 0, 0, 1}},
                               {"scale", QJsonArray{halfWidth_, halfWidth_, 0.8}},
                               {"color", QJsonArray{0.9, 0.1, 0.1}}});
  }
  for (int b = k; b < bodies; ++b) {
    // Objects begin at the origin, unrotated. Only those listed in the spec are moved to their x
    // and y; the one from withObject stays there.
    build->bodyQ[7 * b + 6] = 1;
    visuals.append(QJsonObject{{"body", b},
                               {"shape", b},
                               {"type", "box"},
                               {"p", QJsonArray{0, 0, 0.1}},
                               {"q", QJsonArray{0, 0, 0, 1}},
                               {"scale", QJsonArray{0.1, 0.1, 0.1}},
                               {"color", QJsonArray{0.2, 0.2, 0.9}}});
    if (b - k < placed.size()) {
      build->bodyQ[7 * b] = static_cast<float>(placed[b - k]["x"].toDouble());
      build->bodyQ[7 * b + 1] = static_cast<float>(placed[b - k]["y"].toDouble());
    }
  }
  // Room for 256 rows of 8 numbers. The telemetry below states the same two sizes, so they have to
  // change together.
  build->contacts.assign(256 * 8, 0);
  for (int row = 0; row < 256; ++row) build->contacts[8 * row + 6] = -1;
  build->jointTorque.assign(dofs * k + 1, 0.5f);
  // At least one row even with no robots, so the address given out belongs to real storage.
  build->robotSummary.assign(16 * std::max(k, 1), 0);
  for (int b = 0; b < k; ++b) build->robotSummary[16 * b + 3] = 0.4f;  // height
  build->objectSummary.assign(8 * std::max(objects, 1), 0);
  QJsonArray telemetryRobots, objectList;
  for (int b = 0; b < k; ++b) {
    // Feet and hands share the robot's single body; without limbs both lists are empty.
    const QJsonArray limb = limbs_ ? QJsonArray{b} : QJsonArray{};
    telemetryRobots.append(QJsonObject{
        {"links", QJsonObject{{"feet", limb}, {"hands", limb}, {"head", b}, {"base", b}}},
        {"gripper_joints", grips_ ? QJsonArray{0} : QJsonArray{}},
        {"mass", 12.5}});
    if (namedJoints_) {
      QJsonArray limits;
      for (const std::vector<float>& range : namedJoints_->first) {
        QJsonArray entry;
        for (const float bound : range) entry.append(bound);
        limits.append(entry);
      }
      // toObject() gives a copy, so the changed object has to be put back in place of the last
      // one.
      QJsonObject robot = telemetryRobots.last().toObject();
      robot["joint_limits"] = limits;
      telemetryRobots.replace(telemetryRobots.size() - 1, robot);
    }
  }
  for (int b = k; b < bodies; ++b) {
    objectList.append(
        QJsonObject{{"usd", "/tmp/cube.usd"}, {"bodies", QJsonArray{b}}, {"mass", 0.2}});
  }
  // These addresses stay right only while the vectors keep their storage, so no array listed here
  // may be resized afterwards. Storing the Build later moves just its pointer, not the vectors.
  const QJsonObject telemetry{{"contacts_addr", addressOf(build->contacts.data())},
                              {"contact_count_addr", addressOf(&build->contactCount)},
                              {"contact_max", 256},
                              {"contact_width", 8},
                              {"joint_torque_addr", addressOf(build->jointTorque.data())},
                              {"joint_torque_count", dofs * k},
                              {"robot_summary_addr", addressOf(build->robotSummary.data())},
                              {"robot_summary_width", 16},
                              {"object_summary_addr", addressOf(build->objectSummary.data())},
                              {"object_summary_width", 8},
                              {"objects", objects},
                              {"robots", telemetryRobots}};
  // Ids only rise, which is why the last entry of builds_ is the newest build.
  const qint64 id = nextID_++;
  const QJsonObject arrays{{"body_q", addressOf(build->bodyQ.data())},
                           {"body_qd", addressOf(build->bodyQd.data())},
                           {"joint_q", addressOf(build->jointQ.data())},
                           {"joint_qd", addressOf(build->jointQd.data())},
                           {"joint_target_q", addressOf(build->targetQ.data())},
                           {"joint_target_qd", addressOf(build->targetQd.data())}};
  // Bodies include the objects, while coordinates and velocities count robots alone. Two robots
  // without joints plus one object give 3 bodies, 14 coordinates and 12 velocities.
  QJsonObject reply{{"robot_bodies", k},
                    {"robot_coords", coords * k},
                    {"robot_dofs", dofs * k},
                    {"robot_actuated", 0},
                    {"body_count", bodies},
                    {"shape_count", k},
                    {"joint_coord_count", coords * k},
                    {"joint_dof_count", dofs * k},
                    {"mass", 1.0},
                    {"period_dt", 0.02},
                    {"solver", solver_},
                    {"engine_id", id},
                    {"robots", entries},
                    {"objects", objectList},
                    {"telemetry", telemetry},
                    {"visuals", visuals},
                    {"timing", QJsonObject{{"build_s", 0.1}, {"capture_s", 0.0}}},
                    {"arrays", arrays}};
  // Each placed robot and object reports where its body stands as its layout state.
  const auto reportLayout = [&](const QJsonValue& entry, int body) {
    const QString id = entry["layout_id"].toString();
    if (!id.isEmpty()) build->layoutBodies.emplace_back(id, body);
  };
  for (int b = 0; b < k; ++b) reportLayout(robots[b], b);
  for (int b = 0; b < placed.size(); ++b) reportLayout(placed[b], k + b);
  reply["layout_states"] = layoutStates(*build);
  if (editableLayout_) {
    QJsonArray editable;
    // The title repeats the id, and the current and original positions start out equal. The bounds
    // are a box one unit square and 0.8 high around the point.
    const auto entry = [](const QJsonValue& id, const QString& scope, float x, float y) {
      const QJsonArray at{x, y, 0};
      return QJsonObject{{"id", id},
                         {"title", id},
                         {"prim", "/" + scope},
                         {"scope", scope},
                         {"shapes", QJsonArray{}},
                         {"bodies", QJsonArray{}},
                         {"position", at},
                         {"yaw_deg", 0},
                         {"original_position", at},
                         {"original_yaw_deg", 0},
                         {"bounds", QJsonObject{{"min", QJsonArray{x - 0.5, y - 0.5, 0}},
                                                {"max", QJsonArray{x + 0.5, y + 0.5, 0.8}}}}};
    };
    for (const QJsonValue& fixture : lastSpec_.value("fixtures").toArray()) {
      editable.append(
          entry(fixture["layout_id"], "fixture", fixture["x"].toDouble(), fixture["y"].toDouble()));
    }
    // Only objects from the spec are editable, not the one from withObject. Their shape number k +
    // i is the one given to their visual above.
    for (int i = 0; i < placed.size(); ++i) {
      QJsonObject object = entry(placed[i]["layout_id"], "object", build->bodyQ[7 * (k + i)],
                                 build->bodyQ[7 * (k + i) + 1]);
      object["index"] = i;
      object["shapes"] = QJsonArray{k + i};
      editable.append(object);
    }
    reply["editable_assets"] = editable;
  }
  // Taken after all placing is done; reset copies these back.
  build->startBodyQ = build->bodyQ;
  build->startJointQ = build->jointQ;
  if (ground_) reply["ground_z"] = *ground_;
  if (playground_) {
    reply["playground"] = QJsonObject{
        {"radius", 2},
        {"height", 0.1},
        {"bevel", 0.5},
        {"parts", QJsonArray{QJsonObject{
                      {"kind", "box"}, {"p", QJsonArray{1, 0}}, {"size", QJsonArray{1, 1, 1}}}}}};
  }
  if (cloth_) {
    // Four corners of a flat unit square, three numbers each. The six indices below join them into
    // two triangles that share the edge between corners 1 and 2.
    build->cloth = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    reply["deformables"] =
        QJsonArray{QJsonObject{{"index", 0},
                               {"kind", "cloth"},
                               {"color", QJsonArray{0.1, 0.7, 0.1}},
                               {"vertex_count", 4},
                               {"positions_addr", addressOf(build->cloth.data())},
                               {"indices", QJsonArray{0, 1, 2, 2, 1, 3}}},
                   QJsonObject{{"index", 1}, {"kind", "sand"}, {"particle_count", 50}}};
  }
  // Empty settings leave their key out of the reply altogether, instead of sending an empty
  // object.
  if (!manipulation_.isEmpty()) reply["manipulation"] = manipulation_;
  if (!scene_.isEmpty()) reply["scene"] = scene_;
  if (!backend_.isEmpty()) reply["physics_backend"] = backend_;
  // Kept so that layout_snapshot can send the same reply again with newer layout states.
  build->reply = reply;
  builds_[id] = std::move(build);
  return QJsonDocument(reply).toJson().toStdString();
}

// Reads the body array as it is now, so steps and pose commands show in the result. A placement is
// the body's seven numbers, position and then quaternion.
QJsonObject StandInEngine::layoutStates(const Build& build) {
  QJsonObject states;
  for (const auto& [id, body] : build.layoutBodies) {
    QJsonArray placement;
    for (int i = 0; i < 7; ++i) placement.append(build.bodyQ[7 * body + i]);
    states[id] = QJsonObject{
        {"placement", placement}, {"joint_q", QJsonArray{}}, {"joint_qd", QJsonArray{}}};
  }
  return states;
}

void StandInEngine::standWithPolicy() {
  std::lock_guard guard(lock_);
  policy_ = true;
}

// The limits are one list per joint, handed to every robot alike. The names j0, j1 and so on are
// made by the build, and prismatic is passed through as given.
void StandInEngine::nameJoints(const std::vector<std::vector<float>>& limits,
                               const QStringList& prismatic) {
  std::lock_guard guard(lock_);
  namedJoints_ = std::pair(limits, prismatic);
}

void StandInEngine::setJointCoordinate(size_t index, float value) {
  std::lock_guard guard(lock_);
  // at() throws for an index past the end, so a wrong index fails the test and writes nothing.
  latest().jointQ.at(index) = value;
}

// Also sets the on-device flag, so passing false after walkByModel turns that off again.
void StandInEngine::setLimbs(bool grips, bool onDevice) {
  std::lock_guard guard(lock_);
  limbs_ = true;
  grips_ = grips;
  onDevice_ = onDevice;
}

void StandInEngine::walkByModel(const std::string& model) {
  std::lock_guard guard(lock_);
  onDevice_ = true;
  model_ = model;
}

// A copy of the newest build's targets. They start at zero and no step here writes them, so other
// values came in through the published address.
std::vector<float> StandInEngine::jointTargets() {
  std::lock_guard guard(lock_);
  return latest().targetQ;
}

// Calling this at all adds a wheel to each robot; the flag only picks whether its indices lie
// inside the robot's range.
void StandInEngine::withWheels(bool outside) {
  std::lock_guard guard(lock_);
  wheels_ = outside;
}

std::vector<float> StandInEngine::jointVelocityTargets() {
  std::lock_guard guard(lock_);
  return latest().targetQd;
}

// Runs with lock_ already held by callJson. A command for an engine that does not exist is
// answered with ok and changes nothing, so even spawn_check needs a live build.
std::string StandInEngine::control(const std::string& argument) {
  const QJsonObject command = QJsonDocument::fromJson(QByteArray::fromStdString(argument)).object();
  const auto found = builds_.find(command["engine_id"].toInteger());
  if (found == builds_.end()) return "{\"ok\": true}";
  Build& build = *found->second;
  const QString op = command["op"].toString();
  if (op == "spawn_check") return QJsonDocument(spawnCheck_).toJson().toStdString();
  if (op == "layout_snapshot") {
    // Everything but the layout states stays as it was when the build was made.
    QJsonObject reply = build.reply;
    reply["layout_states"] = layoutStates(build);
    return QJsonDocument(reply).toJson().toStdString();
  }
  if (op == "layout_preview_states") {
    const QJsonObject current = layoutStates(build);
    const QJsonObject edits = command["furniture_edits"].toObject();
    QJsonObject previews;
    for (auto edit = edits.begin(); edit != edits.end(); ++edit) {
      // An edit for an unknown id is skipped. The others get dx and dy added in the reply only: a
      // body at x 1 with dx 0.5 is previewed at 1.5 while the build keeps 1.
      if (!current.contains(edit.key())) continue;
      const QJsonObject moved = edit.value().toObject();
      QJsonObject state = current[edit.key()].toObject();
      QJsonArray placement = state["placement"].toArray();
      placement[0] = placement[0].toDouble() + moved["dx"].toDouble();
      placement[1] = placement[1].toDouble() + moved["dy"].toDouble();
      state["placement"] = placement;
      previews[edit.key()] = state;
    }
    return QJsonDocument(previews).toJson().toStdString();
  }
  if (op == "object_at") {
    const int body = command["body"].toInt();
    // Refuses robots and numbers past the last body. With 3 bodies the array has 22 elements: body
    // 2 needs 21 and passes, body 3 needs 28 and does not.
    if (body < build.robots || 7 * body + 7 > static_cast<int>(build.bodyQ.size())) {
      return "{\"object\": null}";
    }
    return QJsonDocument(QJsonObject{{"object", body - build.robots},
                                     {"movable", objectsMovable_},
                                     {"title", "Engine object"},
                                     {"root", body},
                                     {"bodies", QJsonArray{body}}})
        .toJson()
        .toStdString();
  }
  if (op == "set_target") {
    // Changes a copy, so the target appears in this reply but is not remembered.
    QJsonObject moved = manipulation_;
    moved["target"] = QJsonObject{{"pos", QJsonArray{command["x"], command["y"], command["z"]}},
                                  {"quat", QJsonArray{}}};
    return QJsonDocument(QJsonObject{{"manipulation", moved}}).toJson().toStdString();
  }
  if (op == "state") {
    // Robot bodies first, then the object's; every body turned by its yaw about z.
    QJsonArray robots, objects;
    const int bodies = static_cast<int>(build.bodyQ.size() / 7);
    for (int b = 0; b < bodies; ++b) {
      const float* q = &build.bodyQ[7 * b];
      // Holds for a turn about z alone: with z and w both near 0.707 the result is 90 degrees.
      const double yaw = 2 * std::atan2(q[5], q[6]) * 180 / M_PI;
      // Objects are numbered from 0 again, so body 2 behind two robots is object 0.
      QJsonObject entry{{"index", b < build.robots ? b : b - build.robots},
                        {"name", b < build.robots ? build.names[b] : QString()},
                        {"position", QJsonArray{q[0], q[1], q[2]}},
                        {"yaw_deg", yaw},
                        {"attached", QJsonValue::Null}};
      (b < build.robots ? robots : objects).append(entry);
    }
    return QJsonDocument(QJsonObject{{"robots", robots}, {"objects", objects}})
        .toJson()
        .toStdString();
  }
  if (op == "set_robot_pose" || op == "set_object_pose") {
    const int body = op == "set_robot_pose" ? command["robot"].toInt()
                                            : build.robots + command["object"].toInt();
    // Edits the body array directly, so the index must name a body of this build. Height is left
    // as it was.
    float* q = &build.bodyQ[7 * body];
    q[0] = static_cast<float>(command["x"].toDouble());
    q[1] = static_cast<float>(command["y"].toDouble());
    if (command.contains("yaw_deg")) {
      // A quaternion holds half the angle, hence 360 and not 180: 90 degrees gives pi / 4. Without
      // yaw_deg the rotation stays as it is.
      const double half = command["yaw_deg"].toDouble() * M_PI / 360;
      q[3] = q[4] = 0;
      q[5] = static_cast<float>(std::sin(half));
      q[6] = static_cast<float>(std::cos(half));
    }
  }
  return "{\"ok\": true}";
}

void StandInEngine::withEditableLayout() {
  std::lock_guard guard(lock_);
  editableLayout_ = true;
}

void StandInEngine::setObjectsMovable(bool movable) {
  std::lock_guard guard(lock_);
  objectsMovable_ = movable;
}

void StandInEngine::setManipulation(const QJsonObject& manipulation) {
  std::lock_guard guard(lock_);
  manipulation_ = manipulation;
}

void StandInEngine::withObject() {
  std::lock_guard guard(lock_);
  object_ = true;
}

void StandInEngine::withPlayground(bool playground) {
  std::lock_guard guard(lock_);
  playground_ = playground;
}

void StandInEngine::withCloth() {
  std::lock_guard guard(lock_);
  cloth_ = true;
}

void StandInEngine::groundAt(float z) {
  std::lock_guard guard(lock_);
  ground_ = z;
}

// The caller must hold lock_, and at least one build must exist, since the last entry of an empty
// map cannot be dereferenced.
StandInEngine::Build& StandInEngine::latest() { return *builds_.rbegin()->second; }

// Overwrites the first rows and leaves later ones alone, so the count decides what is current. The
// reported count may differ from the rows given, for instance to claim more contacts than the
// table has. At most 256 rows fit.
void StandInEngine::setContacts(const std::vector<std::array<float, 8>>& rows,
                                std::optional<int32_t> reported) {
  std::lock_guard guard(lock_);
  Build& build = latest();
  for (size_t row = 0; row < rows.size(); ++row) {
    std::copy(rows[row].begin(), rows[row].end(), build.contacts.begin() + 8 * row);
  }
  build.contactCount = reported.value_or(static_cast<int32_t>(rows.size()));
}

void StandInEngine::setGrasped(bool grasped) {
  std::lock_guard guard(lock_);
  // Marks the first object only, in its fifth column.
  latest().objectSummary[4] = grasped ? 1.0f : 0.0f;
}

// Lasts for one step: the next one adds it to the first velocity number of each robot and then
// clears it.
void StandInEngine::jolt(float dv) {
  std::lock_guard guard(lock_);
  jolt_ = dv;
}

// From the next step on, every body is put at height 0.05, objects included.
void StandInEngine::topple() {
  std::lock_guard guard(lock_);
  toppled_ = true;
}

void StandInEngine::failResets() {
  std::lock_guard guard(lock_);
  failResets_ = true;
}

void StandInEngine::reset(int64_t engine) {
  std::lock_guard guard(lock_);
  if (failResets_) throw std::runtime_error("RuntimeError: the engine's state arrays are gone");
  Build& build = *builds_.at(engine);
  // Only body and joint positions go back to their start; velocities, contacts and cloth keep
  // their values. An unknown engine makes at() throw just above.
  build.bodyQ = build.startBodyQ;
  build.jointQ = build.startJointQ;
}

void StandInEngine::failSteps() {
  std::lock_guard guard(lock_);
  failSteps_ = true;
}

// Called with lock_ held. An entry goes when "is it this engine" equals the flag: true erases the
// match, false erases all the others.
void StandInEngine::release(bool only, int64_t engine) {
  std::erase_if(builds_, [&](const auto& entry) { return (entry.first == engine) == only; });
}

void StandInEngine::step(int64_t periods, int64_t engine) {
  std::unique_lock guard(lock_);
  // Set under the lock that the wait then gives up, so stepHeld() can see it while the step is
  // blocked.
  stepWaiting_ = holdingSteps_;
  released_.wait(guard, [this] { return !holdingSteps_; });
  stepWaiting_ = false;
  // Tested after the wait, so a step that is being held can still be made to fail before it is let
  // go. Later steps fail as well.
  if (failSteps_) throw std::runtime_error("MuJoCo solver: nan in qacc at dof 3");
  const auto found = builds_.find(engine);
  if (found == builds_.end()) throw std::runtime_error("KeyError: " + std::to_string(engine));
  Build& build = *found->second;
  // The bound leaves out the spare element at the end of the array.
  for (size_t b = 0; 7 * b + 7 <= build.bodyQ.size(); ++b) {
    // Robots and objects all slide along x by 0.01 a period, so 5 periods move them 0.05. The line
    // below copies a robot's new x into its base coordinate to keep the two arrays together.
    build.bodyQ[7 * b] += 0.01f * static_cast<float>(periods);
    if (b < static_cast<size_t>(build.robots)) build.jointQ[build.coords * b] = build.bodyQ[7 * b];
    if (toppled_) build.bodyQ[7 * b + 2] = 0.05f;
    if (b < static_cast<size_t>(build.robots)) build.bodyQd[6 * b] += jolt_;
  }
  jolt_ = 0;
  // Every third number is a height. The cloth rises 0.01 a period and stops at 0.5, after 50
  // periods from the floor.
  for (size_t z = 2; z < build.cloth.size(); z += 3) {
    build.cloth[z] = std::min(build.cloth[z] + 0.01f * static_cast<float>(periods), 0.5f);
  }
}

std::vector<std::string> StandInEngine::commands(const std::string& op) {
  // callsNamed takes the lock itself, so it must not be held here. The search is for the text
  // "op":"name" without spaces, so it finds only commands sent as compact JSON.
  std::vector<std::string> found = callsNamed("control");
  std::erase_if(found, [&](const std::string& call) {
    return call.find("\"op\":\"" + op + "\"") == std::string::npos;
  });
  return found;
}

QJsonObject StandInEngine::lastSpec() {
  std::lock_guard guard(lock_);
  return lastSpec_;
}

std::vector<std::string> StandInEngine::callsNamed(const std::string& prefix) {
  std::lock_guard guard(lock_);
  std::vector<std::string> found;
  for (const auto& call : calls_) {
    // Matches by prefix, so asking for "release" also returns the "release_previous" calls.
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

}  // namespace yarvel::app::test
