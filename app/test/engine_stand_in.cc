#include "engine_stand_in.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

namespace yarvel::app::test {
namespace {

qint64 addressOf(const void* p) { return static_cast<qint64>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void StandInEngine::refuse(const QString& robot) {
  std::lock_guard guard(lock_);
  refused_.insert(robot);
}

std::string StandInEngine::callJson(const std::string& function, const std::string& argument) {
  std::lock_guard guard(lock_);
  calls_.push_back(function + " " + (function == "load_spec" ? std::string() : argument));
  if (function == "control") return "{\"ok\": true}";
  if (function != "load_spec") return "null";
  const QJsonArray robots = QJsonDocument::fromJson(QByteArray::fromStdString(argument))
                                .object()
                                .value("robots")
                                .toArray();
  for (const QJsonValue& robot : robots) {
    if (refused_.count(robot["name"].toString())) {
      throw std::runtime_error("[scene_load] {\"message\": \"The robot's joints don't fit.\"}");
    }
  }
  const int k = static_cast<int>(robots.size());
  auto build = std::make_unique<Build>();
  // One spare element keeps every array non-empty.
  build->bodyQ.assign(7 * k + 1, 0);
  build->bodyQd.assign(6 * k + 1, 0);
  build->jointQ.assign(7 * k + 1, 0);
  build->jointQd.assign(6 * k + 1, 0);
  build->targetQ.assign(7 * k + 1, 0);
  build->targetQd.assign(6 * k + 1, 0);
  QJsonArray entries, visuals;
  for (int b = 0; b < k; ++b) {
    build->bodyQ[7 * b + 1] = 0.6f * static_cast<float>(b);
    build->bodyQ[7 * b + 6] = 1;
    build->bodyQ[7 * b + 2] = policy_ ? 0.4f : 0.0f;
    build->jointQ[7 * b + 1] = 0.6f * static_cast<float>(b);
    build->jointQ[7 * b + 6] = 1;
    QJsonObject entry{{"name", robots[b]["name"]},
                      {"floating", true},
                      {"bodies", QJsonArray{b, b + 1}},
                      {"coords", QJsonArray{7 * b, 7 * b + 7}},
                      {"dofs", QJsonArray{6 * b, 6 * b + 6}},
                      {"q_index", QJsonArray{}},
                      {"joint_names", QJsonArray{}},
                      {"links", QJsonArray{}}};
    if (policy_) {
      entry["policy"] =
          QJsonObject{{"num_dofs", 0}, {"action_scale", 0.25}, {"default_joint_pos", QJsonArray{}}};
    }
    entries.append(entry);
    // A tall red box standing on the floor: 0.2 x 0.2 x 1.6 m.
    visuals.append(QJsonObject{{"body", b},
                               {"type", "box"},
                               {"p", QJsonArray{0, 0, 0.8}},
                               {"q", QJsonArray{0, 0, 0, 1}},
                               {"scale", QJsonArray{0.1, 0.1, 0.8}},
                               {"color", QJsonArray{0.9, 0.1, 0.1}}});
  }
  const qint64 id = nextID_++;
  const QJsonObject arrays{{"body_q", addressOf(build->bodyQ.data())},
                           {"body_qd", addressOf(build->bodyQd.data())},
                           {"joint_q", addressOf(build->jointQ.data())},
                           {"joint_qd", addressOf(build->jointQd.data())},
                           {"joint_target_q", addressOf(build->targetQ.data())},
                           {"joint_target_qd", addressOf(build->targetQd.data())}};
  const QJsonObject reply{{"robot_bodies", k},
                          {"robot_coords", 7 * k},
                          {"robot_dofs", 6 * k},
                          {"robot_actuated", 0},
                          {"body_count", k},
                          {"shape_count", k},
                          {"joint_coord_count", 7 * k},
                          {"joint_dof_count", 6 * k},
                          {"mass", 1.0},
                          {"period_dt", 0.02},
                          {"solver", "Rirura Featherstone"},
                          {"engine_id", id},
                          {"robots", entries},
                          {"objects", QJsonArray{}},
                          {"visuals", visuals},
                          {"timing", QJsonObject{{"build_s", 0.1}, {"capture_s", 0.0}}},
                          {"arrays", arrays}};
  builds_[id] = std::move(build);
  return QJsonDocument(reply).toJson().toStdString();
}

void StandInEngine::standWithPolicy() {
  std::lock_guard guard(lock_);
  policy_ = true;
}

void StandInEngine::topple() {
  std::lock_guard guard(lock_);
  toppled_ = true;
}

void StandInEngine::failSteps() {
  std::lock_guard guard(lock_);
  failSteps_ = true;
}

void StandInEngine::step(int64_t periods, int64_t engine) {
  std::lock_guard guard(lock_);
  if (failSteps_) throw std::runtime_error("MuJoCo solver: nan in qacc at dof 3");
  Build& build = *builds_.at(engine);
  for (size_t b = 0; 7 * b + 7 <= build.bodyQ.size(); ++b) {
    build.bodyQ[7 * b] += 0.01f * static_cast<float>(periods);
    build.jointQ[7 * b] = build.bodyQ[7 * b];
    if (toppled_) build.bodyQ[7 * b + 2] = 0.05f;
  }
}

std::vector<std::string> StandInEngine::callsNamed(const std::string& prefix) {
  std::lock_guard guard(lock_);
  std::vector<std::string> found;
  for (const auto& call : calls_) {
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

}  // namespace yarvel::app::test
