// Prints what the engine world costs per period and per frame on a scene of many bodies: the
// history record after a period, the snapshot after a batch, the interpolated render poses of a
// frame, the finiteness scan around a step and a wheel drive, beside memcpy of the same bytes.
// The engine is a stand-in that owns its arrays in this process, so the figures are the world's
// own work.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "app/world/rirura_engine_world.h"
#include "bench/best_of.h"

namespace {

using namespace yarvel::app::world;

// The robot owns the first 13 of these bodies; the other 243 appear under neither robots nor
// objects in the reply and only make the per-body work larger.
constexpr int kBodies = 256;
// A floating base takes 7 numbers, a position and a quaternion, so this is 43; as a velocity it
// takes 6, which makes kDofs 42.
constexpr int kCoords = 7 + 3 * 12;
constexpr int kDofs = 6 + 3 * 12;

// A JSON value can hold a 64-bit integer but not a pointer. The number means something only within
// this process.
qint64 addressOf(const void* p) { return static_cast<qint64>(reinterpret_cast<uintptr_t>(p)); }

// The vectors get their full size here and are never resized, so the addresses handed out by
// callJson hold for as long as this object lives.
struct StandIn : EngineCalls {
  std::vector<float> bodyQ = std::vector<float>(7 * kBodies, 0.0f);
  std::vector<float> bodyQd = std::vector<float>(6 * kBodies, 0.0f);
  std::vector<float> jointQ = std::vector<float>(kCoords, 0.0f);
  std::vector<float> jointQd = std::vector<float>(kDofs, 0.0f);
  std::vector<float> targetQ = std::vector<float>(kCoords, 0.0f);
  std::vector<float> targetQd = std::vector<float>(kDofs, 0.0f);

  StandIn() {
    // Each pose is 7 floats with the quaternion's w last, so body 2 has it at index 20. Left all
    // zero, the quaternion would be no rotation at all.
    for (int b = 0; b < kBodies; ++b) bodyQ[7 * b + 6] = 1;
    jointQ[6] = 1;
  }
  // Both arguments are ignored: whatever is called, the answer is this one scene description.
  std::string callJson(const std::string&, const std::string&) override {
    QJsonArray wheels;
    for (int w = 0; w < 4; ++w) {
      // Wheel 2 gets x -0.2, y -0.15, drive_q 9, drive_qd 8 and steer_q 13. The drive_qd index is
      // one lower than drive_q because the base has 7 coordinates but 6 velocities.
      wheels.append(QJsonObject{{"x", w < 2 ? 0.2 : -0.2},
                                {"y", w % 2 ? 0.15 : -0.15},
                                {"radius", 0.05},
                                {"drive_q", 7 + w},
                                {"drive_qd", 6 + w},
                                {"steer_q", 11 + w}});
    }
    const QJsonObject robot{{"name", "rover"},
                            {"floating", true},
                            {"bodies", QJsonArray{0, 13}},
                            {"coords", QJsonArray{0, kCoords}},
                            {"dofs", QJsonArray{0, kDofs}},
                            {"q_index", QJsonArray{}},
                            {"joint_names", QJsonArray{}},
                            {"links", QJsonArray{}},
                            {"wheels", wheels}};
    // The addresses carry no lengths, so these counts must agree with the vectors: a body_count of
    // 256 means 1792 floats at body_q and 1536 at body_qd.
    const QJsonObject reply{
        {"robot_bodies", 13},
        {"robot_coords", kCoords},
        {"robot_dofs", kDofs},
        {"robot_actuated", 12},
        {"body_count", kBodies},
        {"shape_count", kBodies},
        {"joint_coord_count", kCoords},
        {"joint_dof_count", kDofs},
        {"mass", 30.0},
        {"period_dt", 0.02},
        {"solver", "featherstone"},
        {"engine_id", 1},
        {"robots", QJsonArray{robot}},
        {"objects", QJsonArray{}},
        {"visuals", QJsonArray{}},
        {"timing", QJsonObject{{"build_s", 0}, {"capture_s", 0}}},
        {"arrays", QJsonObject{{"body_q", addressOf(bodyQ.data())},
                               {"body_qd", addressOf(bodyQd.data())},
                               {"joint_q", addressOf(jointQ.data())},
                               {"joint_qd", addressOf(jointQd.data())},
                               {"joint_target_q", addressOf(targetQ.data())},
                               {"joint_target_qd", addressOf(targetQd.data())}}}};
    return QJsonDocument(reply).toJson().toStdString();
  }
  // A period moves every body a little, as a simulation does.
  void step(int64_t, int64_t) override {
    // Written in place, since the reply gave out this buffer's address; only the first float of
    // each pose changes.
    for (int b = 0; b < kBodies; ++b) bodyQ[7 * b] += 0.001f;
  }
  void reset(int64_t) override {}
  QByteArray meshData(int64_t, int64_t) override { return {}; }
};

// Median over rounds of the mean microseconds per call.
double microseconds(int calls, const std::function<void()>& call) {
  // median_of gives seconds, hence the factor of 1e6. With 7 batches the median is the fourth
  // fastest, and 20000 calls per batch make 140000 in all.
  return 1e6 * bench::median_of(7, calls, call);
}

}  // namespace

int main() {
  auto engine = std::make_shared<StandIn>();
  RiruraEngineWorld world(engine, EngineSpec{});
  std::vector<float> copy(engine->bodyQ.size());
  const double memcpyBodies =
      microseconds(20000, [&] { std::memcpy(copy.data(), engine->bodyQ.data(), 4 * copy.size()); });
  // Measured first because the next two figures subtract it.
  const double stepOverhead = microseconds(20000, [&] { world.step(1); });
  // The step gives each call a new period to record. The result is a difference of two medians, so
  // noise can push a very small cost to zero or below.
  const double record = microseconds(20000,
                                     [&] {
                                       world.step(1);
                                       world.recordPeriod();
                                     }) -
                        stepOverhead;
  const double snapshot = microseconds(20000,
                                       [&] {
                                         world.step(1);
                                         world.takeSnapshot();
                                       }) -
                          stepOverhead;
  // The half places the time between two periods, so that poses must be blended: after 10 periods
  // it is 7.5. It is read once the stepping is over and stays fixed for every call.
  double at = static_cast<double>(world.periodsStepped()) - 2.5;
  const double render = microseconds(20000, [&] { world.prepareRender(at); });
  const double finite = microseconds(20000, [&] { (void)world.liveStateIsFinite(); });
  const double drive = microseconds(20000, [&] { world.driveWheels(0, {0.5f, 0.1f, 0.3f}); });
  std::printf("engine world, %d bodies, %d coordinates, %d degrees of freedom\n", kBodies, kCoords,
              kDofs);
  std::printf("  memcpy of body_q (%zu bytes)        %8.3f us\n", 4 * copy.size(), memcpyBodies);
  std::printf("  step: fast-call stand-in + 2 scans  %8.3f us\n", stepOverhead);
  std::printf("  recordPeriod                        %8.3f us\n", record);
  std::printf("  takeSnapshot                        %8.3f us\n", snapshot);
  std::printf("  prepareRender (interpolated)        %8.3f us\n", render);
  std::printf("  liveStateIsFinite                   %8.3f us\n", finite);
  std::printf("  driveWheels (4 steered wheels)      %8.3f us\n", drive);
  return 0;
}
