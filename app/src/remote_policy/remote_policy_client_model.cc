#include "app/remote_policy/remote_policy_client_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/common/async.h"
#include "app/common/errors.h"
#include "app/remote_policy/backends.h"
#include "app/logging.h"

namespace yarvel::app {
Q_LOGGING_CATEGORY(lcRemotePolicy, "yarvel.remote", QtInfoMsg)
}  // namespace yarvel::app

namespace yarvel::app::remote_policy {
namespace {

using Clock = std::chrono::steady_clock;

std::string format0(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The session's failure that the run loop shows; the client retries unless it is fatal.
class ClientFailure : public RemotePolicyError {
 public:
  using RemotePolicyError::RemotePolicyError;
};

}  // namespace

// One connection: what its worker thread shares with the GUI thread.
struct RemotePolicyClientModel::Connection {
  common::CancelToken token;
  QPointer<RemotePolicyClientModel> model;
  RemotePolicyHooks hooks;
  std::shared_ptr<RemoteDrive> drive;
  DirectServer server;
  std::string key;
  std::optional<std::pair<QString, QString>> binding;
  Timeouts timeouts;
  double backoffMax = 30;
  BackendFactory backendFactory;
  int cameraSize = 224;
  std::shared_ptr<SharedText> instruction;
  // Written by the worker, read by it for pacing.
  std::optional<double> latencyMs;

  std::string currentInstruction() const {
    std::lock_guard guard(instruction->lock);
    return instruction->text;
  }

  bool isCurrent() const {
    if (token.cancelled()) return false;
    if (!hooks.sceneBinding) return true;
    if (!binding) return false;
    return hooks.sceneBinding() == binding;
  }
};

RemotePolicyClientModel::RemotePolicyClientModel(RemotePolicyHooks hooks, int cameraSize,
                                                 QObject* parent)
    : QObject(parent), backendFactory(makeBackend), hooks_(std::move(hooks)), cameraSize_(cameraSize) {}

RemotePolicyClientModel::~RemotePolicyClientModel() {
  if (connection_) connection_->token.cancel();
}

std::string RemotePolicyClientModel::instruction() const {
  std::lock_guard guard(instruction_->lock);
  return instruction_->text;
}

void RemotePolicyClientModel::setInstruction(const std::string& text) {
  {
    std::lock_guard guard(instruction_->lock);
    instruction_->text = text;
  }
  emit changed();
}

void RemotePolicyClientModel::post(const std::shared_ptr<Connection>& connection,
                                   std::function<void(RemotePolicyClientModel&)> update) {
  // Runs on the GUI thread, and only while the connection is still the live one.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [connection, update = std::move(update)] {
        RemotePolicyClientModel* model = connection->model.data();
        if (!model || model->connection_ != connection || !connection->isCurrent()) return;
        update(*model);
        emit model->changed();
      },
      Qt::QueuedConnection);
}

void RemotePolicyClientModel::disconnectClient() {
  if (connection_) connection_->token.cancel();
  connection_.reset();
  drive_->reset();
  status_ = {StatusKind::idle, {}};
  policyName_.reset();
  serverName_.reset();
  latencyMs_.reset();
  serverMessage_.reset();
  chunkSize_.reset();
  stepsPerCall_.reset();
  serverMs_.reset();
  calls_ = 0;
  notes_.clear();
  emit changed();
}

void RemotePolicyClientModel::connectServer(const DirectServer& server, const std::string& key) {
  disconnectClient();
  config_ = server;
  auto connection = std::make_shared<Connection>();
  connection->model = this;
  connection->hooks = hooks_;
  connection->drive = drive_;
  connection->server = server;
  connection->key = key;
  connection->timeouts = timeouts;
  connection->backoffMax = backoffMax;
  connection->backendFactory = backendFactory;
  connection->cameraSize = cameraSize_;
  connection->instruction = instruction_;
  if (hooks_.sceneBinding) {
    connection->binding = hooks_.sceneBinding();
    if (!connection->binding) {
      status_ = {StatusKind::disconnected,
                 "The robot is rebuilding or was removed. Reconnect when it is ready."};
      emit changed();
      return;
    }
  }
  connection_ = connection;
  // A QThread, not a bare thread: the sockets of a session need the thread's event dispatcher.
  QThread* worker = QThread::create([connection] { runLoop(connection); });
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

std::string RemotePolicyClientModel::statusLine() const {
  switch (status_.kind) {
    case StatusKind::idle: return "Not connected";
    case StatusKind::pairing: return "Pairing\u2026";
    case StatusKind::connecting: return "Connecting\u2026";
    case StatusKind::waiting: return "Waiting for actions\u2026";
    case StatusKind::warmingUp:
      return "Model warming up\u2026 (the first call compiles: up to " +
             std::to_string(static_cast<long long>(firstActionTimeout)) + " s)";
    case StatusKind::disconnected:
      return status_.message.empty() ? "Disconnected" : "Disconnected \u00b7 " + status_.message;
    case StatusKind::connected: break;
  }
  std::string line = "Connected to " + serverName_.value_or("server");
  if (policyName_) line += " \u00b7 " + *policyName_;
  if (latencyMs_) line += format0(" \u00b7 %.0f ms", *latencyMs_);
  if (chunkSize_) line += " \u00b7 chunk " + std::to_string(*chunkSize_);
  if (stepsPerCall_) line += " \u00b7 " + std::to_string(*stepsPerCall_) + " steps/call";
  // Server sessions of the foreign kinds send no observation stream, so no rate is shown.
  return line;
}

std::optional<std::string> RemotePolicyClientModel::detailLine() const {
  if (calls_ < 1) return std::nullopt;
  std::string line = std::to_string(calls_) + " calls";
  if (serverMs_) line += format0(" \u00b7 server inference %.0f ms", *serverMs_);
  return line;
}

bool RemotePolicyClientModel::isDrivingJoints() {
  if (status_.kind != StatusKind::connected && status_.kind != StatusKind::waiting &&
      status_.kind != StatusKind::warmingUp) {
    return false;
  }
  return drive_->space() != ActionSpace::velocityCommand && drive_->hasChunk();
}

void RemotePolicyClientModel::runLoop(std::shared_ptr<Connection> c) {
  int attempt = 0;
  auto setStatus = [c](Status status) {
    post(c, [status](RemotePolicyClientModel& m) { m.status_ = status; });
  };
  while (c->isCurrent()) {
    std::unique_ptr<PolicyServerBackend> backend;
    try {
      // ---- one server session
      setStatus({StatusKind::connecting, {}});
      const QUrl parsed(QString::fromStdString(PolicyServers::normalized(c->server.url, "http")));
      const std::string label = parsed.isValid() && !parsed.host().isEmpty()
                                    ? PolicyServers::hostLabel(parsed)
                                    : c->server.url;
      post(c, [label](RemotePolicyClientModel& m) { m.serverName_ = label; });
      const auto robot = c->hooks.robot ? c->hooks.robot() : std::nullopt;
      if (!robot) throw ClientFailure("no robot to drive");
      backend = c->backendFactory(c->server, c->key);
      const auto names = c->hooks.jointNames ? c->hooks.jointNames() : std::vector<std::string>{};
      const RobotLayout layout(names, c->hooks.jointLimits
                                          ? c->hooks.jointLimits()
                                          : std::vector<std::optional<std::pair<float, float>>>{});
      const auto proprio = c->hooks.proprio ? c->hooks.proprio() : std::nullopt;
      const std::vector<float> q = proprio ? proprio->q : std::vector<float>{};
      const std::string instruction = c->currentInstruction();
      const ServerHandshake handshake = backend->open(*robot, layout, q, instruction);
      if (!c->isCurrent()) throw common::Cancelled();
      post(c, [notes = handshake.notes](RemotePolicyClientModel& m) { m.notes_ = notes; });
      std::string spaceText = "joint_targets";
      bool velocities = false;
      if (handshake.space == DeclaredActionSpace::jointDeltas) spaceText = "joint_deltas";
      if (handshake.space == DeclaredActionSpace::jointVelocities) {
        spaceText = "joint_velocities";
        velocities = true;
      }
      if (handshake.space == DeclaredActionSpace::eeDelta) {
        throw PolicyServerError(
            handshake.name +
                " outputs end-effector actions: Yarvel drives joints and has no IK for this robot "
                "yet, so nothing is played. (Advanced \u2192 Actions if they are really joint "
                "values.)",
            true);
      }
      c->drive->configure(handshake.jointNames.value_or(std::vector<std::string>{}), spaceText,
                          c->hooks);
      post(c, [name = handshake.name](RemotePolicyClientModel& m) {
        m.policyName_ = name;
        m.status_ = {StatusKind::connected, {}};
      });
      const double rate = std::max(handshake.hz, 0.1);
      auto simTime = [&] { return c->hooks.simTime ? c->hooks.simTime() : 0.0; };
      auto sleepMs = [&](int ms) {
        if (!c->token.sleepFor(std::chrono::milliseconds(ms))) throw common::Cancelled();
      };
      // ---- pre-roll to the model's start pose
      if (handshake.startPose && handshake.space != DeclaredActionSpace::jointDeltas) {
        post(c, [](RemotePolicyClientModel& m) {
          m.serverMessage_ = "Moving to the model's start pose\u2026";
        });
        const std::vector<float>& start = *handshake.startPose;
        std::vector<float> current;
        const auto now = c->hooks.proprio ? c->hooks.proprio() : std::nullopt;
        for (std::size_t i = 0; i < names.size(); ++i) {
          current.push_back(now && i < now->q.size() ? now->q[i] : i < start.size() ? start[i] : 0.0f);
        }
        const std::vector<std::string>& columns = handshake.jointNames ? *handshake.jointNames : names;
        Rows rows;
        for (int k = 1; k <= 30; ++k) {
          const float t = static_cast<float>(k) / 30.0f;
          std::vector<float> pose;
          for (std::size_t j = 0; j < current.size() && j < start.size(); ++j) {
            pose.push_back(current[j] + t * (start[j] - current[j]));
          }
          std::vector<float> row;
          for (const auto& column : columns) {
            const auto at = std::find(names.begin(), names.end(), column);
            const auto j = static_cast<std::size_t>(at - names.begin());
            row.push_back(at != names.end() && j < pose.size() ? pose[j] : 0.0f);
          }
          rows.push_back(row);
        }
        const double t0 = simTime();
        c->drive->player().play(rows, 15, t0);
        c->drive->setHasChunk();
        const auto wallStart = Clock::now();
        while (c->isCurrent() && simTime() - t0 < 2.5 && Clock::now() - wallStart < std::chrono::seconds(10)) {
          sleepMs(50);
        }
        if (!c->isCurrent()) throw common::Cancelled();
        post(c, [](RemotePolicyClientModel& m) { m.serverMessage_.reset(); });
      }
      // ---- the call loop, paced by the round trip
      int counter = 0;
      bool noted = false;
      while (true) {
        const double latency = c->latencyMs ? *c->latencyMs / 1000.0 : 0.3;
        const double lead = std::ceil(rate * latency);
        while (c->isCurrent() && c->drive->player().remaining(simTime()) > lead + 1) sleepMs(10);
        if (!c->isCurrent()) throw common::Cancelled();
        ServerObservation obs;
        const auto observed = c->hooks.proprio ? c->hooks.proprio() : std::nullopt;
        if (!observed) {
          sleepMs(100);
          continue;
        }
        obs.seq = counter + 1;
        obs.time = simTime();
        obs.proprio = *observed;
        const int w = handshake.cameraSize.w > 0 ? handshake.cameraSize.w : c->cameraSize;
        const int h = handshake.cameraSize.h > 0 ? handshake.cameraSize.h : c->cameraSize;
        if (c->hooks.cameraJPEG) obs.jpeg = c->hooks.cameraJPEG(w, h);
        obs.instruction = c->currentInstruction();
        obs.robot = *robot;
        const auto callStart = Clock::now();
        // The watchdog: a reply slower than the waiting limit shows warming up or waiting.
        common::CancelToken watchdog;
        const bool firstCall = counter == 0;
        std::thread([c, watchdog, firstCall, limit = std::trunc(c->timeouts.waiting)] {
          if (!watchdog.sleepFor(std::chrono::milliseconds(static_cast<long long>(limit * 1000)))) return;
          post(c, [firstCall](RemotePolicyClientModel& m) {
            if (m.status_.kind == StatusKind::connected) {
              m.status_ = {firstCall ? StatusKind::warmingUp : StatusKind::waiting, {}};
            }
          });
        }).detach();
        InferResult reply;
        try {
          reply = backend->infer(obs);
        } catch (...) {
          watchdog.cancel();
          throw;
        }
        watchdog.cancel();
        if (!c->isCurrent()) throw common::Cancelled();
        const bool usable = !reply.rows.empty() &&
                            std::all_of(reply.rows.begin(), reply.rows.end(), [](const auto& row) {
                              return !row.empty() && std::all_of(row.begin(), row.end(), [](float v) {
                                       return std::isfinite(v);
                                     });
                            });
        if (!usable) {
          throw PolicyServerError(handshake.name + " sent an empty or non-finite action chunk.", true);
        }
        std::optional<std::string> countNote;
        if (!noted && !handshake.jointNames) {
          countNote = jointCountNote(reply.rows.front().size(), names.size());
          noted = true;
        }
        Rows rows = velocities ? c->drive->integrateVelocities(reply.rows, rate, c->hooks) : reply.rows;
        const double latencyMs =
            std::chrono::duration<double, std::milli>(Clock::now() - callStart).count();
        c->latencyMs = latencyMs;
        const int previous = c->drive->player().play(rows, rate, simTime());
        c->drive->setHasChunk();
        const int chunk = static_cast<int>(rows.size());
        const auto note = backend->liveNote();
        post(c, [=](RemotePolicyClientModel& m) {
          m.latencyMs_ = latencyMs;
          m.calls_ += 1;
          if (m.calls_ >= 2) m.stepsPerCall_ = previous;
          m.chunkSize_ = chunk;
          m.serverMs_ = reply.serverMs;
          if (countNote) m.notes_.push_back(*countNote);
          if (note && std::find(m.notes_.begin(), m.notes_.end(), *note) == m.notes_.end()) {
            m.notes_.push_back(*note);
          }
          if (m.status_.kind != StatusKind::connected) m.status_ = {StatusKind::connected, {}};
        });
        qCInfo(lcRemotePolicy).noquote()
            << QString::fromStdString("[remote] " + handshake.name + " call " +
                                      std::to_string(counter + 1) + ": " +
                                      format0("%.0f", latencyMs) + " ms round trip" +
                                      (reply.serverMs ? format0(" (server %.0f ms)", *reply.serverMs) : "") +
                                      ", chunk " + std::to_string(chunk) + ", " +
                                      std::to_string(previous) + " steps of the previous played");
        counter += 1;
      }
    } catch (const common::Cancelled&) {
      if (backend) backend->close();
      break;
    } catch (const std::exception& error) {
      if (backend) backend->close();
      if (!c->isCurrent()) break;
      const auto* policyError = dynamic_cast<const PolicyServerError*>(&error);
      const std::string message = policyError ? policyError->message() : error.what();
      const bool fatal = policyError && policyError->fatal();
      post(c, [message, fatal](RemotePolicyClientModel& m) {
        if (m.status_.kind != StatusKind::disconnected || fatal) {
          m.status_ = {StatusKind::disconnected, message};
        }
      });
      qCWarning(lcRemotePolicy).noquote() << QString::fromStdString("[remote] " + message);
      c->drive->reset();
      if (fatal) break;
    }
    c->drive->reset();
    const double delay = std::min(c->backoffMax, std::pow(2.0, attempt));
    attempt += 1;
    c->token.sleepFor(common::limitMilliseconds(delay));
  }
}

}  // namespace yarvel::app::remote_policy
