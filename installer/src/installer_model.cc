/*
 * Runs an installation or update on a detached worker thread and holds the state that the window
 * displays. install() raises the running flags here and in the shared lifecycle, then starts
 * runBody(), which drives the engine and hands its results to the GUI thread through post(). Those
 * posted closures end in publish(), whose signal tells listeners to read the getters again. A run
 * finishes in either the success or the failure closure, and both lower the flags so that closing
 * is allowed again.
 */
#include "installer/installer_model.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <thread>

#include "installer/command_line.h"
#include "installer/errors.h"
#include "installer/file_ops.h"
#include "installer/installer_engine.h"
#include "installer/installer_lifecycle.h"
#include "installer/managed_command.h"
#include "installer/relaunch.h"
#include "installer/update_handoff.h"

namespace yarvel::installer {
namespace {

constexpr const char* kStillRunning =
    "Installation is still running. Wait for it to finish before closing the installer.";

// Runs `work` on the GUI thread when the model still exists.
void post(const QPointer<InstallerModel>& model, std::function<void(InstallerModel&)> work) {
  // The call is queued on the application object, not on the model, and the pointer is tested only
  // when the closure runs on the GUI thread. Work for a model deleted in the meantime is dropped
  // there.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [model, work = std::move(work)] {
        if (model) work(*model);
      },
      Qt::QueuedConnection);
}

}  // namespace

InstallerModel::InstallerModel(std::optional<UpdateArguments> updateArguments,
                               std::optional<std::string> updateArgumentError, std::string resources,
                               QObject* parent)
    : QObject(parent), updateArguments_(std::move(updateArguments)),
      updateArgumentError_(std::move(updateArgumentError)), resources_(std::move(resources)) {
  // install() clears error_ but leaves updateArgumentError_ alone, so a malformed update request
  // keeps blocking installation.
  if (updateArgumentError_) {
    error_ = updateArgumentError_;
    phase_ = "The update could not start.";
  } else if (updateArguments_) {
    phase_ = "Checking Orvane's update request…";
  }
}

InstallerModel::~InstallerModel() = default;

void InstallerModel::publish() { emit changed(); }

void InstallerModel::setPhase(const std::string& text) {
  phase_ = text;
  publish();
}

QString InstallerModel::symbol() const { return finished() ? "checkmark.circle.fill" : "shippingbox.fill"; }

QString InstallerModel::title() const {
  if (finished()) return "Orvane + Isaac Lab are ready";
  return isUpdate() ? "Update Orvane + Isaac Lab" : "Install Orvane + Isaac Lab";
}

QString InstallerModel::subtitle() const {
  return finished() ? "Start Orvane or open a terminal to train." : "Robot simulation and training on your computer.";
}

QString InstallerModel::explanation() const {
  if (finished()) return "Both parts are installed. New terminal windows can use the isaaclab and yarvel commands.";
  if (isUpdate())
    return "Your app and its paired Isaac Lab environment will be updated. Your editable projects, settings and "
           "sign-in stay on this computer.";
  return "Install Orvane in your Applications folder and prepare editable Isaac Lab projects.";
}

QString InstallerModel::primaryLabel() const {
  if (error_) return "Retry";
  return isUpdate() ? "Update" : "Install";
}

// With an argument error the label reads "Retry", yet the button stays disabled because a retry
// would use the same arguments.
bool InstallerModel::primaryEnabled() const { return !running_ && !updateArgumentError_; }

// Scheduled whenever the window is shown. The flag is set before install(), so the update starts
// by itself at most once, and a failed one waits for the user to press Retry.
void InstallerModel::startRequestedUpdate() {
  if (!isUpdate() || automaticallyStarted_ || updateArgumentError_) return;
  automaticallyStarted_ = true;
  install();
}

void InstallerModel::install() {
  auto& lifecycle = InstallerLifecycle::shared();
  // running_ covers this model and lifecycle.running covers the whole process. Both are raised
  // before the thread starts, so a second click returns here.
  if (running_ || lifecycle.running || updateArgumentError_) return;
  running_ = true;
  error_.reset();
  lifecycle.running = true;
  // The shared lifecycle can outlive this model, so its callback holds a weak pointer.
  QPointer<InstallerModel> weak(this);
  lifecycle.blockedClose = [weak] {
    if (weak) weak->setPhase(kStillRunning);
  };
  publish();
  // The thread receives its own copies of the arguments, resource path and handoff pointer, so it
  // does not read members that the GUI thread may change.
  std::thread([self = QPointer<InstallerModel>(this), handoff = updateHandoff_, arguments = updateArguments_,
               resources = resources_] { runBody(self, handoff, arguments, resources); })
      .detach();
}

// On the background thread: touches the model only through post().
void InstallerModel::runBody(QPointer<InstallerModel> self, std::shared_ptr<UpdateHandoff> handoff,
                             std::optional<UpdateArguments> arguments, std::string resources) {
  // Declared outside the try block so that the failure path can still ask for the log path. It is
  // null when the failure came before the engine was built.
  std::unique_ptr<InstallerEngine> engine;
  try {
    if (!isDirectory(resources)) throw InstallerFailure("The installer resources are missing.");
    std::string root = homeFolder();
    engine = std::make_unique<InstallerEngine>(root, resources, [self](const std::string& text) {
      post(self, [text](InstallerModel& m) { m.setPhase(text); });
    });
    std::string log = engine->logURL();
    post(self, [log](InstallerModel& m) {
      m.logURL_ = log;
      m.publish();
    });
    InstallResult result;
    bool reopenPending = false;
    if (arguments) {
      // A retry reuses the handoff that an earlier attempt stored in the model, and only the first
      // attempt creates one.
      if (!handoff) handoff = std::make_shared<UpdateHandoff>(*arguments, root, engine->manifest());
      post(self, [handoff](InstallerModel& m) {
        m.updateHandoff_ = handoff;
        m.setPhase("Waiting for Orvane to finish closing…");
      });
      handoff->acknowledgeAndWait();
      result = engine->execute(
          false, [&] { handoff->validateBeforeReplacement(); },
          [&](const InstallResult& r) {
            // The outcome decides three later things: the status text, the message in the window,
            // and whether the installer quits by itself.
            reopenPending = relaunchYarvel(r.app_path) == RelaunchOutcome::pending;
          });
      // Execution has already succeeded here. A status that cannot be written is ignored, since
      // letting the exception out would report a finished update as failed.
      try {
        handoff->writeStatus("installed",
                             reopenPending ? std::optional<std::string>(
                                                 "Orvane was updated. Open it from your Applications folder if it has not reopened.")
                                           : std::nullopt,
                             log);
      } catch (const std::exception&) {
      }
    } else {
      result = engine->execute(false);
    }
    // The engine is destroyed before the closure below is queued, so its cleanup is over by the
    // time the flags drop and another run may begin.
    engine.reset();
    bool update = arguments.has_value();
    post(self, [result, reopenPending, update](InstallerModel& m) {
      m.result_ = result;
      m.running_ = false;
      if (reopenPending)
        m.relaunchMessage_ =
            "The update is installed. If Orvane has not reopened, choose Open Orvane or open Yarvel.app from your "
            "Applications folder.";
      InstallerLifecycle::shared().running = false;
      InstallerLifecycle::shared().blockedClose = nullptr;
      m.publish();
      // After a relaunch that is not pending, the updater quits one second later. Otherwise the
      // window stays open so that its message can be read.
      if (update && !reopenPending) QTimer::singleShot(1000, QCoreApplication::instance(), &QCoreApplication::quit);
    });
  } catch (const std::exception& failure) {
    std::string message = failure.what();
    // The handoff status gets the plain message, while the window's text may gain a hint if
    // reopening the app fails.
    std::string shown = message;
    if (handoff) {
      bool cancelled = dynamic_cast<const UpdateCancelled*>(&failure) != nullptr;
      try {
        handoff->writeStatus(cancelled ? "cancelled" : "failed", message,
                             engine ? std::optional<std::string>(engine->logURL()) : std::nullopt);
      } catch (const std::exception&) {
      }
      // The app is reopened only if its process had exited and the bundle still exists. Validation
      // runs again first, and its failure also ends in the hint.
      if (handoff->parentExited && itemExists(handoff->app())) {
        try {
          handoff->validateBeforeReplacement();
          relaunchYarvel(handoff->app());
        } catch (const std::exception& reopen) {
          shown += "\nOpen Yarvel.app from your Applications folder. " + std::string(reopen.what());
        }
      }
    }
    engine.reset();
    bool update = arguments.has_value();
    post(self, [shown, update](InstallerModel& m) {
      m.error_ = shown;
      m.running_ = false;
      m.phase_ = update ? "The update needs attention. Your saved projects remain in your Yarvel folder."
                        : "Installation needs attention.";
      InstallerLifecycle::shared().running = false;
      InstallerLifecycle::shared().blockedClose = nullptr;
      m.publish();
    });
  }
}

void InstallerModel::openYarvel() {
  if (!result_) return;
  try {
    relaunchYarvel(result_->app_path, 0);
  } catch (const std::exception& error) {
    notice_ = error.what();
    publish();
  }
}

void InstallerModel::openProjects() {
  if (!result_) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(result_->sdk_path)));
}

void InstallerModel::openLog() {
  if (!logURL_) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*logURL_)));
}

std::string InstallerModel::terminalCommand(const InstallResult& result) {
  // Both paths are quoted, while $PATH stays in double quotes for the shell to expand. The
  // command's folder goes first so that it wins over others of the same name. printf repeats its
  // format for each argument, giving three lines.
  return "cd " + shellQuote(result.sdk_path) + "; export PATH=" + shellQuote(parentPath(result.cli_path)) +
         ":\"$PATH\"; clear; printf '%s\\n' 'Orvane and Isaac Lab are ready.' 'Try: yarvel scene' 'Train: isaaclab "
         "train --task Isaac-Cartpole-Direct --num_envs 4'";
}

void InstallerModel::openTerminal() {
  if (!result_) return;
  // Replacing sh with the user's shell keeps the terminal open after the greeting. /bin/sh is used
  // when SHELL is unset or empty.
  std::string command = terminalCommand(*result_) + "; exec \"${SHELL:-/bin/sh}\"";
  QString terminal = QStandardPaths::findExecutable("x-terminal-emulator");
  if (terminal.isEmpty() ||
      !QProcess::startDetached(terminal, {"-e", "/bin/sh", "-c", QString::fromStdString(command)})) {
    // The notice leaves out the exec part, because the user pastes this command into a shell that
    // is already open.
    notice_ = "No terminal program was found. In a terminal, run: " + terminalCommand(*result_);
    publish();
    openProjects();
  }
}

}  // namespace yarvel::installer
