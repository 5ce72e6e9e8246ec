// A robot scene's period graph recorded by the engine replays in the native-replay world, in a
// process that never loads the interpreter, exactly as the engine replays it.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/world/rirura_native_world.h"
#include "core/engine.h"
#include "ruzu/graph.h"
#include "ruzu/native/replay_interface.h"
#include "scene_fixture/workshop.h"

namespace yarvel::app::world {
namespace {

using engine::core::Engine;
namespace fixture = engine::scene::fixture;

// Copies the array as plain floats, whatever its element type. The capacity is in bytes, so 28
// bytes give 7 floats.
std::vector<float> floats(const rz::array_base& a) {
  const auto* first = static_cast<const float*>(a.ptr());
  return {first, first + a.capacity() / sizeof(float)};
}

// Searches the libraries mapped into this process, which Linux lists in this file.
bool pythonMapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libpython") != std::string::npos;
}

TEST(EnginePeriodReplay, TheEnginesRecordedPeriodReplaysInTheNativeWorld) {
  engine::core::Json spec;
  spec["solver"] = "featherstone";
  spec["robots"] = {{{"name", "dog"}, {"robot", {{"mjcf", fixture::mjcf("go1/go1.xml")}}}}};
  Engine e(spec);
  // Without a recorded graph there is nothing to save or replay, so the test stops here.
  ASSERT_NE(e.graph, nullptr);
  // The same views are read again after the loop, so they have to refer to the arrays that the
  // graph updates in place.
  const engine::core::StateView state = e.sim->s0_arrays();
  const engine::core::ControlView control = e.sim->ctl_arrays();
  // Each name serves three times: as the graph's parameter, as a key in the description and as the
  // stem of a .bin file. They must agree for the world to bind them.
  const std::vector<std::pair<std::string, rz::array_base>> params = {
      {"joint_q", state.joint_q},
      {"joint_qd", state.joint_qd},
      {"joint_target_q", control.joint_target_q},
      {"body_q", state.body_q}};

  // The scene folder: the graph, each parameter's initial bytes and the description.
  QTemporaryDir dir;
  const std::filesystem::path folder = dir.path().toStdString();
  // Graph and arrays are written before any period runs, so both sides start from the spawn state.
  e.graph->save((folder / "frame").string(), params);
  QJsonObject files;
  for (const auto& [name, array] : params) {
    // Raw bytes in binary mode. The size in the description is the same capacity, so file and
    // entry match.
    std::ofstream(folder / (name + ".bin"), std::ios::binary)
        .write(static_cast<const char*>(array.ptr()),
               static_cast<std::streamsize>(array.capacity()));
    files[QString::fromStdString(name)] =
        QJsonObject{{"bytes", static_cast<qint64>(array.capacity())},
                    {"file", QString::fromStdString(name + ".bin")}};
  }
  const QJsonObject description{{"robot", "go1"},
                                {"solver", "featherstone"},
                                {"substeps", 1},
                                {"frame_dt", 0.02},
                                {"body_count", e.model->body_count},
                                {"joint_coord_count", e.model->joint_coord_count},
                                {"joint_dof_count", e.model->joint_dof_count},
                                {"params", files},
                                {"output", "body_q"},
                                {"robot_nodes", QJsonArray{}}};
  QFile file(QString::fromStdString((folder / "rirura_scene.json").string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QJsonDocument(description).toJson());
  // Flushes the description to disk before the world opens the folder.
  file.close();

  RiruraNativeWorld world(folder);
  // Both sides advance by the same ten periods, 0.2 s at 0.02 s each: the world by its loaded
  // copy, the engine by launching its own graph.
  for (int p = 0; p < 10; ++p) {
    ASSERT_TRUE(world.step()) << nr_last_error();
    rz::capture_launch(*e.graph);
  }
  // Compared without a tolerance: the same graph on the same bytes must give identical floats.
  EXPECT_EQ(world.jointQ(), floats(state.joint_q));
  EXPECT_EQ(world.jointQd(), floats(state.joint_qd));
  EXPECT_EQ(world.bodyQ(), floats(state.body_q));
  // Guards the comparisons above, which two worlds that never moved would also pass.
  EXPECT_NE(world.jointQ(), e.spawn_q);  // the robot settled under gravity meanwhile
  // Checked last, so that a library loaded during the replay would be seen as well.
  EXPECT_FALSE(pythonMapped());
}

}  // namespace
}  // namespace yarvel::app::world
