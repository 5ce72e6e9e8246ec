// The robot and policy catalogues: where they are found, how a bad file reads, lookups, and the
// robot record made from an entry.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <fstream>
#include <numbers>

#include "app/engine_host/catalog_file.h"
#include "app/engine_host/engine_robot_spec.h"
#include "app/engine_host/policy_spec.h"
#include "app/scene/robot_setup.h"

namespace yarvel::app::engine_host {
namespace {

namespace fs = std::filesystem;

struct Catalogues : ::testing::Test {
  QTemporaryDir folder;
  fs::path root() const { return folder.path().toStdString(); }
  // Makes missing parent folders first, so a relative path may have several parts. The temporary
  // stream closes at the end of its statement, so the file is complete when the path is returned.
  fs::path write(const fs::path& relative, const std::string& text) const {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
};

EngineRobotSpec robotNamed(const QString& id, const QString& name,
                           std::optional<QString> assets = std::nullopt,
                           std::optional<QString> bundled = std::nullopt) {
  EngineRobotSpec spec;
  spec.id = id;
  spec.name = name;
  spec.assets = std::move(assets);
  spec.bundled = std::move(bundled);
  return spec;
}

// Derives the file names from the id, so policy "walk" has walk.onnx and walk.yaml. The default
// mark has three states: absent, false and true.
PolicySpec policy(const QString& id, const QString& robot, std::optional<bool> isDefault) {
  return PolicySpec{id,           id,     robot,        "rirura", id + ".onnx",
                    id + ".yaml", "ours", std::nullopt, isDefault};
}

TEST_F(Catalogues, ThePackagedCatalogueWinsOverTheTopLevelOne) {
  EXPECT_FALSE(EngineRobotSpec::bundledURL(root()));
  write("robots.json", R"({"robots":[]})");
  EXPECT_EQ(EngineRobotSpec::bundledURL(root()), root() / "robots.json");
  write("app_packages/robots.json", R"({"robots":[]})");
  EXPECT_EQ(EngineRobotSpec::bundledURL(root()), root() / "app_packages/robots.json");
  // Both robots.json files exist by now, yet no policy catalogue is found: the two kinds are
  // looked up separately.
  EXPECT_FALSE(PolicySpec::bundledURL(root()));
}

TEST_F(Catalogues, OneBadEntryEmptiesTheWholeCatalogue) {
  // The "extra" key is unknown to the loader and must be ignored, not refused.
  const fs::path good = write("good.json", R"({"robots":[{"id":"go2","name":"Go2","spawn_z":0.4,
      "policy":{"yaml":"p.yaml","onnx":"p.onnx"},"extra":1}]})");
  const auto robots = EngineRobotSpec::load(good);
  ASSERT_EQ(robots.size(), 1u);
  // The literal has to be a float, since 0.4F and 0.4 are different numbers and the comparison is
  // exact.
  EXPECT_EQ(robots[0].spawn_z, 0.4F);
  EXPECT_EQ(robots[0].policy, (EngineRobotSpec::Policy{"p.yaml", "p.onnx"}));

  // The second entry has no name. The whole load throws, so the valid first entry is lost as well.
  const fs::path bad = write("bad.json", R"({"robots":[{"id":"go2","name":"Go2"},{"id":"g1"}]})");
  EXPECT_THROW(EngineRobotSpec::load(bad), world::DecodingError);
  // loadOrEmpty turns the decoding error into an empty list, and does the same for a path with no
  // file behind it.
  EXPECT_TRUE(loadOrEmpty(std::optional<fs::path>(bad), &EngineRobotSpec::load).empty());
  EXPECT_TRUE(
      loadOrEmpty(std::optional<fs::path>(root() / "missing.json"), &PolicySpec::load).empty());
  const fs::path policies =
      write("p.json", R"({"policies":[{"id":"w","title":"Walk","robot_id":"go2",
      "convention":"c","onnx":"w.onnx","config":"w.yaml","source":"s","default":true}]})");
  EXPECT_EQ(PolicySpec::load(policies)[0].isDefault, true);
}

TEST(RobotCatalogue, FindTakesTheFirstEntryMatchingAnyName) {
  // "Go2" is the name of the first entry and the id of the second. The first one wins, so list
  // order counts and an id has no priority over a name. The assets name matches too, but letter
  // case must agree.
  const std::vector<EngineRobotSpec> specs{robotNamed("a", "Go2"), robotNamed("Go2", "Other"),
                                           robotNamed("c", "C", "org/c")};
  EXPECT_EQ(EngineRobotSpec::find("Go2", specs)->id, "a");
  EXPECT_EQ(EngineRobotSpec::find("org/c", specs)->id, "c");
  EXPECT_FALSE(EngineRobotSpec::find("go2", specs));
}

TEST(PolicyCatalogue, DefaultsComeFirstEachGroupInListOrder) {
  // X belongs to another robot and is dropped. P2 and P4 are marked default and lead in list
  // order; P1 with no mark and P3 with false rank the same, so they follow in list order.
  const std::vector<PolicySpec> policies{policy("P1", "r", std::nullopt),
                                         policy("X", "other", true), policy("P2", "r", true),
                                         policy("P3", "r", false), policy("P4", "r", true)};
  std::vector<QString> ids;
  for (const PolicySpec& p : PolicySpec::forRobot("r", policies)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<QString>{"P2", "P4", "P1", "P3"}));
}

TEST(RobotCatalogue, SpawnYawComesFromTheQuaternionOrTheOwnPolicy) {
  EngineRobotSpec withPolicy = robotNamed("a", "A");
  withPolicy.policy = EngineRobotSpec::Policy{"p.yaml", "p.onnx"};
  // Without a quaternion, an entry with its own policy starts turned by a quarter turn; one with
  // neither starts at zero.
  EXPECT_NEAR(withPolicy.spawnYaw(), std::numbers::pi / 2, 1e-4);
  EXPECT_EQ(robotNamed("b", "B").spawnYaw(), 0.0F);
  EngineRobotSpec turned = robotNamed("c", "C");
  // The parts are in the order x, y, z, w, so this is a half turn about z: 2 * atan2(1, 0) = pi.
  turned.spawn_quat = std::vector<float>{0, 0, 1, 0};
  EXPECT_NEAR(turned.spawnYaw(), std::numbers::pi, 1e-6);
  // A list too short to be a quaternion is ignored, and with no policy to fall back on the yaw is
  // zero.
  turned.spawn_quat = std::vector<float>{0, 0};
  EXPECT_EQ(turned.spawnYaw(), 0.0F);
}

TEST(RobotCatalogue, TheRobotRecordResolvesItsPolicy) {
  EngineRobotSpec spec = robotNamed("go2", "Go2");
  spec.usd = "go2.usda";
  spec.policy = EngineRobotSpec::Policy{"own.yaml", "own.onnx"};
  spec.hold_kp = 40;
  // This folder need not exist, because the record only joins paths and opens nothing.
  const fs::path folder = "/lib/go2";

  // The catalogue policy matches through robot id "go2", needs no default mark, and wins over the
  // entry's own files. Those two fields then stay empty, so the record never carries both forms.
  const auto fromCatalogue =
      spec.robot(folder, std::nullopt, {policy("walk", "go2", std::nullopt)});
  EXPECT_EQ(fromCatalogue.usd, "/lib/go2/go2.usda");
  EXPECT_EQ(fromCatalogue.policy,
            (world::EngineSpec::Policy{"/lib/go2/walk.onnx", "/lib/go2/walk.yaml", "rirura"}));
  EXPECT_FALSE(fromCatalogue.policy_yaml);
  EXPECT_FALSE(fromCatalogue.policy_onnx);
  EXPECT_FALSE(fromCatalogue.mjcf);
  EXPECT_EQ(fromCatalogue.hold_kp, 40.0F);

  const world::EngineSpec::Policy given{"g.onnx", "g.yaml", "given"};
  // A policy given by the caller beats even a default from the catalogue. It is passed on
  // unchanged, without the folder in front of its paths.
  EXPECT_EQ(spec.robot(folder, given, {policy("walk", "go2", true)}).policy, given);

  // With no given policy and an empty catalogue, the entry's own files are the last resort, joined
  // to the folder.
  const auto ownFiles = spec.robot(folder, std::nullopt, {});
  EXPECT_FALSE(ownFiles.policy);
  EXPECT_EQ(ownFiles.policy_yaml, "/lib/go2/own.yaml");
  EXPECT_EQ(ownFiles.policy_onnx, "/lib/go2/own.onnx");
}

TEST(RobotCatalogue, TheFolderComesFromTheOnlineCatalogueOrTheLibrary) {
  // Finds a folder for whatever id it gets, so the results below depend only on which fields the
  // entry has.
  const auto catalogue = [](const QString& id) -> std::optional<fs::path> {
    return fs::path("/cache") / id.toStdString();
  };
  // Has both an online id and a bundled folder; the online one is used.
  const EngineRobotSpec online = robotNamed("a", "A", "org/a", "a");
  EXPECT_EQ(online.folder(catalogue, fs::path("/lib")), fs::path("/cache/org/a"));
  const EngineRobotSpec bundled = robotNamed("b", "B", std::nullopt, "b_folder");
  EXPECT_EQ(bundled.folder(catalogue, fs::path("/lib")), fs::path("/lib/b_folder"));
  // A bundled name needs a library root to stand in, and an entry with neither name has no folder
  // even when both sources exist.
  EXPECT_FALSE(bundled.folder(catalogue, std::nullopt));
  EXPECT_FALSE(robotNamed("c", "C").folder(catalogue, fs::path("/lib")));
}

TEST(ShippedRobotCatalogue, HoldsTheDefaultRobotAndEveryEntrysModelShips) {
  const fs::path bundle = YARVEL_BUNDLE_DIR;
  const auto file = EngineRobotSpec::bundledURL(bundle);
  // Must stop the test on failure, since the next line dereferences the optional.
  ASSERT_EQ(file, bundle / "app_packages/robots.json");
  const std::vector<EngineRobotSpec> robots = EngineRobotSpec::load(*file);
  ASSERT_FALSE(robots.empty());
  EXPECT_TRUE(EngineRobotSpec::find(scene::RobotSetup::defaultScene().robotName(), robots))
      << "the default scene opens on the engine world";
  // Finds nothing online, so each shipped robot must resolve inside the bundle's own library; an
  // entry available only online fails here.
  const auto noCatalogue = [](const QString&) -> std::optional<fs::path> { return std::nullopt; };
  for (const EngineRobotSpec& robot : robots) {
    const auto folder = robot.folder(noCatalogue, bundle / "RobotLibrary");
    ASSERT_TRUE(folder) << robot.id.toStdString();
    const world::EngineSpec::Robot record = robot.robot(*folder, std::nullopt, {});
    // The USD model is preferred and the MJCF one is used when there is none. The path is then
    // checked on disk.
    const std::optional<QString> model = record.usd ? record.usd : record.mjcf;
    ASSERT_TRUE(model) << robot.id.toStdString();
    EXPECT_TRUE(fs::is_regular_file(model->toStdString())) << model->toStdString();
  }
}

}  // namespace
}  // namespace yarvel::app::engine_host
