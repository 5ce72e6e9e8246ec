// Holds a session's terminal view as its only child, sized to the container, and carries the
// panel's shortcuts: select all and copy (Ctrl+Shift+A, Ctrl+Shift+C: the command key's part on
// this platform) and Control with a letter, sent in the form the running program asked for.
#pragma once

#include <QPointer>
#include <QQuickItem>

#include "terminal/terminal_shortcut_encoder.h"

namespace yarvel::terminal {

class YarvelTerminalView;
class DesktopTerminalSession;

class YarvelTerminalContainerView : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(yarvel::terminal::DesktopTerminalSession* session READ session WRITE setSession NOTIFY
                 sessionChanged)

 public:
  explicit YarvelTerminalContainerView(QQuickItem* parent = nullptr);
  ~YarvelTerminalContainerView() override;

  DesktopTerminalSession* session() const;
  void setSession(DesktopTerminalSession* session);
  void setTerminal(YarvelTerminalView* terminal);
  YarvelTerminalView* terminal() const;

  Q_INVOKABLE void selectTerminalText();
  Q_INVOKABLE void copyTerminalText();
  // `letter` is the command's input text; only "a" to "z" send anything.
  Q_INVOKABLE void sendControlKey(const QString& letter);

 signals:
  void sessionChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void fitTerminal();

  QPointer<DesktopTerminalSession> session_;
  QPointer<YarvelTerminalView> terminal_;
  TerminalShortcutEncoder shortcutEncoder_;
};

}  // namespace yarvel::terminal
