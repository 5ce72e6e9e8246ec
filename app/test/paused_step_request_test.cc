// A paused step's accounting of the batches that carry it out.
#include "app/scene/paused_step_request.h"

#include <gtest/gtest.h>

namespace yarvel::app::scene {
namespace {

// Each case starts with one period completed, and its batch starts at 10 with a count of 4.
// Finishing adds the end minus the start, held between 0 and 4: 12 gives 1 + 2 = 3, 17 is held to
// 1 + 4 = 5, and 8 adds nothing.
TEST(PausedStepRequest, ABatchCountsThePeriodsItRecordedWithinItsOwnCount) {
  struct Case {
    const char* name;
    std::optional<PausedStepRequest::Batch> batch;
    int64_t at;
    int completed;
  };
  const Case cases[] = {
      {"recorded as far as it went", PausedStepRequest::Batch{10, 4}, 14, 5},
      {"ended early", PausedStepRequest::Batch{10, 4}, 12, 3},
      {"recorded beyond its count", PausedStepRequest::Batch{10, 4}, 17, 5},
      {"recorded before its start", PausedStepRequest::Batch{10, 4}, 8, 1},
      {"no batch in flight", std::nullopt, 14, 1},
  };
  for (const Case& c : cases) {
    PausedStepRequest request{6, 5, 1, c.batch, std::nullopt};
    request.finishBatch(c.at, std::nullopt);
    EXPECT_EQ(request.completed, c.completed) << c.name;
    EXPECT_FALSE(request.batch) << c.name;
    EXPECT_FALSE(request.interruption) << c.name;
  }
}

TEST(PausedStepRequest, AFailureEndsOnlyAnUnfinishedRequestThatWasNotInterruptedBefore) {
  PausedStepRequest failing{6, 4, 0, PausedStepRequest::Batch{0, 4}, std::nullopt};
  failing.finishBatch(1, QStringLiteral("solver diverged"));
  EXPECT_EQ(failing.completed, 1);
  EXPECT_EQ(failing.interruption, "solver diverged");
  failing.finishBatch(1, QStringLiteral("a later failure"));
  EXPECT_EQ(failing.interruption, "solver diverged") << "the first reason stays";

  // The count has to be brought up to date before the failure is judged. Judged first, 0 of 4
  // would look unfinished and the request would be marked as interrupted.
  PausedStepRequest lastBatch{4, 4, 0, PausedStepRequest::Batch{0, 4}, std::nullopt};
  lastBatch.finishBatch(4, QStringLiteral("failed after its periods"));
  EXPECT_EQ(lastBatch.completed, 4);
  EXPECT_FALSE(lastBatch.interruption) << "every period was completed";
}

TEST(PausedStepRequest, StoppingAndResumingInterruptOnlyWhilePeriodsAreLeftToHandOver) {
  // All four periods are handed over but none is completed, which tells the two calls apart.
  // interruptHandover looks at what is left to hand over, 4 - 4 = 0, and does nothing;
  // interruptUnfinished looks at what is left to complete, 4 - 0 = 4, and sets the reason.
  PausedStepRequest handedOver{4, 4, 0, PausedStepRequest::Batch{0, 4}, std::nullopt};
  handedOver.interruptHandover(QStringLiteral("The scene stopped during stepping."));
  EXPECT_FALSE(handedOver.interruption) << "its batch finishes it";
  handedOver.interruptUnfinished(QStringLiteral("The simulation scene is rebuilding."));
  EXPECT_EQ(handedOver.interruption, "The simulation scene is rebuilding.");
  EXPECT_FALSE(handedOver.handingOver());
}

}  // namespace
}  // namespace yarvel::app::scene
