// The terminal sessions of the whole studio: their list, the current one, the numbering of new
// sessions and whether the panel is shown. GUI thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <optional>
#include <vector>

#include "terminal/desktop_shell_environment.h"

namespace yarvel::terminal {

class DesktopTerminalSession;

class DesktopTerminalWorkspace : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool visible READ visible WRITE setVisible NOTIFY visibleChanged)
  Q_PROPERTY(QList<yarvel::terminal::DesktopTerminalSession*> sessions READ sessions NOTIFY
                 sessionsChanged)
  Q_PROPERTY(yarvel::terminal::DesktopTerminalSession* session READ session WRITE setSession NOTIFY
                 sessionChanged)

 public:
  // The one workspace, made on first use.
  static DesktopTerminalWorkspace& shared();
  explicit DesktopTerminalWorkspace(QObject* parent = nullptr);
  ~DesktopTerminalWorkspace() override;

  bool visible() const { return visible_; }
  void setVisible(bool visible);
  QList<DesktopTerminalSession*> sessions() const { return sessions_; }
  DesktopTerminalSession* session() const { return session_; }
  void setSession(DesktopTerminalSession* session);
  // Whether every session has ended (nothing would be lost by an update).
  bool allSessionsEnded() const;

  Q_INVOKABLE yarvel::terminal::DesktopTerminalSession* newSession();
  Q_INVOKABLE void close(yarvel::terminal::DesktopTerminalSession* session);
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void chooseSession(yarvel::terminal::DesktopTerminalSession* session);

  // Where new sessions find their programs; the running studio's placement unless set.
  void setPlacement(TerminalSessionPlacement placement) { placement_ = std::move(placement); }

 signals:
  void visibleChanged();
  void sessionsChanged();
  void sessionChanged();
  // Any published change of the workspace or of its current session.
  void changed();

 private:
  void forwardChanges();

  bool visible_ = false;
  QList<DesktopTerminalSession*> sessions_;
  qint64 nextNumber_ = 1;
  QPointer<DesktopTerminalSession> session_;
  std::vector<QMetaObject::Connection> sessionObservation_;
  std::optional<TerminalSessionPlacement> placement_;
};

}  // namespace yarvel::terminal
