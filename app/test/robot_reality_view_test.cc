/*
 * Checks how the 3D view turns scene settings into lights, screen points into rays and scene
 * entities into shared geometry. The lighting tests drive the view alone and read back its sun,
 * fill and probe values; the ray test adds a scene whose camera gives the expected origin and
 * direction. The resource test loads a fixture scene twice and swaps one for the other in the same
 * view, so the geometry counts show what is shared and what is let go. Freed geometry goes through
 * Qt's deferred deletion, which that test has to run itself.
 */
#include "app/view/robot_reality_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <set>

#include "app/shell/user_defaults.h"
#include "fixtures_path.h"

namespace yarvel::app::view {
namespace {

using scene::SceneLighting;

// Rotates the unit vector along -z, the direction lights and camera face when unrotated, so two
// rotations are compared by where they point and a roll about that axis makes no difference.
QVector3D shining(const QQuaternion& rotation) { return rotation.rotatedVector({0, 0, -1}); }

TEST(RealityViewLights, SunAndFillFromTheRig) {
  RobotRealityView view;
  view.applyLighting(SceneLighting{}, false);
  // The sun shines from its rig position towards the origin.
  const QVector3D fromSun = -QVector3D(1.5f, 3.0f, 2.0f).normalized();
  EXPECT_NEAR((shining(view.sunRotation()) - fromSun).length(), 0, 1e-5);
  EXPECT_FLOAT_EQ(view.sunBrightness(), 2600 / RobotRealityView::kLuxPerBrightness);
  EXPECT_FLOAT_EQ(view.probeExposure(), 1.0f);
  EXPECT_FALSE(view.fillEnabled()) << "the neutral preset has no fill outside the playground";
  view.applyLighting(SceneLighting{}, true);
  EXPECT_TRUE(view.fillEnabled());
  EXPECT_EQ(view.fillColor(), QColor::fromRgbF(1.0f, 0.93f, 0.86f));
  SceneLighting dim{SceneLighting::Preset::dim, std::nullopt, std::nullopt};
  view.applyLighting(dim, false);
  EXPECT_TRUE(view.fillEnabled());
  EXPECT_FLOAT_EQ(view.probeExposure(), 0.25f);
}

TEST(RealityViewLights, TheSameLightingTwiceChangesNothing) {
  RobotRealityView view;
  view.applyLighting(SceneLighting{}, false);
  QSignalSpy changed(&view, &RobotRealityView::lightingChanged);
  view.applyLighting(SceneLighting{}, false);
  EXPECT_EQ(changed.count(), 0);
  view.applyLighting(SceneLighting{}, true);
  EXPECT_EQ(changed.count(), 1);
}

TEST(RealityViewQueries, RaysThroughTheCentreAndTheTopEdge) {
  scene::RobotScene scene(scene::RobotSetup::defaultScene(), {}, false, false,
                          scene::RobotScene::StartupPolicy::automatic);
  RobotRealityView view;
  view.setSize({800, 600});
  EXPECT_FALSE(view.rayThrough({400, 300}).has_value()) << "no scene, no ray";
  view.setScene(&scene);
  const auto centre = view.rayThrough({400, 300});
  ASSERT_TRUE(centre.has_value());
  EXPECT_EQ(centre->origin, scene.cameraPosition());
  EXPECT_NEAR((centre->direction - shining(scene.cameraRotation())).length(), 0, 1e-5);
  // The field of view is vertical: the top edge's ray is 20° above the centre's.
  const auto top = view.rayThrough({400, 0});
  // Both directions count as unit vectors, so the arc cosine of their dot product is the angle
  // between them in radians: 20 × π / 180 = 0.349 here.
  const float angle = std::acos(QVector3D::dotProduct(top->direction, centre->direction));
  EXPECT_NEAR(angle, 20.0f * 3.1415925f / 180.0f, 1e-4);
}

// The fixture's scene on the direct world: two geoms of one mesh among six entities.
class RealityViewResources : public ::testing::Test {
 protected:
  std::unique_ptr<scene::RobotScene> loaded() {
    scene::RobotScene::Config config;
    config.libraryFolder = folder.filePath("no-library");
    config.defaults = &defaults;
    auto scene = std::make_unique<scene::RobotScene>(
        scene::RobotSetup::initial(QString::fromStdString(test::fixture("hold.xml"))),
        QStringList(), false, false, scene::RobotScene::StartupPolicy::automatic, config);
    scene->load();
    return scene;
  }
  QTemporaryDir folder;
  shell::UserDefaults defaults{folder.filePath("settings.ini")};
};

TEST_F(RealityViewResources, EntitiesOfOneMeshShareOneGeometryAndASceneLeftLetsGoOfItsOwn) {
  const auto first = loaded();
  RobotRealityView view;
  view.setScene(first.get());
  std::set<QQuick3DGeometry*> made;
  QPointer<QQuick3DGeometry> one;
  for (QObject* object : first->entityObjects()) {
    one = view.geometryOf(qobject_cast<scene::SceneEntity*>(object));
    made.insert(one);
  }
  ASSERT_EQ(first->entityObjects().size(), 6);
  EXPECT_EQ(made.size(), 5u) << "the two wedges draw one geometry";
  EXPECT_EQ(view.resources().geometryCount(), 5u);

  const auto second = loaded();
  view.setScene(second.get());
  // No event loop runs at this point, so an object released with deleteLater would still exist;
  // sending the posted DeferredDelete events carries the deletions out before the guarded pointer
  // is read.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(one) << "the first scene's geometry is gone with it";
  EXPECT_EQ(view.resources().geometryCount(), 0u);
}

}  // namespace
}  // namespace yarvel::app::view
