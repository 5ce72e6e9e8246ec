// The scene controller's engine branch against an engine stand-in that builds one floating
// box-shaped body per robot of the specification, owns its state arrays in this process and
// raises each body a centimetre per period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <deque>
#include <mutex>

#include "app/engine_host/engine_thread.h"
#include "app/scene/robot_scene.h"
#include "app/shell/app_notifier.h"

namespace yarvel::app::scene {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

qint64 addressOf(const void* p) { return static_cast<qint64>(reinterpret_cast<uintptr_t>(p)); }

struct Build {
  std::vector<float> bodyQ, bodyQd, jointQ, jointQd, targetQ, targetQd;
};

struct StandInEngine : world::EngineCalls {
  std::mutex lock;
  // Builds kept alive by engine identifier, as the engine's registry keeps them.
  std::map<int64_t, std::unique_ptr<Build>> builds;
  std::vector<std::string> calls;
  int64_t nextID = 1;
  // Robot names whose build the engine refuses.
  std::set<QString> refused;

  std::string callJson(const std::string& function, const std::string& argument) override {
    std::lock_guard guard(lock);
    calls.push_back(function + " " + (function == "load_spec" ? std::string() : argument));
    if (function != "load_spec") return "null";
    const QJsonArray robots = QJsonDocument::fromJson(QByteArray::fromStdString(argument))
                                  .object()
                                  .value("robots")
                                  .toArray();
    for (const QJsonValue& robot : robots) {
      if (refused.count(robot["name"].toString())) {
        throw std::runtime_error("[scene_load] {\"message\": \"The robot's joints don't fit.\"}");
      }
    }
    const int k = static_cast<int>(robots.size());
    auto build = std::make_unique<Build>();
    build->bodyQ.assign(7 * k + 1, 0);
    build->bodyQd.assign(6 * k + 1, 0);
    build->jointQ.assign(7 * k + 1, 0);
    build->jointQd.assign(6 * k + 1, 0);
    build->targetQ.assign(7 * k + 1, 0);
    build->targetQd.assign(6 * k + 1, 0);
    QJsonArray entries, visuals;
    for (int b = 0; b < k; ++b) {
      build->bodyQ[7 * b] = static_cast<float>(b);  // side by side along x
      build->bodyQ[7 * b + 6] = 1;
      build->jointQ[7 * b + 6] = 1;
      entries.append(QJsonObject{{"name", robots[b]["name"]},
                                 {"floating", true},
                                 {"bodies", QJsonArray{b, b + 1}},
                                 {"coords", QJsonArray{7 * b, 7 * b + 7}},
                                 {"dofs", QJsonArray{6 * b, 6 * b + 6}},
                                 {"q_index", QJsonArray{}},
                                 {"joint_names", QJsonArray{}},
                                 {"links", QJsonArray{}}});
      // A tall box: 0.2 x 0.2 x 1.6 m.
      visuals.append(QJsonObject{{"body", b},
                                 {"type", "box"},
                                 {"p", QJsonArray{0, 0, 0.8}},
                                 {"q", QJsonArray{0, 0, 0, 1}},
                                 {"scale", QJsonArray{0.1, 0.1, 0.8}}});
    }
    const int64_t id = nextID++;
    QJsonObject reply{
        {"robot_bodies", k},      {"robot_coords", 7 * k}, {"robot_dofs", 6 * k},
        {"robot_actuated", 0},    {"body_count", k},       {"shape_count", k},
        {"joint_coord_count", 7 * k}, {"joint_dof_count", 6 * k}, {"mass", 1.0},
        {"period_dt", 0.02},      {"solver", "Rirura Featherstone"}, {"engine_id", static_cast<qint64>(id)},
        {"robots", entries},      {"objects", QJsonArray{}}, {"visuals", visuals},
        {"timing", QJsonObject{{"build_s", 0.1}, {"capture_s", 0.0}}},
        {"arrays", QJsonObject{{"body_q", addressOf(build->bodyQ.data())},
                               {"body_qd", addressOf(build->bodyQd.data())},
                               {"joint_q", addressOf(build->jointQ.data())},
                               {"joint_qd", addressOf(build->jointQd.data())},
                               {"joint_target_q", addressOf(build->targetQ.data())},
                               {"joint_target_qd", addressOf(build->targetQd.data())}}}};
    builds[id] = std::move(build);
    return QJsonDocument(reply).toJson().toStdString();
  }
  void step(int64_t periods, int64_t engine) override {
    std::lock_guard guard(lock);
    Build& build = *builds.at(engine);
    for (size_t b = 0; 7 * b + 7 <= build.bodyQ.size(); ++b) build.bodyQ[7 * b + 2] += 0.01f * periods;
  }
  void reset(int64_t) override {}
  QByteArray meshData(int64_t, int64_t) override { return {}; }

  std::vector<std::string> callsNamed(const std::string& prefix) {
    std::lock_guard guard(lock);
    std::vector<std::string> found;
    for (const auto& call : calls) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }
};

class EngineScene : public ::testing::Test {
 protected:
  void SetUp() override {
    RobotScene::Config config;
    config.libraryFolder = QStringLiteral("/nonexistent");
    config.engineAccess = [this]() -> std::optional<EngineAccess> {
      if (!engineUp) return std::nullopt;
      return EngineAccess{engine, &thread};
    };
    engine_host::EngineRobotSpec walker;
    walker.id = "walker";
    walker.name = "Walker";
    engine_host::EngineRobotSpec arm;
    arm.id = "arm";
    arm.name = "Arm";
    config.engineRobots = std::vector{walker, arm};
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, false, false,
                                         RobotScene::StartupPolicy::fresh, config);
  }

  // Loads the scene and waits for the first build (the empty playground of a fresh launch).
  void loadAndBuild() {
    scene->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scene->engine() != nullptr; }, 5000));
  }

  void waitForBuild(const std::function<void()>& change) {
    int finished = 0;
    auto connection = QObject::connect(scene.get(), &RobotScene::engineBuildFinished,
                                       [&] { ++finished; });
    change();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 5000));
    QObject::disconnect(connection);
  }

  // Runs frames until the engine has stepped `periods` more periods.
  void runFrames(int frames) {
    for (int i = 0; i < frames; ++i) {
      scene->tick(1.0 / 60);
      QTest::qWait(2);
    }
    QTest::qWait(20);
    scene->sync();
  }

  // The releases run queued on the engine thread after adoption.
  std::vector<std::string> releases(size_t expected) {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return engine->callsNamed("release").size() >= expected; }, 5000));
    return engine->callsNamed("release");
  }

  float bodyHeight(int64_t body) {
    return scene->engineBodies().at(body).front()->position().z();
  }

  std::shared_ptr<StandInEngine> engine = std::make_shared<StandInEngine>();
  engine_host::EngineThread thread;
  bool engineUp = true;
  std::unique_ptr<RobotScene> scene;
};

TEST_F(EngineScene, AFreshLaunchBuildsTheEmptyPlaygroundOnceTheEngineIsUp) {
  engineUp = false;
  scene->load();
  EXPECT_EQ(scene->live()->statusText(), "Starting Rirura…");
  EXPECT_EQ(scene->engine(), nullptr);
  engineUp = true;
  waitForBuild([&] { emit shell::AppNotifier::shared().engineHostDidChange(); });
  ASSERT_NE(scene->engine(), nullptr);
  EXPECT_TRUE(scene->robots().empty());
  EXPECT_FALSE(scene->engineStatus());
  EXPECT_FALSE(scene->lastBuildError());
  EXPECT_EQ(scene->physicsEngineName(), "Featherstone (CPU)");
  EXPECT_THAT(releases(1), ElementsAre("release_previous 1"));
}

TEST_F(EngineScene, AddedRobotsRebuildAndMoveWithTheFrameLoop) {
  loadAndBuild();
  waitForBuild([&] { EXPECT_EQ(scene->addRobot("walker"), "Walker"); });
  ASSERT_EQ(scene->engineBodies().size(), 1u);
  runFrames(30);
  const float first = bodyHeight(0);
  EXPECT_GT(first, 0.05f);

  waitForBuild([&] { EXPECT_EQ(scene->addRobot("walker"), "Walker 2"); });
  EXPECT_EQ(scene->builtRobots().size(), 2u);
  ASSERT_EQ(scene->engineBodies().size(), 2u);
  // The new engine starts from its own state: both bodies rise from the floor together.
  runFrames(30);
  EXPECT_GT(bodyHeight(0), 0.05f);
  EXPECT_FLOAT_EQ(bodyHeight(0), bodyHeight(1));
  EXPECT_EQ(scene->entityObjects().size(), 2);
  // Each adoption keeps only its own engine.
  EXPECT_THAT(releases(3),
              ElementsAre("release_previous 1", "release_previous 2", "release_previous 3"));
  EXPECT_THAT(scene->live()->statusText().toStdString(),
              HasSubstr("real Rirura on device (Rirura Featherstone)"));
}

TEST_F(EngineScene, AFailedAddRollsBackToTheLastBuildAndKeepsItsEngine) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  world::RiruraEngineWorld* kept = scene->engine();
  engine->refused.insert("Arm");
  waitForBuild([&] { scene->addRobot("arm"); });
  EXPECT_EQ(scene->engine(), kept);
  ASSERT_EQ(scene->robots().size(), 1u);
  EXPECT_EQ(scene->robots()[0].name, "Walker");
  EXPECT_EQ(scene->robots(), scene->builtRobots());
  EXPECT_EQ(scene->lastAddError(), "Couldn't add Arm: The robot's joints don't fit.");
  EXPECT_FALSE(scene->engineStatus());
  EXPECT_FALSE(scene->engineRebuilding());
  // The kept engine still runs.
  runFrames(20);
  EXPECT_GT(bodyHeight(0), 0.0f);
}

TEST_F(EngineScene, AFailedFirstBuildSaysWhyAndLeavesNoWorld) {
  engine->refused.insert("Walker");
  scene = nullptr;
  RobotScene::Config config;
  config.engineAccess = [this]() -> std::optional<EngineAccess> { return EngineAccess{engine, &thread}; };
  engine_host::EngineRobotSpec walker;
  walker.id = "walker";
  walker.name = "Walker";
  config.engineRobots = std::vector{walker};
  // Carried props make the launch not fresh: the setup's robot is in the first build.
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{"crate"}, false,
                                       false, RobotScene::StartupPolicy::automatic, config);
  waitForBuild([&] { scene->load(); });
  EXPECT_EQ(scene->engine(), nullptr);
  EXPECT_EQ(scene->engineStatus(), "Rirura couldn't build the scene: The robot's joints don't fit.");
  EXPECT_THAT(scene->lastBuildError()->toStdString(), HasSubstr("[scene_load]"));
}

TEST_F(EngineScene, RobotsTheEngineCannotBuildAreRefused) {
  loadAndBuild();
  try {
    scene->addRobot("unicorn");
    FAIL() << "no error";
  } catch (const RobotError& error) {
    EXPECT_STREQ(error.what(), "unicorn can't be built by Rirura on the phone");
  }
  EXPECT_TRUE(scene->robots().empty());
}

TEST_F(EngineScene, TheFirstFramingFitsATallRobot) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  // The 1.6 m box stands on the floor: its top and its foot are both in the picture.
  const QVector3D camera = scene->cameraPosition();
  const QQuaternion rotation = scene->cameraRotation();
  const float tanHalf = std::tan(scene->cameraFieldOfView() / 2 * 3.1415925f / 180);
  for (const QVector3D& point : {QVector3D(0, 1.6f, 0), QVector3D(0, 0, 0)}) {
    const QVector3D local = rotation.inverted().rotatedVector(point - camera);
    ASSERT_LT(local.z(), 0);
    EXPECT_LT(std::abs(local.y() / local.z()), tanHalf) << point.y();
  }
}

TEST(PhysicsSummary, NamesTheSolverAndItsDevice) {
  world::EngineInfo reply;
  reply.solver = "Rirura Featherstone";
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Featherstone (CPU)");
  reply.physics_backend = world::info::Backend{};
  reply.physics_backend->name = "dirud-udezi";
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Featherstone (GPU)");
  reply.solver = "Rirura Vizoz (Apple GPU)";
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Vizoz (Apple GPU)");
  world::info::Deformable cloth;
  cloth.kind = "cloth";
  cloth.positions_addr = 64;
  world::info::Deformable sand = cloth;
  sand.kind = "sand";
  sand.positions_addr = 0;
  reply.deformables = std::vector{cloth, cloth, sand};
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Vizoz (Apple GPU) + VBD cloth x2 (GPU)");
}

TEST(EngineRobotSpec, ARobotWithoutACheckpointRunsWithNoPolicy) {
  engine_host::EngineRobotSpec robot;
  robot.id = "go";
  robot.name = "Go";
  robot.usd = "go.usd";
  robot.policy = engine_host::EngineRobotSpec::Policy{"policy.yaml", "policy.onnx"};
  const auto entry = RobotScene::engineRobotSpec(robot, std::filesystem::path("/library"));
  EXPECT_FALSE(entry.policy_yaml);
  EXPECT_FALSE(entry.policy_onnx);
  EXPECT_FALSE(entry.policy);
  EXPECT_TRUE(entry.usd);
}

}  // namespace
}  // namespace yarvel::app::scene
