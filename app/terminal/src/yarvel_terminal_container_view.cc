/*
 * Hosts the terminal view of the current session, keeps it filling the container and handles the
 * shortcuts that the view leaves to its parent. Changing the session swaps the child view without
 * destroying it. Shortcut bytes go through the view's sendInput, encoded the legacy way or, when
 * the program has set kitty keyboard flags, by the shortcut encoder.
 */
#include "terminal/yarvel_terminal_container_view.h"

#include <QKeyEvent>

#include "terminal/desktop_terminal_session.h"
#include "terminal/yarvel_terminal_view.h"

namespace yarvel::terminal {

YarvelTerminalContainerView::YarvelTerminalContainerView(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemIsFocusScope, true);
}

YarvelTerminalContainerView::~YarvelTerminalContainerView() {
  // The terminal view belongs to its session and outlives this container.
  if (terminal_ && terminal_->parentItem() == this) terminal_->setParentItem(nullptr);
}

DesktopTerminalSession* YarvelTerminalContainerView::session() const { return session_; }

YarvelTerminalView* YarvelTerminalContainerView::terminal() const { return terminal_; }

void YarvelTerminalContainerView::setSession(DesktopTerminalSession* session) {
  if (session_ == session) return;
  session_ = session;
  setTerminal(session ? session->terminalView() : nullptr);
  emit sessionChanged();
}

void YarvelTerminalContainerView::setTerminal(YarvelTerminalView* terminal) {
  // Another container may have taken the view over in the meantime, so it is detached only while
  // this one is still its parent.
  if (terminal_ && terminal_->parentItem() == this) terminal_->setParentItem(nullptr);
  terminal_ = terminal;
  if (!terminal_) return;
  terminal_->setParentItem(this);
  // Within this focus scope it marks the view as the item that receives active focus whenever the
  // container does.
  terminal_->setFocus(true);
  fitTerminal();
}

void YarvelTerminalContainerView::geometryChange(const QRectF& newGeometry,
                                                 const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  fitTerminal();
}

void YarvelTerminalContainerView::fitTerminal() {
  if (!terminal_) return;
  terminal_->setPosition(QPointF(0, 0));
  terminal_->setSize(size());
}

void YarvelTerminalContainerView::selectTerminalText() {
  if (terminal_) terminal_->selectAll();
}

void YarvelTerminalContainerView::copyTerminalText() {
  if (!terminal_) return;
  if (terminal_->hasActiveSelection()) {
    terminal_->copy();
    return;
  }
  // With nothing selected, the key combination itself is passed on, but only to a program that has
  // turned on kitty keyboard flags; otherwise nothing happens.
  const uint32_t flags = terminal_->kittyKeyboardFlags();
  if (flags != 0) {
    terminal_->sendInput(
        QByteArray::fromStdString(shortcutEncoder_.encode("c", kittySuper, flags)));
  }
}

void YarvelTerminalContainerView::sendControlKey(const QString& letter) {
  const QByteArray utf8 = letter.toUtf8();
  // Only a first character from a to z is accepted, which keeps the subtraction below within 1 to
  // 26.
  if (!terminal_ || utf8.isEmpty() || utf8[0] < 'a' || utf8[0] > 'z') return;
  const uint32_t flags = terminal_->kittyKeyboardFlags();
  if (flags == 0) {
    // The legacy control byte is the letter's place in the alphabet: 'c' is 0x63, so 0x63 - 0x60
    // sends byte 3.
    terminal_->sendInput(QByteArray(1, static_cast<char>(utf8[0] - 0x60)));
    return;
  }
  const std::string key(1, utf8[0]);
  terminal_->sendInput(
      QByteArray::fromStdString(shortcutEncoder_.encode(key, kittyControl, flags)));
}

void YarvelTerminalContainerView::keyPressEvent(QKeyEvent* event) {
  // Masking drops other flags, such as the keypad one, so that the exact comparisons below still
  // match.
  const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier |
                                               Qt::AltModifier | Qt::MetaModifier);
  const int key = event->key();
  if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_A) {
    selectTerminalText();
  } else if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_C) {
    copyTerminalText();
  } else if (modifiers == Qt::ControlModifier && key >= Qt::Key_A && key <= Qt::Key_Z) {
    sendControlKey(QString(QChar(u'a' + (key - Qt::Key_A))));
  } else {
    QQuickItem::keyPressEvent(event);
    return;
  }
  event->accept();
}

}  // namespace yarvel::terminal
