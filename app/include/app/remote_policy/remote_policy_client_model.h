// The client that drives one scene robot from a policy server: a reconnecting loop with
// back-off on a worker thread, server sessions paced by the round trip, the drive the scene's
// physics step reads, and the status lines. Published state lives on the GUI thread.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/cancel_token.h"
#include "app/remote_policy/observation.h"
#include "app/remote_policy/policy_server.h"
#include "app/remote_policy/remote_drive.h"

namespace yarvel::app::remote_policy {

class RemotePolicyClientModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusLine READ statusLineText NOTIFY changed)
  Q_PROPERTY(QString detailLine READ detailLineText NOTIFY changed)
  Q_PROPERTY(bool drivingJoints READ isDrivingJoints NOTIFY changed)
  Q_PROPERTY(QString instruction READ instructionText WRITE setInstructionText NOTIFY changed)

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
  void connectRelay(const std::string& code);
  void connectDirect(const std::string& url, const std::string& key);
  void connectServer(const DirectServer& server, const std::string& key);
  // Stops for good: the status turns idle and every figure is cleared.
  Q_INVOKABLE void disconnectClient();

  Status status() const { return status_; }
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

  QString statusLineText() const { return QString::fromStdString(statusLine()); }
  QString detailLineText() const { return QString::fromStdString(detailLine().value_or("")); }
  QString instructionText() const { return QString::fromStdString(instruction()); }
  void setInstructionText(const QString& text) { setInstruction(text.toStdString()); }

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
  bool showsObservationRate_ = true;
  std::shared_ptr<std::atomic<std::int64_t>> seq_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::vector<std::string> notes_;
  std::shared_ptr<SharedText> instruction_ = std::make_shared<SharedText>();
  std::optional<DirectServer> config_;
};

}  // namespace yarvel::app::remote_policy
