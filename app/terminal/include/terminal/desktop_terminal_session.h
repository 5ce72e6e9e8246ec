// One shell of the terminal panel: owns its emulator view, opens a pseudo-terminal at the
// view's first non-empty layout, starts YarvelShellHost on it, moves bytes through the channel,
// watches for the shell's exit, keeps the session log and carries out paste and show-logs.
// Lives on the GUI thread; reports only through `status` and `logStatus`, never throws.
#pragma once

#include <sys/types.h>

#include <QElapsedTimer>
#include <QObject>
#include <QUuid>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/common/uuid_text.h"
#include "terminal/child_reaper.h"
#include "terminal/desktop_shell_environment.h"
#include "terminal/yarvel_terminal_view.h"

namespace yarvel::terminal {

class DesktopTerminalLog;
class DesktopTerminalPTY;
class TerminalPasteboard;

class DesktopTerminalSession : public QObject, public TerminalViewDelegate {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(QString logStatus READ logStatus NOTIFY logStatusChanged)
  Q_PROPERTY(
      bool keepOutputLog READ keepOutputLog WRITE setKeepOutputLog NOTIFY keepOutputLogChanged)
  Q_PROPERTY(qint64 number READ number CONSTANT)
  Q_PROPERTY(QString id READ idText CONSTANT)
  Q_PROPERTY(bool hasEnded READ hasEnded NOTIFY hasEndedChanged)
  Q_PROPERTY(bool hasLog READ hasLog CONSTANT)
  Q_PROPERTY(yarvel::terminal::YarvelTerminalView* terminalView READ terminalView CONSTANT)

 public:
  static constexpr const char* kKeepLogsKey = "YarvelTerminalKeepLogs";

  explicit DesktopTerminalSession(qint64 number, QObject* parent = nullptr);
  DesktopTerminalSession(qint64 number, TerminalSessionPlacement placement,
                         QObject* parent = nullptr);
  ~DesktopTerminalSession() override;

  QString status() const { return status_; }
  bool running() const { return running_; }
  QString logStatus() const { return logStatus_; }
  bool keepOutputLog() const { return keepOutputLog_; }
  void setKeepOutputLog(bool keep);
  qint64 number() const { return number_; }
  QUuid id() const { return id_; }
  QString idText() const { return app::common::uuidText(id_); }
  bool hasEnded() const { return hasEnded_; }
  bool hasLog() const { return log_ != nullptr; }
  std::shared_ptr<DesktopTerminalLog> log() const { return log_; }
  YarvelTerminalView* terminalView() const { return terminalView_; }
  // The process id of the shell host; 0 when there is none to signal.
  pid_t child() const { return child_; }

  Q_INVOKABLE void paste();
  // Pastes from the given board instead of the system clipboard.
  void paste(const TerminalPasteboard& board);
  Q_INVOKABLE void showLogs();
  Q_INVOKABLE void close();

  // Delegate operations of the emulator view.
  void sizeChanged(int columns, int rows) override;
  void send(const QByteArray& bytes) override;
  void requestOpenLink(const QString& link) override;
  void bell() override;
  void clipboardCopy(const QByteArray& bytes) override;

 signals:
  void statusChanged();
  void runningChanged();
  void logStatusChanged();
  void keepOutputLogChanged();
  void hasEndedChanged();
  // The shell host was reaped (after `didExit` ran).
  void exited(int code);

 private:
  void setStatus(const QString& status);
  void setRunning(bool running);
  void setLogStatus(const QString& status);
  void markEnded();
  void logEvent(const char* name, const nlohmann::json& fields = nlohmann::json::object());
  qint64 elapsedMs(const QElapsedTimer& since) const;
  void startIfNeeded();
  void launch(int columns, int rows);
  void startChannel();
  void watchExit(pid_t child);
  void fail(const QString& message);
  void didExit(int waitStatus);
  void focusView();

  TerminalSessionPlacement placement_;
  QString status_;
  bool running_ = false;
  QString logStatus_;
  bool keepOutputLog_ = true;
  QUuid id_;
  qint64 number_;
  std::shared_ptr<DesktopTerminalLog> log_;
  QElapsedTimer createdAt_;
  YarvelTerminalView* terminalView_ = nullptr;
  int master_ = -1;
  pid_t child_ = 0;
  // The reaper's watch of the shell host, until its exit is reported.
  std::optional<ChildReaper::Ticket> exitWatch_;
  std::shared_ptr<DesktopTerminalPTY> io_;
  bool started_ = false;
  bool closed_ = false;
  bool hasEnded_ = false;
};

}  // namespace yarvel::terminal
