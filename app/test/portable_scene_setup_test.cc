// The floor rules of saved asset states: the declared floor height and the states moved to it.
#include "app/scene/portable_scene_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace yarvel::app::scene {
namespace {

using ::testing::ElementsAre;
using AssetState = world::EngineSpec::AssetState;

TEST(DeclaredFloorZ, IsTheSpawnHeightOfADefinitionWithASpawnPoint) {
  const struct {
    std::optional<QString> definition;
    std::optional<float> floor;
  } cases[] = {
      {R"({"spawn": [0, 0], "spawn_height": 0.75})", 0.75F},
      {R"({"spawn": [1, 2, 0.5], "spawn_height": -0.2})", -0.2F},
      {R"({"spawn": [0], "spawn_height": 0.75})", std::nullopt},
      {R"({"spawn_height": 0.75})", std::nullopt},
      {R"({"spawn": [0, 0]})", std::nullopt},
      {R"({"spawn": [0, "x"], "spawn_height": 0.75})", std::nullopt},
      {R"({"spawn": [0, 0], "spawn_height": "0.75"})", std::nullopt},
      // Finite in double precision, infinite in single.
      {R"({"spawn": [0, 0], "spawn_height": 1e39})", std::nullopt},
      {R"([0, 0])", std::nullopt},
      {"not JSON", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortableSceneSetup::declaredFloorZ(c.definition), c.floor)
        << c.definition.value_or("(none)").toStdString();
  }
}

TEST(RebasedAssetStates, RaisePlacementsAndFreeRootPositionsAndStopVelocities) {
  const QUuid proven = QUuid::createUuid();
  const QUuid unproven = QUuid::createUuid();
  // Builds the key of a saved item: its kind, then the id in upper case without braces. The set of
  // proven ids holds plain ids, so a different spelling here would keep them from matching their
  // states.
  const auto key = [](const char* kind, const QUuid& id) {
    return QString::fromLatin1(kind) + id.toString(QUuid::WithoutBraces).toUpper();
  };
  // This robot is left out of the proven ids on purpose. Its joint keys say which value is the
  // root's height, so no proof is needed.
  const QString keyed = key("robot:", unproven);
  const QString object = key("object:", QUuid::createUuid());
  const QString other = key("robot:", QUuid::createUuid());
  // A free root stores its position in 0 to 2 and its rotation in 3 to 6; the last value belongs
  // to another joint. Without keys these places are only an assumption, so the robot has to be
  // known to stand on a free root.
  const std::vector<double> root{1, 2, 0.3, 0, 0, 0, 1, 0.5};
  const std::map<QString, AssetState> states{
      // Keyed coordinates: only the free joint's ("4") position components 0-2 of its own item.
      {keyed,
       {{},
        {1, 2, 0.3, 0.5, 0.6},
        {0.1, 0.2},
        std::vector<QString>{keyed + "|root|4|0", keyed + "|root|4|2", keyed + "|root|4|3",
                             "robot:OTHER|root|4|2", keyed + "|knee|1|0"},
        std::nullopt,
        std::nullopt}},
      // Unkeyed coordinates of a robot known to stand on a free root.
      {key("robot:", proven), {{}, root, {0.4, 0.4}, std::nullopt, std::nullopt, std::nullopt}},
      // Unkeyed coordinates of any other robot are left alone.
      {other, {{}, root, {}, std::nullopt, std::nullopt, std::nullopt}},
      {object, {{0, 0, 0.1, 0, 0, 0, 1}, {}, {}, std::nullopt, std::nullopt, 1.5}},
  };
  // The floor moves from 0.1 to 0.35, a rise of 0.25. In the keyed robot only the second value is
  // component 2 of its own free joint, so 2 becomes 2.25. The third is a rotation component, the
  // fourth names another robot and the fifth is the knee, so all three stay.
  const auto rebased = PortableSceneSetup::rebasedAssetStates(states, 0.1F, 0.35F, {proven});
  ASSERT_EQ(rebased.size(), states.size());
  // 0.1F and 0.35F are not exact, so their difference is slightly off 0.25 and raised values are
  // compared within 1e-6.
  const auto near = [](const std::vector<double>& values) {
    std::vector<::testing::Matcher<double>> each;
    for (double v : values) each.push_back(::testing::DoubleNear(v, 1e-6));
    return ::testing::ElementsAreArray(each);
  };
  EXPECT_THAT(rebased.at(keyed).joint_q, near({1, 2.25, 0.3, 0.5, 0.6}))
      << "the key, not the place, names the height";
  EXPECT_THAT(rebased.at(keyed).joint_qd, ElementsAre(0, 0));
  EXPECT_EQ(rebased.at(keyed).joint_keys, states.at(keyed).joint_keys);
  // Only the height at index 2 moves, 0.3 + 0.25 = 0.55, while both velocities drop from 0.4 to
  // zero. The object's placement follows the same rule, 0.1 + 0.25 = 0.35.
  EXPECT_THAT(rebased.at(key("robot:", proven)).joint_q, near({1, 2, 0.55, 0, 0, 0, 1, 0.5}));
  EXPECT_THAT(rebased.at(key("robot:", proven)).joint_qd, ElementsAre(0, 0));
  EXPECT_EQ(rebased.at(other).joint_q, root) << "an unproven unkeyed root stays";
  EXPECT_THAT(rebased.at(object).placement, near({0, 0, 0.35, 0, 0, 0, 1}));
  EXPECT_EQ(rebased.at(object).scale, 1.5);

  // An infinite target would make every height infinite, so the states have to come back exactly
  // as they were given.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(PortableSceneSetup::rebasedAssetStates(states, 0, inf, {proven}), states)
      << "an unusable height moves nothing and keeps the velocities";
  EXPECT_THAT(PortableSceneSetup::rebasedAssetStates(states, 0.2F, 0.2F, {proven})
                  .at(key("robot:", proven))
                  .joint_qd,
              ElementsAre(0, 0))
      << "the same height still stops every item";
}

}  // namespace
}  // namespace yarvel::app::scene
