#pragma once
// The installer window's state and actions: starts an installation or update run on a
// background thread and publishes its progress, result and failure on the GUI thread.

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "installer/records.h"
#include "installer/update_request.h"

namespace yarvel::installer {

class UpdateHandoff;

class InstallerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)

 public:
  InstallerModel(std::optional<UpdateArguments> updateArguments,
                 std::optional<std::string> updateArgumentError, std::string resources,
                 QObject* parent = nullptr);
  ~InstallerModel() override;

  bool running() const { return running_; }
  QString phase() const { return QString::fromStdString(phase_); }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<InstallResult>& result() const { return result_; }
  const std::optional<std::string>& logURL() const { return logURL_; }
  const std::optional<std::string>& relaunchMessage() const { return relaunchMessage_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::optional<std::string>& updateArgumentError() const { return updateArgumentError_; }
  bool isUpdate() const { return updateArguments_ || updateArgumentError_; }
  bool automaticallyStarted() const { return automaticallyStarted_; }

  // What the panel shows, decided here so tests read it headless.
  bool finished() const { return result_.has_value(); }
  QString symbol() const;
  QString title() const;
  QString subtitle() const;
  QString explanation() const;
  QString primaryLabel() const;
  bool primaryEnabled() const;

  void startRequestedUpdate();
  void install();
  void openYarvel();
  void openProjects();
  void openTerminal();
  void openLog();

  // The shell command of the terminal window that follows an installation.
  static std::string terminalCommand(const InstallResult& result);

  void setPhase(const std::string& text);

 signals:
  void changed();

 private:
  // The run on its background thread; reaches the model only through the GUI thread.
  static void runBody(QPointer<InstallerModel> self, std::shared_ptr<UpdateHandoff> handoff,
                      std::optional<UpdateArguments> arguments, std::string resources);
  void publish();

  bool running_ = false;
  std::string phase_ = "Install Orvane and prepare Isaac Lab for training.";
  std::optional<std::string> error_;
  std::optional<InstallResult> result_;
  std::optional<std::string> logURL_;
  std::optional<std::string> relaunchMessage_;
  std::optional<std::string> notice_;
  std::optional<UpdateArguments> updateArguments_;
  std::optional<std::string> updateArgumentError_;
  std::shared_ptr<UpdateHandoff> updateHandoff_;
  bool automaticallyStarted_ = false;
  std::string resources_;
};

}  // namespace yarvel::installer
