/*
 * Runs one shell on a pseudo-terminal and ties it to a native terminal view, a log and an exit
 * watch. Construction spawns nothing: the view's first layout with a real size opens the pty and
 * starts the shell. From then on the channel carries output into the view's byte feed, and typed
 * bytes come back through send. Read errors, log failures and exit reports are queued to the GUI
 * thread, where the status, running and ended flags change. close() also hangs up the shell's
 * processes, and both it and the destructor stop the channel before closing the master descriptor.
 */
#include "terminal/desktop_terminal_session.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QPointer>
#include <QSettings>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "terminal/child_reaper.h"
#include "terminal/desktop_terminal_log.h"
#include "terminal/desktop_terminal_paste.h"
#include "terminal/desktop_terminal_pty.h"
#include "terminal/general_pasteboard.h"

namespace yarvel::terminal {

namespace {

constexpr int64_t kOutputLimit = 4194304;
constexpr int64_t kEventLimit = 262144;
constexpr int64_t kRetainedSessions = 5;
constexpr int kScrollback = 10000;

bool storedKeepOutputLog() {
  const QVariant stored = QSettings().value(DesktopTerminalSession::kKeepLogsKey);
  return stored.typeId() == QMetaType::Bool ? stored.toBool() : true;
}

std::optional<QFont> terminalFont() {
  // Without the font the view receives nullopt rather than a silently substituted family.
  if (!QFontDatabase::families().contains(QStringLiteral("Menlo"))) return std::nullopt;
  QFont menlo(QStringLiteral("Menlo"));
  menlo.setPointSizeF(13);
  return menlo;
}

// Owned copies of argument or environment strings with the closing null entry.
class StringVector {
 public:
  void add(const std::string& text) { strings_.push_back(text); }
  // Rebuilds the pointer table on every call, because add() can reallocate strings_ and move the
  // characters. The result is valid until the next add() or data() and dies with this object.
  char** data() {
    pointers_.clear();
    for (auto& text : strings_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Runs on the GUI thread for as long as `session` exists; safe to call from any thread.
template <typename Task>
void onMainThread(QPointer<DesktopTerminalSession> session, Task task) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  // The application is the context object, since the session may already be gone when another
  // thread posts. The pointer is tested when the queued call runs, on the thread that owns the
  // session.
  QMetaObject::invokeMethod(
      application,
      [session, task = std::move(task)]() mutable {
        if (session) task(session.data());
      },
      Qt::QueuedConnection);
}

}  // namespace

DesktopTerminalSession::DesktopTerminalSession(qint64 number, QObject* parent)
    : DesktopTerminalSession(number, defaultTerminalPlacement(), parent) {}

DesktopTerminalSession::DesktopTerminalSession(qint64 number, TerminalSessionPlacement placement,
                                               QObject* parent)
    : QObject(parent),
      placement_(std::move(placement)),
      status_(QStringLiteral("Starting shell…")),
      keepOutputLog_(storedKeepOutputLog()),
      id_(QUuid::createUuid()),
      number_(number) {
  // Started first, because the renderer_ready and shell_started events measure from here.
  createdAt_.start();
  // A log that can't be created doesn't stop the session: log_ stays null, logEvent() drops its
  // events and only logStatus_ tells the user.
  try {
    log_ =
        std::make_shared<DesktopTerminalLog>(placement_.logRoot, canonicalUuid(id_), keepOutputLog_,
                                             kOutputLimit, kEventLimit, kRetainedSessions);
    log_->setOnFailure([self = QPointer(this)] {
      onMainThread(self, [](DesktopTerminalSession* session) {
        session->setLogStatus(
            QStringLiteral("Could not write the terminal log. Check available disk space."));
      });
    });
  } catch (const std::exception&) {
    logStatus_ = QStringLiteral("Could not create the terminal log.");
  }
  // Quitting goes through close(), so the shell gets its hangup; destruction alone would leave it
  // running.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    connect(application, &QCoreApplication::aboutToQuit, this, &DesktopTerminalSession::close);
  }
  // 80 by 24 is just the size before layout; launch() reads the real columns and rows from the
  // view.
  terminalView_ = new YarvelTerminalView(terminalFont(), TerminalOptions{80, 24, kScrollback});
  terminalView_->setParent(this);
  terminalView_->setDelegate(this, this);
  const QColor text = QColor::fromRgbF(0.94f, 0.94f, 0.94f);
  terminalView_->setColors(QColor::fromRgbF(0.09f, 0.09f, 0.10f), text, text);
  terminalView_->setObjectName(QStringLiteral("terminal.nativeView"));
  // The view's callbacks hold a guarded pointer, so one that fires after the session is gone does
  // nothing.
  QPointer<DesktopTerminalSession> self(this);
  terminalView_->pasteInput = [self] {
    if (self) self->paste();
  };
  terminalView_->laidOut = [self] {
    if (self) self->startIfNeeded();
  };
  terminalView_->attachedToWindow = [self] {
    if (self) self->focusView();
  };
  logEvent("renderer_ready", {{"renderer", "native"}, {"elapsed_ms", elapsedMs(createdAt_)}});
}

DesktopTerminalSession::~DesktopTerminalSession() {
  // Releasing a session leaves its shell alone; only the descriptor goes. The reaper still reaps
  // the shell when it ends, but reports nothing to this session any more.
  if (exitWatch_) ChildReaper::shared().forget(*exitWatch_);
  // The channel was given this descriptor number, so it must stop first; a closed number can be
  // reused by an unrelated file. After close() both members are already cleared and these steps do
  // nothing.
  if (io_) io_->stop();
  if (master_ >= 0) ::close(master_);
}

void DesktopTerminalSession::setStatus(const QString& status) {
  if (status_ == status) return;
  status_ = status;
  emit statusChanged();
}

void DesktopTerminalSession::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  emit runningChanged();
}

void DesktopTerminalSession::setLogStatus(const QString& status) {
  if (logStatus_ == status) return;
  logStatus_ = status;
  emit logStatusChanged();
}

// One-way: a session that has ended can't be started again, and startIfNeeded() relies on this.
void DesktopTerminalSession::markEnded() {
  if (hasEnded_) return;
  hasEnded_ = true;
  emit hasEndedChanged();
}

void DesktopTerminalSession::setKeepOutputLog(bool keep) {
  const bool changed = keepOutputLog_ != keep;
  keepOutputLog_ = keep;
  // The setting is written even when unchanged, and a live log switches at once; only a real
  // change is signalled.
  QSettings().setValue(kKeepLogsKey, keep);
  if (log_) log_->setCaptureOutput(keep);
  if (changed) emit keepOutputLogChanged();
}

void DesktopTerminalSession::logEvent(const char* name, const nlohmann::json& fields) {
  if (log_) log_->event(name, fields);
}

qint64 DesktopTerminalSession::elapsedMs(const QElapsedTimer& since) const {
  return since.elapsed();
}

void DesktopTerminalSession::focusView() {
  if (terminalView_->window() != nullptr) terminalView_->forceActiveFocus();
}

// Runs on each layout but launches at most once. started_ is set before launch(), so a failed
// launch isn't retried at the next resize, and a session closed before its first layout never gets
// a shell.
void DesktopTerminalSession::startIfNeeded() {
  if (started_ || hasEnded_) return;
  // An empty view has no usable grid yet; a later layout tries again.
  if (terminalView_->width() <= 0 || terminalView_->height() <= 0) return;
  started_ = true;
  launch(terminalView_->columns(), terminalView_->rows());
  focusView();
}

void DesktopTerminalSession::launch(int columns, int rows) {
  const std::string shell = placement_.shell.empty() ? chooseLoginShell() : placement_.shell;
  // winsize takes rows before columns, each an unsigned short. Clamping keeps 70000 at 65535 where
  // a plain cast would wrap it to 4464.
  winsize size{static_cast<unsigned short>(std::clamp(rows, 0, 65535)),
               static_cast<unsigned short>(std::clamp(columns, 0, 65535)), 0, 0};
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
    master_ = -1;
    fail(QStringLiteral("Cannot create terminal: ") + QString::fromLocal8Bit(strerror(errno)));
    return;
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // Reads and writes on the master return at once with EAGAIN instead of blocking their thread.
  fcntl(master_, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  // Every other descriptor closes at exec, as the close-on-exec-by-default flag does elsewhere.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive exec. Resetting both lets the shell start with
  // default handling, so a signal blocked in this thread, such as SIGINT, isn't blocked there too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);

  StringVector arguments;
  // The program spawned is shellHost, not the shell: argv[0] is its own path, followed by the
  // shell to run, the home folder and the flag.
  for (const std::string& argument :
       {placement_.shellHost, shell, placement_.home, std::string("--launch-environment")}) {
    arguments.add(argument);
  }
  StringVector environment;
  for (const auto& [name, value] :
       composeShellEnvironment(launchEnvironment(), placement_, shell)) {
    environment.add(name + "=" + value);
  }
  pid_t child = 0;
  const int error = posix_spawn(&child, placement_.shellHost.c_str(), &actions, &attributes,
                                arguments.data(), environment.data());
  // Both outcomes release the spawn objects and the parent's slave descriptor. If the parent kept
  // the slave open, the master would see no hangup when the last program on the terminal exits.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(slave);
  if (error != 0) {
    ::close(master_);
    master_ = -1;
    // posix_spawn returns its error number rather than setting errno, so the text comes from
    // error.
    fail(QStringLiteral("Cannot start shell: ") + QString::fromLocal8Bit(strerror(error)));
    return;
  }
  // The child id and running state are set before the channel and the watch start, so close() can
  // signal the shell and send() accepts input as soon as io_ exists.
  child_ = child;
  setRunning(true);
  const std::string shellName = std::filesystem::path(shell).filename().string();
  setStatus(QString::fromStdString(shellName) + QStringLiteral(" · Local"));
  logEvent("shell_started", {{"elapsed_ms", elapsedMs(createdAt_)}});
  startChannel();
  watchExit(child);
}

void DesktopTerminalSession::startChannel() {
  io_ = DesktopTerminalPTY::create(log_);
  // The output callback owns a share of the feed instead of touching the view, so a chunk that
  // arrives while the view is going away still has a valid target. Each chunk is acknowledged
  // after it was handed over.
  std::shared_ptr<TerminalByteFeed> feed = terminalView_->byteFeed();
  QPointer<DesktopTerminalSession> self(this);
  io_->start(
      master_,
      [feed](std::string bytes, DesktopTerminalPTY::Acknowledge acknowledge) {
        feed->feed(QByteArray::fromStdString(bytes));
        acknowledge();
      },
      [self] {
        onMainThread(self, [](DesktopTerminalSession* session) {
          // On Linux, reading a master whose slave side has closed fails with EIO. Once the
          // session has ended, that must not replace the final status.
          if (session->hasEnded_) return;
          session->setStatus(QStringLiteral(
              "Couldn't read the terminal session. Your shell may still be running."));
        });
      });
}

void DesktopTerminalSession::watchExit(pid_t child) {
  // The report reaches this session only while it exists: the destructor forgets the watch
  // (waiting for a report that is running), and events posted to it go with it.
  exitWatch_ = ChildReaper::shared().watch(child, [this](int status) {
    QMetaObject::invokeMethod(
        this,
        [this, status] {
          // Cleared before anything else so that the destructor doesn't forget a watch that has
          // already reported.
          exitWatch_.reset();
          didExit(status);
        },
        Qt::QueuedConnection);
  });
}

// Ends the session for good and prints the reason in the terminal as well. Raw terminal output
// needs \r\n, since a bare newline moves down without returning to column 0.
void DesktopTerminalSession::fail(const QString& message) {
  markEnded();
  setStatus(message);
  logEvent("shell_failed");
  terminalView_->feed(QStringLiteral("\r\n%1\r\n").arg(message).toUtf8());
}

void DesktopTerminalSession::didExit(int waitStatus) {
  markEnded();
  setRunning(false);
  // The reaped id may be given to another process, so close() must no longer signal it. The
  // channel and master stay open until close() or destruction.
  child_ = 0;
  // A normal exit keeps its code in the second byte: wait status 768 gives 768 >> 8 = 3.
  const int code = waitStatus >> 8;
  setStatus(QStringLiteral("Shell ended (%1) · Start a new session to continue").arg(code));
  logEvent("shell_ended", {{"exit_status", code}});
  emit exited(code);
}

// Repeated calls do nothing, so closing a tab and then quitting is harmless. The exit watch stays
// in place, so didExit() can still follow and emit exited() while the object lives.
void DesktopTerminalSession::close() {
  if (closed_) return;
  closed_ = true;
  logEvent("session_closed");
  markEnded();
  if (child_ > 0) {
    if (master_ >= 0) {
      // A job-control shell puts each foreground job in its own process group, which a signal to
      // the shell's group would miss. A negative id addresses the whole group; the getpgrp() test
      // keeps the app from hanging up itself.
      const pid_t foreground = tcgetpgrp(master_);
      if (foreground > 0 && foreground != getpgrp()) kill(-foreground, SIGHUP);
    }
    kill(-child_, SIGHUP);
  }
  setRunning(false);
  if (io_) {
    io_->stop();
    io_.reset();
  }
  terminalView_->shutdownDisplay();
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

void DesktopTerminalSession::paste() { paste(GeneralPasteboard::shared()); }

void DesktopTerminalSession::paste(const TerminalPasteboard& board) {
  QElapsedTimer started;
  started.start();
  logEvent("paste_requested", {{"shell_running", running_}});
  // Before the shell runs, send() would drop the bytes, so the user is told to retry instead.
  if (!running_) {
    setStatus(QStringLiteral("The terminal is starting. Try Paste again when the shell is ready."));
    return;
  }
  try {
    auto payload = readClipboard(board, placement_.home, id_);
    if (!payload) {
      setStatus(QStringLiteral("Copy text, an image, a link, or a file, then choose Paste."));
      logEvent("paste_unsupported");
      return;
    }
    // Kind, size and timing are logged, not the text. The size counts UTF-8 bytes: "é" is one
    // QString unit but two bytes.
    logEvent("paste_read", {{"kind", payload->kind.toStdString()},
                            {"bytes", payload->text.toUtf8().size()},
                            {"elapsed_ms", elapsedMs(started)}});
    terminalView_->paste(payload->text);
    logEvent("paste_delivered", {{"elapsed_ms", elapsedMs(started)}});
  } catch (const std::exception&) {
    setStatus(QStringLiteral(
        "Couldn't paste the clipboard image. Check available disk space and try again."));
    logEvent("paste_failed");
  }
  focusView();
}

void DesktopTerminalSession::showLogs() {
  if (!log_) return;
  // The desktop's file browser, through its opener.
  const QString folder = QString::fromStdString(log_->directory().string());
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    setLogStatus(QStringLiteral("Could not open the log folder in the file manager."));
  }
}

void DesktopTerminalSession::sizeChanged(int columns, int rows) {
  // Before launch there is no channel and the size is dropped, which loses nothing because
  // launch() asks the view for its current grid.
  if (io_) io_->resize(columns, rows);
}

void DesktopTerminalSession::send(const QByteArray& bytes) {
  // Input is dropped before the shell starts, after it ends and after close().
  if (running_ && master_ >= 0 && io_) io_->write(bytes.toStdString());
}

void DesktopTerminalSession::requestOpenLink(const QString& link) {
  // Link text comes from terminal output, so it must parse strictly and use one of three schemes.
  // A file: link, for example, is ignored.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
      scheme == QLatin1String("mailto")) {
    QDesktopServices::openUrl(url);
  }
}

void DesktopTerminalSession::bell() { terminalView_->playDefaultBell(); }

void DesktopTerminalSession::clipboardCopy(const QByteArray& bytes) {
  // Stateless decoding makes a cut-off sequence at the end, such as a lone 0xC3, an error instead
  // of holding it for a next call. Invalid UTF-8 leaves the clipboard as it was.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) return;
  GeneralPasteboard::shared().setString(text);
}

}  // namespace yarvel::terminal
