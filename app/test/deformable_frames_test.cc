#include "app/world/deformable_frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace yarvel::app::world {
namespace {

using ::testing::ElementsAre;

info::Deformable deformable(const QString& kind, int64_t vertices, int64_t particles,
                            const std::vector<float>* positions) {
  info::Deformable d;
  d.kind = kind;
  d.vertex_count = vertices;
  d.particle_count = particles;
  d.positions_addr =
      positions ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(positions->data())) : 0;
  return d;
}

TEST(DeformableFrames, MeshKindsCountVerticesAndTheOthersParticles) {
  const DeformableFrames frames({deformable("soft", 100, 7, nullptr),
                                 deformable("sand", 9, 5000, nullptr),
                                 deformable("cloth", 0, 0, nullptr)});
  ASSERT_EQ(frames.slotList().size(), 3u);
  EXPECT_EQ(frames.slotList()[0].floats, 300);
  EXPECT_EQ(frames.slotList()[1].floats, 15000);
  EXPECT_EQ(frames.slotList()[2].floats, 0);
  EXPECT_EQ(frames.slotList()[2].newest.size(), 1u);  // never an empty buffer
}

TEST(DeformableFrames, NothingToRecordLeavesTheVersionAlone) {
  DeformableFrames frames({});
  frames.record(3);
  EXPECT_EQ(frames.version(), 0);
  EXPECT_EQ(frames.newestPeriod(), -1);
}

TEST(DeformableFrames, RecordsKeepThePreviousAndNewestPeriods) {
  std::vector<float> engine{1, 2, 3};
  DeformableFrames frames({deformable("cloth", 1, 0, &engine), deformable("sand", 0, 1, nullptr)});
  const auto& cloth = frames.slotList()[0];

  frames.record(4);
  EXPECT_EQ(frames.prevPeriod(), 4);
  EXPECT_EQ(frames.newestPeriod(), 4);
  EXPECT_EQ(frames.version(), 1);
  EXPECT_THAT(cloth.prev, ElementsAre(1, 2, 3));
  EXPECT_THAT(cloth.newest, ElementsAre(1, 2, 3));

  engine = {4, 5, 6};
  frames.record(5);
  EXPECT_EQ(frames.prevPeriod(), 4);
  EXPECT_EQ(frames.newestPeriod(), 5);
  EXPECT_THAT(cloth.prev, ElementsAre(1, 2, 3));
  EXPECT_THAT(cloth.newest, ElementsAre(4, 5, 6));
  EXPECT_THAT(frames.slotList()[1].newest, ElementsAre(0, 0, 0));  // no source: never filled

  // A period that does not advance collapses both buffers onto the current positions.
  for (const int64_t period : {5, 0}) {
    engine = {7, 8, static_cast<float>(period)};
    frames.record(period);
    EXPECT_EQ(frames.prevPeriod(), period);
    EXPECT_EQ(frames.newestPeriod(), period);
    EXPECT_EQ(cloth.prev, engine);
    EXPECT_EQ(cloth.newest, engine);
  }
  EXPECT_EQ(frames.version(), 4);
}

TEST(DeformableFrames, TheViewBlendsBetweenTheLastTwoPeriodsAtItsDisplayTime) {
  std::vector<float> engine{1, 2, 3};
  DeformableFrames frames({deformable("cloth", 1, 0, &engine)});
  frames.setDisplay(4.25);
  frames.record(4);
  EXPECT_EQ(frames.blendFactor(), 1) << "one frame: nothing to blend";
  frames.record(5);
  const struct {
    std::optional<double> display;
    float f;
  } cases[] = {{4.25, 0.25F}, {7.0, 1}, {3.0, 0}, {std::nullopt, 1}};
  for (const auto& c : cases) {
    frames.setDisplay(c.display);
    EXPECT_FLOAT_EQ(frames.blendFactor(), c.f) << c.display.value_or(-1);
  }
}

TEST(DeformableFrames, CapturedPositionsAreReadLiveAndEmptyWithoutASource) {
  std::vector<float> engine{1, 2, 3, 4, 5, 6};
  DeformableFrames frames({deformable("sand", 0, 2, &engine), deformable("cloth", 4, 0, nullptr)});
  engine[0] = 9;
  EXPECT_THAT(frames.capturePositions(), ElementsAre(ElementsAre(9, 2, 3, 4, 5, 6), ElementsAre()));
  EXPECT_THAT(frames.slotList()[0].newest, ElementsAre(0, 0, 0, 0, 0, 0));  // buffers untouched
}

}  // namespace
}  // namespace yarvel::app::world
