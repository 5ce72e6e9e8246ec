// The scene controller's paused stepping: a request to advance the paused engine world by whole
// periods, which the frame loop hands to engine batches, and the wait for its end.
#include <QTimer>
#include <algorithm>

#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

// Measured on the config clock from the moment the request is accepted. It is checked only at each
// poll, so a request can end slightly later than this.
constexpr double kStepDeadlineSeconds = 50;
constexpr int kPollMilliseconds = 30;
// Frames the paused view keeps drawing after a step, so that its last state is shown.
constexpr int kDrawFramesAfterStep = 3;

QJsonObject refusal(int periods, const QString& error) {
  return {{"ok", false}, {"requested_periods", periods}, {"stepped_periods", 0}, {"error", error}};
}

}  // namespace

// A refusal calls reply before this function returns, while an accepted request normally answers
// later from a poll. Only one request may be open at a time, since there is one slot for the step
// and one for its reply.
void RobotScene::stepPaused(int periods, std::function<void(QJsonObject)> reply,
                            common::CancelToken cancel) {
  std::optional<QString> refused;
  if (periods < 1) {
    refused = QStringLiteral("Choose a positive whole number of periods.");
  } else if (playing_) {
    refused = QStringLiteral("Pause the simulation before stepping.");
  } else if (pausedStep_) {
    refused = QStringLiteral("Another paused step request is still running.");
  } else if (!engine_ || engineRebuilding_) {
    refused = QStringLiteral("The scene is not ready to step.");
  }
  if (refused) {
    reply(refusal(periods, *refused));
    return;
  }
  auto request = std::make_shared<PausedStepRequest>();
  request->requested = periods;
  // The request and its reply are stored before start() and the first wait, because a token that
  // is already cancelled makes awaitPausedStep answer at once.
  pausedStep_ = request;
  pausedStepReply_ = std::move(reply);
  start();
  stepDrawFrames_ = kDrawFramesAfterStep;
  awaitPausedStep(std::move(request), config_.clock(), std::move(cancel));
}

void RobotScene::awaitPausedStep(std::shared_ptr<PausedStepRequest> request, double startedAt,
                                 common::CancelToken cancel) {
  // Completion is tested first, so work that finished by the time of a late poll still counts as
  // done despite a cancel or deadline.
  if (request->unfinished()) {
    if (cancel.cancelled()) {
      request->interruption = QStringLiteral("Stepping was cancelled.");
    } else if (config_.clock() - startedAt >= kStepDeadlineSeconds) {
      request->interruption = QStringLiteral("Stepping reached its request deadline.");
    } else {
      // With this object as context, Qt drops the pending poll if the controller is destroyed.
      QTimer::singleShot(kPollMilliseconds, this,
                         [=, this] { awaitPausedStep(request, startedAt, cancel); });
      return;
    }
  }
  replyToPausedStep(*request);
}

void RobotScene::replyToPausedStep(const PausedStepRequest& request) {
  const auto reply = std::exchange(pausedStepReply_, nullptr);
  QJsonObject answer{{"ok", !request.interruption && request.completed == request.requested},
                     {"requested_periods", request.requested},
                     {"stepped_periods", request.completed}};
  if (request.interruption) answer["error"] = *request.interruption;
  // Periods already handed to the engine aren't taken back by an interruption. With 8 submitted
  // and 5 completed, the answer reports 3 in flight.
  if (const int inFlight = request.submitted - request.completed; inFlight > 0) {
    answer["in_flight_periods"] = inFlight;
  }
  // Both slots are emptied before the callback runs, so it may ask for another step itself. The
  // caller's shared pointer keeps `request` alive past this reset.
  pausedStep_.reset();
  reply(answer);
}

double RobotScene::pausedStepCredit() const {
  if (!pausedStepOwed()) return 0;
  // Only periods not yet submitted are owed, one batch at most. With 10 requested, 4 submitted and
  // room in the batch, the credit is 6 periods; the tiny factor keeps rounding from leaving it
  // just short of a whole number.
  const int periods = std::min(pausedStep_->requested - pausedStep_->submitted, kMaxBatchPeriods);
  return periods * enginePeriod_ * 1.000001;
}

}  // namespace yarvel::app::scene
