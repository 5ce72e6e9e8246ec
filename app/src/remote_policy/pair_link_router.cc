/*
 * Hands a pairing code that came from a link to a robot, then follows how that pairing goes. A
 * code waits in `incoming` until route() finds a scene that can take it. routeNow() then consumes
 * it: with a robot selected it fills `active`, otherwise it parks the code in `sheetCode` and
 * opens the build library. The status model keeps its own copy of such an Active, listens to the
 * client's changes and derives from them a status line, an error flag and the moment to ask for
 * closing.
 */
#include "app/remote_policy/pair_link_router.h"

#include "app/logging.h"

namespace yarvel::app::remote_policy {

// Splits a six-character code for reading, "123456" to "123 456"; a code of another length is
// returned as it is.
QString shownPairingCode(const QString& code) {
  if (code.size() != 6) return code;
  return code.left(3) + QLatin1Char(' ') + code.right(3);
}

PairLinkRouterModel& PairLinkRouterModel::shared() {
  static PairLinkRouterModel router;
  return router;
}

void PairLinkRouterModel::setIncoming(std::optional<QString> code) {
  incoming = std::move(code);
  emit changed();
}

void PairLinkRouterModel::setSheetCode(std::optional<QString> code) {
  sheetCode = std::move(code);
  emit changed();
}

void PairLinkRouterModel::setActive(std::optional<Active> value) {
  active = std::move(value);
  emit changed();
}

QString PairLinkRouterModel::bannerText() const {
  if (!sheetCode) return {};
  return QStringLiteral("Pairing code ") + shownPairingCode(*sheetCode) +
         QStringLiteral(" from a link: pick a robot, then Remote Control. The code is filled in.");
}

void PairLinkRouterModel::route(RoutingScene scene) {
  retry_.stop();
  // Without this disconnect each route() would add one more timeout handler, and the older ones
  // would still run with the scenes they captured.
  retry_.disconnect();
  if (!incoming) return;
  // A scene that has no canTakeCode hook counts as ready.
  if (!scene.canTakeCode || scene.canTakeCode()) {
    routeNow(scene);
    return;
  }
  retry_.setInterval(200);
  // The scene is captured by value because the timer fires after this call has returned. Every 200
  // ms the handler checks again, and it gives up once the code has been taken elsewhere.
  connect(&retry_, &QTimer::timeout, this, [this, scene] {
    if (!incoming) {
      retry_.stop();
      return;
    }
    if (scene.canTakeCode && !scene.canTakeCode()) return;
    retry_.stop();
    routeNow(scene);
  });
  retry_.start();
}

void PairLinkRouterModel::routeNow(const RoutingScene& scene) {
  if (!incoming) return;
  const QString code = *incoming;
  // The code is cleared before the scene's hooks run, so a nested call from one of them finds
  // nothing to route and the code is used once.
  incoming.reset();
  const auto selected = scene.selectedRobot ? scene.selectedRobot() : std::nullopt;
  if (selected) {
    qCInfo(lcRemotePolicy).noquote()
        << QStringLiteral("[link] pairing %1 with code %2").arg(selected->second, code);
    if (scene.closeLibrary) scene.closeLibrary();
    // The new UUID keeps two pairings apart even when robot and code are the same.
    active = Active{selected->first, selected->second, code, QUuid::createUuid()};
  } else {
    qCInfo(lcRemotePolicy).noquote()
        << QStringLiteral(
               "[link] no robot here takes a remote policy: Build \u2192 Robots with code %1")
               .arg(code);
    active.reset();
    if (scene.openBuildLibrary) scene.openBuildLibrary();
    sheetCode = code;
  }
  // The fields are set directly rather than through the setters, so listeners get one signal,
  // after all of them are in place.
  emit changed();
}

PairLinkStatusModel::PairLinkStatusModel(RemotePolicyClientModel* client,
                                         PairLinkRouterModel::Active active, QObject* parent)
    : QObject(parent), client_(client), active_(std::move(active)) {
  closeTimer_.setSingleShot(true);
  closeTimer_.setInterval(kCloseAfterMs);
  connect(&closeTimer_, &QTimer::timeout, this, &PairLinkStatusModel::closeRequested);
  if (client_) {
    connect(client_, &RemotePolicyClientModel::changed, this, &PairLinkStatusModel::statusChanged);
  }
  // Picks up the state the client is already in, for which no change signal may follow.
  statusChanged();
}

PairLinkStatusModel::~PairLinkStatusModel() = default;

void PairLinkStatusModel::statusChanged() {
  if (!client_) return;
  using Kind = RemotePolicyClientModel::StatusKind;
  const auto status = client_->status();
  switch (status.kind) {
    case Kind::idle:
    case Kind::pairing:
    case Kind::connecting:
      // An earlier failure_ survives these states, so line() still shows it while a new attempt is
      // under way.
      break;
    case Kind::connected:
    case Kind::waiting:
    case Kind::warmingUp:
      failure_.reset();
      break;
    case Kind::disconnected:
      failure_ = status.message.empty() ? QStringLiteral("disconnected")
                                        : QString::fromStdString(status.message);
      // A dead code is not tried again.
      if (status.message == "unknown or expired code") client_->disconnectClient();
      break;
  }
  // The automatic close is keyed on whether the status is connected: a wait that ends early
  // because the key changed closes at once all the same.
  const bool connected = client_->status().kind == Kind::connected;
  // A repeated connected status leaves the running timer alone, so further changes while connected
  // don't postpone the close.
  if (connectedKey_ != connected) {
    const bool waiting = closeTimer_.isActive();
    closeTimer_.stop();
    connectedKey_ = connected;
    if (waiting) emit closeRequested();
    if (connected) closeTimer_.start();
  }
  emit changed();
}

QString PairLinkStatusModel::line() const {
  if (!client_) return {};
  using Kind = RemotePolicyClientModel::StatusKind;
  const auto kind = client_->status().kind;
  if (kind == Kind::waiting || kind == Kind::warmingUp) {
    return active_.name + QStringLiteral(": ") + client_->statusLineText();
  }
  if (kind == Kind::connected) {
    QString text = active_.name + QStringLiteral(" paired with ") +
                   QString::fromStdString(client_->serverName().value_or("the robot brain"));
    if (client_->policyName())
      text += QStringLiteral(" \u00b7 ") + QString::fromStdString(*client_->policyName());
    return text;
  }
  if (failure_) {
    return QStringLiteral("Couldn't pair ") + active_.name + QStringLiteral(" with code ") +
           shownPairingCode(active_.code) + QStringLiteral(": ") + *failure_;
  }
  return QStringLiteral("Pairing ") + active_.name + QStringLiteral(" \u00b7 code ") +
         shownPairingCode(active_.code) + QStringLiteral("\u2026");
}

// A recorded failure counts as long as the client isn't live, which includes a retry that is still
// pairing or connecting.
bool PairLinkStatusModel::isError() const {
  if (!client_) return false;
  using Kind = RemotePolicyClientModel::StatusKind;
  const auto kind = client_->status().kind;
  const bool live = kind == Kind::waiting || kind == Kind::warmingUp || kind == Kind::connected;
  return !live && failure_.has_value();
}

}  // namespace yarvel::app::remote_policy
