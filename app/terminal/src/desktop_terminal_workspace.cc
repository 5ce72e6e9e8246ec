/*
 * Keeps the list of terminal sessions, the selected one and the panel's visibility, and funnels
 * their changes into the single changed signal. The workspace's own signals are wired to it once,
 * while those of a session are connected just as long as it is selected. Opening or closing a
 * session updates the list first, then the selection, then visibility.
 */
#include "terminal/desktop_terminal_workspace.h"

#include <algorithm>

#include "terminal/desktop_terminal_session.h"
#include "terminal/yarvel_terminal_view.h"

namespace yarvel::terminal {

DesktopTerminalWorkspace& DesktopTerminalWorkspace::shared() {
  // Deliberately never deleted, so no destructor runs during static teardown, after the Qt
  // application is gone.
  static DesktopTerminalWorkspace* workspace = new DesktopTerminalWorkspace();
  return *workspace;
}

DesktopTerminalWorkspace::DesktopTerminalWorkspace(QObject* parent) : QObject(parent) {
  for (auto signal :
       {&DesktopTerminalWorkspace::visibleChanged, &DesktopTerminalWorkspace::sessionsChanged,
        &DesktopTerminalWorkspace::sessionChanged}) {
    connect(this, signal, this, &DesktopTerminalWorkspace::changed);
  }
}

DesktopTerminalWorkspace::~DesktopTerminalWorkspace() = default;

void DesktopTerminalWorkspace::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  emit visibleChanged();
}

void DesktopTerminalWorkspace::setSession(DesktopTerminalSession* session) {
  session_ = session;
  forwardChanges();
  emit sessionChanged();
}

void DesktopTerminalWorkspace::forwardChanges() {
  // Dropping the old connections first keeps a deselected session from raising changed, and keeps
  // selecting the same session twice from doubling it.
  for (const auto& connection : sessionObservation_) disconnect(connection);
  sessionObservation_.clear();
  if (!session_) return;
  for (auto signal :
       {&DesktopTerminalSession::statusChanged, &DesktopTerminalSession::runningChanged,
        &DesktopTerminalSession::logStatusChanged, &DesktopTerminalSession::keepOutputLogChanged,
        &DesktopTerminalSession::hasEndedChanged}) {
    sessionObservation_.push_back(
        connect(session_.data(), signal, this, &DesktopTerminalWorkspace::changed));
  }
}

bool DesktopTerminalWorkspace::allSessionsEnded() const {
  // An empty list counts as all ended.
  return std::all_of(sessions_.begin(), sessions_.end(),
                     [](const DesktopTerminalSession* session) { return session->hasEnded(); });
}

DesktopTerminalSession* DesktopTerminalWorkspace::newSession() {
  // Sessions are children of the workspace, which deletes any still left when it goes.
  auto* session = placement_ ? new DesktopTerminalSession(nextNumber_, *placement_, this)
                             : new DesktopTerminalSession(nextNumber_, this);
  ++nextNumber_;
  sessions_.append(session);
  emit sessionsChanged();
  setSession(session);
  setVisible(true);
  return session;
}

void DesktopTerminalWorkspace::close(DesktopTerminalSession* session) {
  const qsizetype index = sessions_.indexOf(session);
  // Null and sessions not in the list are ignored, so closing twice has no effect.
  if (session == nullptr || index < 0) return;
  session->close();
  sessions_.removeAt(index);
  emit sessionsChanged();
  if (session_ == session) {
    // The index now names the next session, or is clamped to the last. With three sessions,
    // closing index 0 selects the former second; closing index 2 gives min(2, 1) = 1.
    setSession(sessions_.isEmpty() ? nullptr : sessions_[std::min(index, sessions_.size() - 1)]);
  }
  if (sessions_.isEmpty()) setVisible(false);
  // Deferred because the call may come from one of the session's own signals, with its code still
  // on the stack.
  session->deleteLater();
}

void DesktopTerminalWorkspace::toggle() {
  if (visible_) {
    setVisible(false);
    return;
  }
  // newSession() already shows the panel, so the call after it matters when a session exists.
  if (!session_) newSession();
  setVisible(true);
}

void DesktopTerminalWorkspace::chooseSession(DesktopTerminalSession* session) {
  if (session == nullptr || !sessions_.contains(session)) return;
  setSession(session);
  if (session->terminalView()->window() != nullptr) session->terminalView()->forceActiveFocus();
}

}  // namespace yarvel::terminal
