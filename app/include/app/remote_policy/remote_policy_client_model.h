// The client that drives one scene robot from a policy server: a reconnecting loop with
// back-off on a worker thread, server sessions paced by the round trip, the drive the scene's
// physics step reads, and the status lines. Published state lives on the GUI thread.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/cancel_token.h"
#include "app/common/haptics.h"
#include "app/remote_policy/observation.h"
#include "app/remote_policy/policy_server.h"
#include "app/remote_policy/remote_drive.h"
#include "app/remote_policy/remote_policy_config.h"

namespace yarvel::app::remote_policy {

class RemotePolicyClientModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusLine READ statusLineText NOTIFY changed)
  Q_PROPERTY(QString detailLine READ detailLineText NOTIFY changed)
  Q_PROPERTY(bool drivingJoints READ isDrivingJoints NOTIFY changed)
  Q_PROPERTY(QString instruction READ instructionText WRITE setInstructionText NOTIFY changed)
  // For the status views: the status case by name, and the view rules derived from it.
  Q_PROPERTY(QString statusKind READ statusKindText NOTIFY changed)
  Q_PROPERTY(bool hasDetailLine READ hasDetailLine NOTIFY changed)
  Q_PROPERTY(bool hasServerMessage READ hasServerMessage NOTIFY changed)
  Q_PROPERTY(QString serverMessage READ serverMessageText NOTIFY changed)
  Q_PROPERTY(QStringList notes READ notesText NOTIFY changed)
  Q_PROPERTY(bool spinning READ spinning NOTIFY changed)

 public:
  enum class StatusKind { disconnected, idle, pairing, connecting, connected, waiting, warmingUp };
  struct Status {
    StatusKind kind = StatusKind::idle;
    std::string message;  // the reason of `disconnected`
    bool operator==(const Status&) const = default;
  };
  struct Timeouts {
    double waiting = 3;
    double disconnected = 15;
  };
  using BackendFactory =
      std::function<std::unique_ptr<PolicyServerBackend>(const DirectServer&, const std::string&)>;

  explicit RemotePolicyClientModel(RemotePolicyHooks hooks, int cameraSize = 224,
                                   QObject* parent = nullptr);
  ~RemotePolicyClientModel() override;

  // Each starts a connection and ends any earlier one first: through the relay with a pairing
  // code, directly to a server of the product's own protocol, or to a saved server of any kind.
  void connect(const RemotePolicyConfig& config);
  void connectRelay(const std::string& code);
  void connectDirect(const std::string& url, const std::string& key);
  void connectServer(const DirectServer& server, const std::string& key);
  // Stops for good: the status turns idle and every figure is cleared.
  Q_INVOKABLE void disconnectClient();

  Status status() const { return status_; }
  // Every assignment runs the status observer (the connected tick), also when unchanged.
  void setStatus(Status status);
  // The configuration of the last connect; kept by a disconnect, so that Retry can reuse it.
  const std::optional<RemotePolicyConfig>& config() const { return config_; }
  bool tickedConnected() const { return tickedConnected_; }
  // The compact status; absent when there is nothing to show (or, with `relayOnly`, when the
  // last connection was not a pairing code).
  std::optional<std::string> inlineLine(bool relayOnly) const;
  // pairing or connecting
  bool busy() const;
  // connected, waiting or warming up
  bool live() const;
  std::string statusLine() const;
  std::optional<std::string> detailLine() const;
  bool isDrivingJoints();
  const std::optional<std::string>& serverName() const { return serverName_; }
  const std::optional<std::string>& policyName() const { return policyName_; }
  std::optional<double> latencyMs() const { return latencyMs_; }
  std::optional<int> chunkSize() const { return chunkSize_; }
  std::optional<int> stepsPerCall() const { return stepsPerCall_; }
  std::optional<double> serverMs() const { return serverMs_; }
  const std::optional<std::string>& serverMessage() const { return serverMessage_; }
  int calls() const { return calls_; }
  double obsPerSecond() const { return obsPerSecond_; }
  const std::vector<std::string>& notes() const { return notes_; }
  std::string instruction() const;
  void setInstruction(const std::string& text);
  std::shared_ptr<RemoteDrive> drive() const { return drive_; }

  // Settings read when a connection starts.
  Timeouts timeouts;
  double firstActionTimeout = 120;
  double backoffMax = 30;
  BackendFactory backendFactory;
  // The product server's address, under which the relay service answers ("YarvelProxyURL").
  std::string relayBaseURL;
  // Where the connected tick is played; the process's haptics by default.
  common::Haptics* haptics = &common::Haptics::shared();

  QString statusLineText() const { return QString::fromStdString(statusLine()); }
  QString detailLineText() const { return QString::fromStdString(detailLine().value_or("")); }
  QString instructionText() const { return QString::fromStdString(instruction()); }
  void setInstructionText(const QString& text) { setInstruction(text.toStdString()); }
  QString statusKindText() const;
  bool hasDetailLine() const { return detailLine().has_value(); }
  bool hasServerMessage() const { return serverMessage_.has_value(); }
  QString serverMessageText() const { return QString::fromStdString(serverMessage_.value_or("")); }
  QStringList notesText() const;
  bool spinning() const { return busy() || status_.kind == StatusKind::warmingUp; }
  Q_INVOKABLE QString inlineLineText(bool relayOnly) const {
    return QString::fromStdString(inlineLine(relayOnly).value_or(""));
  }
  // Connects again with the last configuration (the Retry button); nothing without one.
  Q_INVOKABLE void reconnect();

 signals:
  void changed();

 private:
  struct Connection;
  struct SharedText {
    std::mutex lock;
    std::string text;
  };
  // Both run without the model: the worker may outlive it.
  static void runLoop(std::shared_ptr<Connection> connection);
  static void serverSession(const std::shared_ptr<Connection>& connection);
  static void protocolSession(const std::shared_ptr<Connection>& connection);
  void start(std::shared_ptr<Connection> connection);
  static void post(const std::shared_ptr<Connection>& connection,
                   std::function<void(RemotePolicyClientModel&)> update);

  RemotePolicyHooks hooks_;
  int cameraSize_;
  std::shared_ptr<RemoteDrive> drive_ = std::make_shared<RemoteDrive>();
  std::shared_ptr<Connection> connection_;
  Status status_;
  std::optional<std::string> serverName_;
  std::optional<std::string> policyName_;
  std::optional<double> latencyMs_;
  std::optional<int> chunkSize_;
  std::optional<int> stepsPerCall_;
  std::optional<double> serverMs_;
  std::optional<std::string> serverMessage_;
  int calls_ = 0;
  double obsPerSecond_ = 0;
  bool tickedConnected_ = false;
  std::shared_ptr<std::atomic<std::int64_t>> seq_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::vector<std::string> notes_;
  std::shared_ptr<SharedText> instruction_ = std::make_shared<SharedText>();
  std::optional<RemotePolicyConfig> config_;
};

}  // namespace yarvel::app::remote_policy
