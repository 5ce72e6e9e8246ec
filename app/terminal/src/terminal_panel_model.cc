/*
 * Holds the terminal panel's height, resize handle and close-confirmation state, and answers what
 * the panel shows of the workspace's current session. Dragging and stepping both end in setHeight,
 * while the height to display is read from contentHeight, which caps the stored value to the
 * available space. The session getters read the workspace on demand and cache nothing, so the
 * forwarded changed signal is what tells readers to ask again.
 */
#include "terminal/terminal_panel_model.h"

#include <algorithm>
#include <cmath>

#include "terminal/desktop_terminal_session.h"
#include "terminal/desktop_terminal_workspace.h"

namespace yarvel::terminal {

DesktopTerminalPanelModel::DesktopTerminalPanelModel(QObject* parent)
    : DesktopTerminalPanelModel(&DesktopTerminalWorkspace::shared(), parent) {}

DesktopTerminalPanelModel::DesktopTerminalPanelModel(DesktopTerminalWorkspace* workspace,
                                                     QObject* parent)
    : QObject(parent), workspace_(workspace) {
  connect(workspace, &DesktopTerminalWorkspace::changed, this,
          &DesktopTerminalPanelModel::workspaceChanged);
}

void DesktopTerminalPanelModel::setAvailableHeight(qreal height) {
  if (availableHeight_ == height) return;
  availableHeight_ = height;
  emit heightsChanged();
}

void DesktopTerminalPanelModel::setHeight(qreal height) {
  if (height_ == height) return;
  height_ = height;
  emit heightsChanged();
}

qreal DesktopTerminalPanelModel::maxHeight() const {
  return std::max<qreal>(availableHeight_ - (kHeaderHeight + kHandleHeight), 0);
}

// height_ is not reduced when the available space shrinks, so the chosen height comes back once
// there is room again.
qreal DesktopTerminalPanelModel::contentHeight() const { return std::min(maxHeight(), height_); }

void DesktopTerminalPanelModel::setResizeHovered(bool hovered) {
  if (resizeHovered_ == hovered) return;
  resizeHovered_ = hovered;
  emit handleChanged();
}

QString DesktopTerminalPanelModel::resizeValue() const {
  return QStringLiteral("%1 points high").arg(static_cast<qint64>(std::trunc(contentHeight())));
}

void DesktopTerminalPanelModel::setConfirmClose(bool shown) {
  if (confirmClose_ == shown) return;
  confirmClose_ = shown;
  emit confirmCloseChanged();
}

bool DesktopTerminalPanelModel::showsContent() const {
  return workspace_ && workspace_->visible() && workspace_->session() != nullptr;
}

bool DesktopTerminalPanelModel::showsSessionMenu() const {
  return workspace_ && workspace_->sessions().size() >= 2 && workspace_->session() != nullptr;
}

QString DesktopTerminalPanelModel::sessionMenuTitle() const {
  if (!workspace_ || workspace_->session() == nullptr) return {};
  return QStringLiteral("Shell %1").arg(workspace_->session()->number());
}

QStringList DesktopTerminalPanelModel::sessionTitles() const {
  QStringList titles;
  if (!workspace_) return titles;
  for (const auto* session : workspace_->sessions()) {
    titles << QStringLiteral("Shell %1").arg(session->number());
  }
  return titles;
}

bool DesktopTerminalPanelModel::pasteEnabled() const {
  return workspace_ && workspace_->session() != nullptr && workspace_->session()->running();
}

void DesktopTerminalPanelModel::dragChanged(qreal translation) {
  const bool started = !dragHeight_;
  // The translation counts from the start of the drag, so the starting height is captured once.
  // From 200, translations of -10 and then -30 give 210 and then 230, within the limits; a
  // positive translation shrinks the panel.
  if (started) dragHeight_ = contentHeight();
  // The lower bound holds only while it fits.
  setHeight(std::min(std::max(*dragHeight_ - translation, kMinimumHeight), maxHeight()));
  if (started) emit handleChanged();
}

void DesktopTerminalPanelModel::dragEnded() {
  dragHeight_.reset();
  emit handleChanged();
}

void DesktopTerminalPanelModel::increment() {
  setHeight(std::min(contentHeight() + 40, maxHeight()));
}

void DesktopTerminalPanelModel::decrement() {
  // No cap at maxHeight is needed here because contentHeight applies it on reading.
  setHeight(std::max(contentHeight() - 40, kMinimumHeight));
}

void DesktopTerminalPanelModel::endSession() {
  if (workspace_ && workspace_->session() != nullptr) workspace_->close(workspace_->session());
  setConfirmClose(false);
}

}  // namespace yarvel::terminal
