// Robot names resolved to catalogue robots or uploaded folders, with the records they write.
#include "app/engine_host/engine_robot.h"

#include <gtest/gtest.h>

namespace yarvel::app::engine_host {
namespace {

namespace fs = std::filesystem;

// Small hand-built catalogues go through two steps here: forRobot picks a catalogue entry or an
// uploaded folder for a robot name, and spec turns that pick into the record with its file paths.
// Entries differ in their id and in the two optional sources, so a different path or catalogue
// name comes from those. The catalogue lookup is handed to spec as a function, which lets a test
// choose what it answers.
EngineRobotSpec entry(const QString& id, std::optional<QString> assets,
                      std::optional<QString> bundled) {
  EngineRobotSpec spec;
  spec.id = id;
  spec.name = id.toUpper();
  spec.assets = std::move(assets);
  spec.bundled = std::move(bundled);
  spec.usd = "robot.usd";
  // The order is x, y, z, w: sin 22.5° on z and cos 22.5° as w, so the yaw read back is pi/4,
  // about 0.7853982.
  spec.spawn_quat = std::vector<float>{0, 0, 0.38268343f, 0.92387953f};  // 45° about z
  return spec;
}

// Answers that no item has a folder, which makes spec fall back to the library folder.
const EngineRobot::CatalogFolder kNoCatalogue = [](const QString&) {
  return std::optional<fs::path>();
};

TEST(EngineRobot, PlaygroundNamesResolveToTheirCatalogueEntries) {
  const std::vector<EngineRobotSpec> robots = {entry("go2", std::nullopt, "go2_folder"),
                                               entry("g1_29dof", "unitree/g1", std::nullopt)};
  // The name equals neither the id "g1_29dof" nor the name "G1_29DOF", so the match has to be
  // looser than equality.
  const auto g1 = EngineRobot::forRobot("G1 humanoid", robots, {});
  ASSERT_TRUE(g1.has_value());
  EXPECT_EQ(g1->robotSpec->id, "g1_29dof");
  EXPECT_EQ(g1->catalogName, "unitree/g1");
  EXPECT_FALSE(g1->uploadedFolder.has_value());
  EXPECT_NEAR(g1->spawnYaw, 0.7853982f, 1e-6);
  // The online catalogue's folder, else the library folder itself.
  const auto online = [](const QString& item) {
    return std::optional(fs::path("/cache") / item.toStdString());
  };
  EXPECT_EQ(g1->spec(online, "/lib").usd, "/cache/unitree/g1/robot.usd");
  EXPECT_EQ(g1->spec(kNoCatalogue, "/lib").usd, "/lib/robot.usd");

  const auto go2 = EngineRobot::forRobot("Go2", robots, {});
  ASSERT_TRUE(go2.has_value());
  EXPECT_FALSE(go2->catalogName.has_value());
  // A bundled folder goes between the library folder and the usd file name.
  EXPECT_EQ(go2->spec(kNoCatalogue, "/lib").usd, "/lib/go2_folder/robot.usd");
}

TEST(EngineRobot, AnUploadedRobotResolvesToItsFolderAndDescribesItself) {
  const std::vector<EngineRobotSpec> robots = {entry("go2", std::nullopt, "go2_folder")};
  const auto mine = EngineRobot::forRobot("my arm", robots, {{"my arm", "/uploads/my_arm"}});
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->uploadedFolder, "/uploads/my_arm");
  EXPECT_FALSE(mine->robotSpec.has_value());
  EXPECT_FALSE(mine->catalogName.has_value());
  // Without a catalogue entry there is no spawn quaternion to take a yaw from, so it stays 0.
  EXPECT_EQ(mine->spawnYaw, 0);
  const world::EngineSpec::Robot record = mine->spec(kNoCatalogue, "/lib");
  EXPECT_FALSE(record.usd || record.mjcf || record.policy);
  // A catalogue robot wins over an upload of the same name; an unknown name resolves to nothing.
  EXPECT_TRUE(EngineRobot::forRobot("go2", robots, {{"go2", "/uploads/go2"}})->robotSpec);
  EXPECT_FALSE(EngineRobot::forRobot("nobody", robots, {}).has_value());
}

}  // namespace
}  // namespace yarvel::app::engine_host
