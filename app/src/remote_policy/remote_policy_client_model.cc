/*
 * Keeps the GUI-side state of a link to a remote robot policy and runs the link itself on a worker
 * thread. connect() packs the chosen target into a Connection, clears the previous link and starts
 * a thread that runs sessions one after another, with growing pauses, until the connection is
 * cancelled or a fatal error ends it. A session sends observations taken from the hooks and plays
 * the returned action chunks through the shared drive. The worker changes the displayed state only
 * through post(), whose closures run on the GUI thread and are dropped once their connection is no
 * longer the live one. The instruction text goes the other way, through a mutex-guarded object
 * that both sides hold.
 */
#include "app/remote_policy/remote_policy_client_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <deque>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/common/async.h"
#include "app/common/errors.h"
#include "app/remote_policy/backends.h"
#include "app/remote_policy/http_client.h"
#include "app/remote_policy/relay_pairing.h"
#include "app/remote_policy/websocket.h"
#include "app/logging.h"

namespace yarvel::app {
// QtInfoMsg is the lowest level enabled by default, so the per-call info lines below are logged
// while debug output would need a logging rule.
Q_LOGGING_CATEGORY(lcRemotePolicy, "yarvel.remote", QtInfoMsg)
}  // namespace yarvel::app

namespace yarvel::app::remote_policy {
namespace {

using Clock = std::chrono::steady_clock;

// The pattern must hold exactly one floating-point conversion. snprintf cuts the result at 63
// characters, so a long pattern loses its tail instead of overrunning the buffer.
std::string format0(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

// One connection: what its worker thread shares with the GUI thread.
struct RemotePolicyClientModel::Connection {
  common::CancelToken token;
  // Turns null when the model is destroyed, so a worker that outlives the model can go on posting.
  // It is read only inside post()'s closure, on the GUI thread.
  QPointer<RemotePolicyClientModel> model;
  // A copy of the model's hooks. Sessions call them from the worker thread, and sceneBinding is
  // called from both threads, so a hook must not assume it runs on the GUI thread.
  RemotePolicyHooks hooks;
  std::shared_ptr<RemoteDrive> drive;
  enum class Mode { relay, direct, server } mode = Mode::server;
  std::string code;
  std::string directURL;
  DirectServer server;
  std::string key;
  std::string relayBase;
  // Shared with the model and so with its later connections: observation numbers go on rising
  // after a reconnect instead of starting again at 1.
  std::shared_ptr<std::atomic<std::int64_t>> seq;
  // The pairing made for `code`, reused by the connection's later sessions.
  std::optional<RelayJoin> relayJoin;
  double firstActionTimeout = 120;
  // The scene binding found by start(). It stays fixed for the life of the connection, and
  // isCurrent() compares the hook's present answer with it.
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

  // False once the token is cancelled or the scene binding differs from the one at the start. A
  // changed binding does not cancel the token, so code that only watches the token misses it; that
  // is why sessions call this after each blocking step. Without a sceneBinding hook the token
  // alone decides.
  bool isCurrent() const {
    if (token.cancelled()) return false;
    if (!hooks.sceneBinding) return true;
    if (!binding) return false;
    return hooks.sceneBinding() == binding;
  }
};

// The backend factory and relay address set here are defaults: start() copies them, with the
// timeouts, into each new connection, so a change made afterwards takes effect at the next connect
// and not in a running session.
RemotePolicyClientModel::RemotePolicyClientModel(RemotePolicyHooks hooks, int cameraSize,
                                                 QObject* parent)
    : QObject(parent),
      backendFactory(makeBackend),
      relayBaseURL(QSettings().value("YarvelProxyURL").toString().toStdString()),
      hooks_(std::move(hooks)),
      cameraSize_(cameraSize) {}

// Cancels without waiting for the worker. The thread holds its own reference to the Connection and
// winds down by itself, and whatever it still posts finds a null model pointer.
RemotePolicyClientModel::~RemotePolicyClientModel() {
  if (connection_) connection_->token.cancel();
}

std::string RemotePolicyClientModel::instruction() const {
  std::lock_guard guard(instruction_->lock);
  return instruction_->text;
}

void RemotePolicyClientModel::setInstruction(const std::string& text) {
  {
    // The lock ends with this block, before changed() is emitted, because a slot connected
    // directly may call instruction(), which takes the same lock. A running session reads the new
    // text when it builds its next observation, so no reconnect is needed.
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
        // The checks happen when the closure runs, not when it is queued. An update queued just
        // before a disconnect or a new connect therefore fails the identity test and cannot
        // overwrite the newer state. connection_ is read here without a lock because this runs on
        // the GUI thread.
        if (!model || model->connection_ != connection || !connection->isCurrent()) return;
        update(*model);
        // Emitted once for each applied update, so the closures passed in need not emit it
        // themselves.
        emit model->changed();
      },
      Qt::QueuedConnection);
}

// Cancelling comes before the reset, since dropping this reference would not stop the worker,
// which holds another. config_ is left alone so that reconnect() still knows the last target.
void RemotePolicyClientModel::disconnectClient() {
  if (connection_) connection_->token.cancel();
  connection_.reset();
  drive_->reset();
  setStatus({StatusKind::idle, {}});
  policyName_.reset();
  serverName_.reset();
  latencyMs_.reset();
  serverMessage_.reset();
  chunkSize_.reset();
  stepsPerCall_.reset();
  serverMs_.reset();
  calls_ = 0;
  obsPerSecond_ = 0;
  notes_.clear();
  emit changed();
}

void RemotePolicyClientModel::connect(const RemotePolicyConfig& config) {
  auto connection = std::make_shared<Connection>();
  if (const auto* relay = std::get_if<RemotePolicyConfig::Relay>(&config.value)) {
    connection->mode = Connection::Mode::relay;
    connection->code = relay->code;
  } else if (const auto* direct = std::get_if<RemotePolicyConfig::Direct>(&config.value)) {
    connection->mode = Connection::Mode::direct;
    connection->directURL = direct->url;
    connection->key = direct->key;
  } else {
    const auto& server = std::get<RemotePolicyConfig::Server>(config.value);
    // A server entry of this kind speaks the same socket protocol as a direct URL, so it runs
    // protocolSession() while config_ still records it as a Server. The other kinds keep the
    // default server mode and go through a backend.
    if (server.server.kind == PolicyServerKind::yarvel) {
      connection->mode = Connection::Mode::direct;
      connection->directURL = server.server.url;
    }
    connection->server = server.server;
    connection->key = server.key;
  }
  // The old link is cleared before start() so that its state does not show under the new one. It
  // also leaves connection_ empty, which is what remains if start() gives up early.
  disconnectClient();
  config_ = config;
  start(connection);
  emit changed();
}

void RemotePolicyClientModel::connectRelay(const std::string& code) {
  connect({RemotePolicyConfig::Relay{code}});
}

void RemotePolicyClientModel::connectDirect(const std::string& url, const std::string& key) {
  connect({RemotePolicyConfig::Direct{url, key}});
}

void RemotePolicyClientModel::connectServer(const DirectServer& server, const std::string& key) {
  connect({RemotePolicyConfig::Server{server, key}});
}

void RemotePolicyClientModel::reconnect() {
  // Passes a copy, because connect() takes a reference and assigns to config_ while still using
  // it.
  if (config_) connect(RemotePolicyConfig(*config_));
}

// Gives one haptic tick per link rather than one per change to connected. For example connected,
// waiting, connected ticks once, because waiting leaves the latch set; connected, disconnected,
// connected ticks twice. Called directly or through post(), it runs on the GUI thread and leaves
// emitting changed() to its caller.
void RemotePolicyClientModel::setStatus(Status status) {
  const Status old = status_;
  status_ = std::move(status);
  switch (status_.kind) {
    case StatusKind::connected:
      if (old.kind != StatusKind::connected && !tickedConnected_) {
        // The latch is set even with haptics off, so enabling them later gives no late tick.
        tickedConnected_ = true;
        if (haptics && haptics->enabled) haptics->transient(0.7f, 0.5f, common::Haptics::Impact::medium);
      }
      break;
    case StatusKind::disconnected:
    case StatusKind::idle:
    case StatusKind::pairing: tickedConnected_ = false; break;
    case StatusKind::connecting:
    case StatusKind::waiting:
    case StatusKind::warmingUp: break;
  }
}

// Covers only the steps before a link is up. Together with live() it leaves out idle and
// disconnected, for which both are false.
bool RemotePolicyClientModel::busy() const {
  return status_.kind == StatusKind::pairing || status_.kind == StatusKind::connecting;
}

bool RemotePolicyClientModel::live() const {
  return status_.kind == StatusKind::connected || status_.kind == StatusKind::waiting ||
         status_.kind == StatusKind::warmingUp;
}

QString RemotePolicyClientModel::statusKindText() const {
  switch (status_.kind) {
    case StatusKind::disconnected: return QStringLiteral("disconnected");
    case StatusKind::idle: return QStringLiteral("idle");
    case StatusKind::pairing: return QStringLiteral("pairing");
    case StatusKind::connecting: return QStringLiteral("connecting");
    case StatusKind::connected: return QStringLiteral("connected");
    case StatusKind::waiting: return QStringLiteral("waiting");
    case StatusKind::warmingUp: return QStringLiteral("warmingUp");
  }
  return {};
}

QStringList RemotePolicyClientModel::notesText() const {
  QStringList list;
  for (const auto& note : notes_) list.append(QString::fromStdString(note));
  return list;
}

// Gives the short status text, or nothing when there is nothing to show: while idle, or when
// relayOnly is set and the last config was not a relay. The policy name is preferred and the
// server name stands in until a policy is known. Waiting reads the same as connected here, unlike
// in statusLine().
std::optional<std::string> RemotePolicyClientModel::inlineLine(bool relayOnly) const {
  if (relayOnly && !(config_ && config_->isRelay())) return std::nullopt;
  const std::optional<std::string> name = policyName_ ? policyName_ : serverName_;
  const std::string connected = name ? "Connected \u00b7 " + *name : std::string("Connected");
  switch (status_.kind) {
    case StatusKind::idle: return std::nullopt;
    case StatusKind::pairing:
    case StatusKind::connecting: return "Connecting\u2026";
    case StatusKind::connected:
    case StatusKind::waiting: return connected;
    case StatusKind::warmingUp: return connected + " \u00b7 model warming up\u2026";
    case StatusKind::disconnected:
      return status_.message.empty() ? std::string("Disconnected") : status_.message;
  }
  return std::nullopt;
}

// Copies everything the worker needs into the connection before the thread exists, so the worker
// does not read the model's own fields while the GUI thread may change them.
void RemotePolicyClientModel::start(std::shared_ptr<Connection> connection) {
  connection->model = this;
  connection->hooks = hooks_;
  connection->drive = drive_;
  connection->timeouts = timeouts;
  connection->firstActionTimeout = firstActionTimeout;
  connection->backoffMax = backoffMax;
  connection->backendFactory = backendFactory;
  connection->cameraSize = cameraSize_;
  connection->instruction = instruction_;
  connection->relayBase = relayBaseURL;
  connection->seq = seq_;
  if (hooks_.sceneBinding) {
    connection->binding = hooks_.sceneBinding();
    // A hook that gives no binding means there is no robot to tie the link to. Returning here
    // leaves connection_ empty and starts no thread, so nothing retries until someone connects
    // again.
    if (!connection->binding) {
      setStatus({StatusKind::disconnected,
                 "The robot is rebuilding or was removed. Reconnect when it is ready."});
      emit changed();
      return;
    }
  }
  // Must be set before the worker starts, since post() drops updates from a connection that is not
  // the model's current one.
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
  // Parts that are not known yet are left out, so the line grows as data arrives, for example
  // "Connected to host · policy · 120 ms · chunk 50 · 20 steps/call · 5 obs/s".
  std::string line = "Connected to " + serverName_.value_or("server");
  if (policyName_) line += " \u00b7 " + *policyName_;
  if (latencyMs_) line += format0(" \u00b7 %.0f ms", *latencyMs_);
  if (chunkSize_) line += " \u00b7 chunk " + std::to_string(*chunkSize_);
  if (stepsPerCall_) line += " \u00b7 " + std::to_string(*stepsPerCall_) + " steps/call";
  // Sessions of the foreign kinds send no observation stream, so they show no rate.
  const auto* server = config_ ? std::get_if<RemotePolicyConfig::Server>(&config_->value) : nullptr;
  if (!server || server->server.kind == PolicyServerKind::yarvel) {
    line += format0(" \u00b7 %.0f obs/s", obsPerSecond_);
  }
  return line;
}

std::optional<std::string> RemotePolicyClientModel::detailLine() const {
  if (calls_ < 1) return std::nullopt;
  std::string line = std::to_string(calls_) + " calls";
  if (serverMs_) line += format0(" \u00b7 server inference %.0f ms", *serverMs_);
  return line;
}

// True only when a live link has delivered a chunk and the actions address joints. A policy in the
// velocityCommand space leaves the joints free, so it gives false even while connected.
bool RemotePolicyClientModel::isDrivingJoints() {
  if (status_.kind != StatusKind::connected && status_.kind != StatusKind::waiting &&
      status_.kind != StatusKind::warmingUp) {
    return false;
  }
  return drive_->space() != ActionSpace::velocityCommand && drive_->hasChunk();
}

// Runs one session against a backend that answers one request at a time: open, optional move to
// the start pose, then infer and play in a loop. The loop has no normal exit. It ends by an
// exception, with Cancelled meaning that the connection is over and anything else handled by
// runLoop().
void RemotePolicyClientModel::serverSession(const std::shared_ptr<Connection>& c) {
  auto setStatus = [c](Status status) {
    post(c, [status](RemotePolicyClientModel& m) { m.setStatus(status); });
  };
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
    // Checked before the backend is made, so without a robot no server is contacted.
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
    // open() may block for long. If the user disconnected or the scene changed meanwhile, the
    // drive must not be configured, because the same drive object serves the newer connection.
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
      // Marked fatal, so runLoop() stops instead of retrying: a new session would meet the same
      // action space.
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
      m.setStatus({StatusKind::connected, {}});
    });
    // The floor keeps a zero or negative rate from reaching the player and the pacing arithmetic
    // below.
    const double rate = std::max(handshake.hz, 0.1);
    auto simTime = [&] { return c->hooks.simTime ? c->hooks.simTime() : 0.0; };
    // Turns a cancel during a pause into an exception, which unwinds the nested loops and closes
    // the backend. It notices only the token, so the loops also test isCurrent() for a changed
    // scene.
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
      // The pose is read again because the robot may have moved while open() was blocking.
      const auto now = c->hooks.proprio ? c->hooks.proprio() : std::nullopt;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // A joint without a reading takes its target value, so the ramp holds it still there
        // instead of sweeping it from zero. With neither value it is 0.
        current.push_back(now && i < now->q.size() ? now->q[i] : i < start.size() ? start[i] : 0.0f);
      }
      const std::vector<std::string>& columns = handshake.jointNames ? *handshake.jointNames : names;
      Rows rows;
      // Linear steps in which the first row has already moved and the last one is the target
      // itself. A joint going from 0 to 0.6 gets 0.02 in row 1, 0.3 in row 15 and 0.6 in row 30.
      for (int k = 1; k <= 30; ++k) {
        const float t = static_cast<float>(k) / 30.0f;
        std::vector<float> pose;
        for (std::size_t j = 0; j < current.size() && j < start.size(); ++j) {
          pose.push_back(current[j] + t * (start[j] - current[j]));
        }
        std::vector<float> row;
        for (const auto& column : columns) {
          // Poses are in the robot's joint order, while the drive expects columns in the order the
          // handshake named. Each column is therefore looked up by name, and one the robot does
          // not have is filled with 0.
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
      // Thirty rows at 15 per second last 2 s of simulation time, and 2.5 s leaves room to settle.
      // The wall clock limit of 10 s ends the wait when the simulation is paused or slow.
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
      // The next call starts while the old chunk still has enough steps to cover the expected
      // round trip. At 10 steps per second and 250 ms the lead is ceil(2.5) = 3, so the loop
      // sleeps while more than 4 steps remain. Before the first measurement 300 ms is assumed;
      // later sessions of the same connection begin with the last measured value.
      const double latency = c->latencyMs ? *c->latencyMs / 1000.0 : 0.3;
      const double lead = std::ceil(rate * latency);
      while (c->isCurrent() && c->drive->player().remaining(simTime()) > lead + 1) sleepMs(10);
      if (!c->isCurrent()) throw common::Cancelled();
      ServerObservation obs;
      const auto observed = c->hooks.proprio ? c->hooks.proprio() : std::nullopt;
      // Without a reading no request is made and the counter stays as it is, so the next real call
      // is still treated as the first if none has succeeded.
      if (!observed) {
        sleepMs(100);
        continue;
      }
      obs.seq = counter + 1;
      obs.time = simTime();
      obs.proprio = *observed;
      // A size of zero or less in the handshake means no preference, and the connection's square
      // size is used for that side.
      const int w = handshake.cameraSize.w > 0 ? handshake.cameraSize.w : c->cameraSize;
      const int h = handshake.cameraSize.h > 0 ? handshake.cameraSize.h : c->cameraSize;
      if (c->hooks.cameraJPEG) obs.jpeg = c->hooks.cameraJPEG(w, h);
      obs.instruction = c->currentInstruction();
      obs.robot = *robot;
      // Taken after the camera picture has been captured, so capture time does not count towards
      // the round trip.
      const auto callStart = Clock::now();
      // The watchdog: a reply slower than the waiting limit shows warming up or waiting.
      common::CancelToken watchdog;
      const bool firstCall = counter == 0;
      // infer() blocks this worker, so the timer needs a thread of its own. It is detached and
      // holds its own reference to the connection, which keeps it valid even if the session ends
      // first. The limit is cut to whole seconds: 2.7 becomes 2000 ms.
      std::thread([c, watchdog, firstCall, limit = std::trunc(c->timeouts.waiting)] {
        if (!watchdog.sleepFor(std::chrono::milliseconds(static_cast<long long>(limit * 1000)))) return;
        post(c, [firstCall](RemotePolicyClientModel& m) {
          if (m.status_.kind == StatusKind::connected) {
            m.setStatus({firstCall ? StatusKind::warmingUp : StatusKind::waiting, {}});
          }
        });
      }).detach();
      InferResult reply;
      try {
        reply = backend->infer(obs);
      } catch (...) {
        // Stopped on failure too, or the timer could later report waiting for a call that has
        // already ended.
        watchdog.cancel();
        throw;
      }
      watchdog.cancel();
      if (!c->isCurrent()) throw common::Cancelled();
      // A single empty row, NaN or infinity rejects the whole chunk before any of it reaches the
      // player. The error is fatal, so the session is not retried.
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
      // A server that names its joints is matched by name and needs no count check. Otherwise the
      // row width is compared with the robot's joint count once, on the first usable reply of the
      // session.
      if (!noted && !handshake.jointNames) {
        countNote = jointCountNote(reply.rows.front().size(), names.size());
        noted = true;
      }
      // Velocity rows are integrated into positions over steps of 1/rate seconds before they are
      // played; other rows go to the player as received.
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
        // The first call has no earlier chunk from the server to report on, and after a move to
        // the start pose the number would count steps of that ramp.
        if (m.calls_ >= 2) m.stepsPerCall_ = previous;
        m.chunkSize_ = chunk;
        m.serverMs_ = reply.serverMs;
        if (countNote) m.notes_.push_back(*countNote);
        // The backend is asked for its note after each call, so a text already listed is not added
        // again.
        if (note && std::find(m.notes_.begin(), m.notes_.end(), *note) == m.notes_.end()) {
          m.notes_.push_back(*note);
        }
        if (m.status_.kind != StatusKind::connected) m.setStatus({StatusKind::connected, {}});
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
  } catch (...) {
    // Reached on each way out of the loop, cancelling included, so an opened backend is closed
    // before the next session creates its own.
    if (backend) backend->close();
    throw;
  }
}

// Runs one session over a WebSocket: hello, then alternately receiving until the next tick and
// sending at most one observation per tick. Actions are accepted only after a ready message has
// described the policy. Like serverSession() it leaves by exception, and a broken socket shows up
// as one thrown by the receive call.
void RemotePolicyClientModel::protocolSession(const std::shared_ptr<Connection>& c) {
  namespace msg = RemotePolicyMessage;
  auto setStatus = [c](Status status) {
    post(c, [status](RemotePolicyClientModel& m) { m.setStatus(status); });
  };
  QUrl url;
  Headers headers;
  bool reused = false;
  if (c->mode == Connection::Mode::relay) {
    setStatus({StatusKind::pairing, {}});
    // The pairing lives in the connection and not in the session, so a retry after a dropped
    // socket skips the pairing request.
    if (c->relayJoin) {
      reused = true;
    } else {
      RelayJoin join = relayJoin(c->code, c->relayBase);
      if (!c->isCurrent()) throw common::Cancelled();
      c->relayJoin = join;
    }
    post(c, [name = c->relayJoin->serverName](RemotePolicyClientModel& m) { m.serverName_ = name; });
    url = c->relayJoin->wsURL;
  } else {
    setStatus({StatusKind::connecting, {}});
    url = QUrl(trimmedBlanks(QString::fromStdString(c->directURL)), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) throw ClientFailure("invalid URL");
    post(c, [host = url.host().toStdString()](RemotePolicyClientModel& m) { m.serverName_ = host; });
    if (!c->key.empty()) headers["Authorization"] = "Bearer " + c->key;
  }
  const auto robot = c->hooks.robot ? c->hooks.robot() : std::nullopt;
  if (!robot) throw ClientFailure("no robot to drive");
  WebSocketTextSocket socket(url, headers);
  if (c->mode == Connection::Mode::relay) setStatus({StatusKind::connecting, {}});
  msg::Hello hello;
  hello.robot = *robot;
  hello.cameras = {{"front", c->cameraSize, c->cameraSize, std::nullopt}};
  hello.instruction = c->currentInstruction();
  std::optional<msg::Policy> policy;
  // A reused pairing that fails before any policy arrived is dropped, so the next attempt pairs.
  auto forgetPairing = [&] {
    // Traced over attempts: the first makes a pairing and fails while receiving, which keeps it;
    // the second reuses it and fails before a policy arrives, which drops it; the third pairs
    // anew. Once a policy has arrived the pairing has proved usable and stays.
    if (reused && c->isCurrent() && !policy) c->relayJoin.reset();
  };
  try {
    socket.send(msg::encode(hello.toJson()));
  } catch (...) {
    forgetPairing();
    throw;
  }
  if (!c->isCurrent()) throw common::Cancelled();
  post(c, [](RemotePolicyClientModel& m) { m.policyName_.reset(); });
  bool gotFirstAction = false;
  // Number and send time of the one unanswered observation. While it is set no further observation
  // goes out, so a slow server is not given a growing queue.
  std::optional<std::pair<std::int64_t, Clock::time_point>> inFlight;
  std::deque<Clock::time_point> obsTimes;
  int calls = 0;
  auto simTime = [&] { return c->hooks.simTime ? c->hooks.simTime() : 0.0; };
  // Two names for the same space: joint_positions is treated as joint_targets everywhere below.
  auto spaceText = [](const std::string& text) {
    return text == "joint_positions" ? std::string("joint_targets") : text;
  };
  bool observing = true;
  for (;;) {
    // Before a policy is known, or when it gives no rate, ticks come at 5 Hz, every 200 ms. The
    // floor of 0.5 Hz caps a tick at 2 s, which also bounds how late the timeout check below can
    // run.
    const double rate = policy && policy->obs_hz ? std::max(*policy->obs_hz, 0.5) : 5.0;
    const auto tick = Clock::now() + std::chrono::milliseconds(static_cast<long long>(1000.0 / rate));
    // Receive until the next observation tick.
    while (Clock::now() < tick) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now()).count());
      std::optional<std::string> text;
      try {
        // Less than a millisecond left is cut to 0 by the cast, so at least 1 ms is requested. An
        // empty result means that nothing arrived in time, and the loop condition then decides
        // whether the tick is due.
        text = socket.receiveFor(std::max(left, 1));
      } catch (...) {
        forgetPairing();
        throw;
      }
      if (!c->isCurrent()) throw common::Cancelled();
      if (!text) continue;
      msg::Incoming in;
      try {
        in = msg::decode(*text);
      } catch (const std::exception&) {
        continue;  // a text that is not a message of the protocol is dropped
      }
      switch (in.kind) {
        case msg::Incoming::Kind::ready: {
          const std::string space = spaceText(in.policy->action_space);
          // Tested before the drive is configured or the policy stored, so an unknown action space
          // leaves both as they were. The error is fatal and ends the retries.
          if (!actionSpace(space)) throw PolicyServerError(in.policy->unsupportedReason(), true);
          c->drive->configure(in.policy->joint_names.value_or(std::vector<std::string>{}), space,
                              c->hooks);
          policy = in.policy;
          post(c, [name = policy->name](RemotePolicyClientModel& m) {
            m.policyName_ = name;
            m.setStatus({StatusKind::connected, {}});
          });
          break;
        }
        case msg::Incoming::Kind::action: {
          // The rate and the meaning of the columns come from the policy, so actions that arrive
          // before it cannot be played and are dropped.
          if (!policy) break;
          std::optional<double> latency;
          // Only a reply carrying the number of the pending observation is timed. Actions with
          // another number are still played, but the shown latency keeps its last value and the
          // log line prints -1.
          if (inFlight && inFlight->first == in.t) {
            latency = std::chrono::duration<double, std::milli>(Clock::now() - inFlight->second).count();
            c->latencyMs = latency;
          }
          // Any action frees the slot, matching number or not, so the next tick may send again.
          inFlight.reset();
          calls += 1;
          gotFirstAction = true;
          const double hz = policy->hz.value_or(10);
          Rows rows = actionSpace(spaceText(policy->action_space)) == ActionSpace::jointVelocities
                          ? c->drive->integrateVelocities(in.actions, hz, c->hooks)
                          : in.actions;
          const int previous = c->drive->player().play(rows, hz, simTime());
          c->drive->setHasChunk();
          const int chunk = static_cast<int>(rows.size());
          post(c, [=](RemotePolicyClientModel& m) {
            if (latency) m.latencyMs_ = latency;
            m.calls_ += 1;
            if (m.calls_ > 1) m.stepsPerCall_ = previous;
            m.chunkSize_ = chunk;
            if (m.status_.kind == StatusKind::waiting || m.status_.kind == StatusKind::warmingUp) {
              m.setStatus({StatusKind::connected, {}});
            }
          });
          qCInfo(lcRemotePolicy).noquote() << QString::fromStdString(
              "[remote] action " + std::to_string(in.t) + ": " + format0("%.0f", latency.value_or(-1)) +
              " ms round trip, chunk " + std::to_string(chunk) + ", " + std::to_string(previous) +
              " steps of the previous played");
          break;
        }
        case msg::Incoming::Kind::status:
          post(c, [text = in.text](RemotePolicyClientModel& m) { m.serverMessage_ = text; });
          break;
        case msg::Incoming::Kind::error:
          post(c, [text = in.text](RemotePolicyClientModel& m) { m.serverMessage_ = text; });
          qCWarning(lcRemotePolicy).noquote() << QString::fromStdString("[remote] server error: " + in.text);
          break;
        case msg::Incoming::Kind::peer:
          if (!in.connected) {
            // Only a message is shown. The socket stays open, and if observations then go
            // unanswered, the timeout below ends the session.
            post(c, [](RemotePolicyClientModel& m) { m.serverMessage_ = "policy server left"; });
          }
          break;
        case msg::Incoming::Kind::unknown: break;
      }
    }
    // The observation tick.
    if (!observing || !policy || !c->isCurrent()) continue;
    if (!inFlight) {
      std::vector<msg::Camera> cameras;
      if (policy->image) {
        for (const auto& name : policy->image->cameras) {
          int w = policy->image->w;
          int h = policy->image->h;
          // A size given for this camera overrides the common one: the first element is the width
          // and the last the height, so a one-element entry such as 224 gives a square of 224 by
          // 224.
          if (policy->image->sizes) {
            auto it = policy->image->sizes->find(name);
            if (it != policy->image->sizes->end() && !it->second.empty()) {
              w = it->second.front();
              h = it->second.back();
            }
          }
          cameras.push_back({name, w, h, std::nullopt});
        }
      } else {
        cameras.push_back({"front", c->cameraSize, c->cameraSize, std::nullopt});
      }
      const auto proprio = c->hooks.proprio ? c->hooks.proprio() : std::nullopt;
      if (!proprio) continue;
      msg::Obs obs;
      for (const auto& camera : cameras) {
        // Only the camera called front has a picture source. Other requested names are passed
        // over, and the observation is still sent without their images.
        if (camera.name != "front" || !c->hooks.cameraJPEG) continue;
        if (auto jpeg = c->hooks.cameraJPEG(camera.w, camera.h)) obs.images["front"] = jpeg->toBase64().toStdString();
        break;
      }
      // Incremented before encoding, so an observation that is then skipped leaves a gap in the
      // numbers; they still only rise.
      obs.t = ++*c->seq;
      obs.time = simTime();
      obs.proprio = *proprio;
      obs.instruction = c->currentInstruction();
      std::string text;
      try {
        text = msg::encode(obs.toJson());
      } catch (const std::exception&) {
        continue;  // an observation that cannot be written is skipped
      }
      try {
        socket.send(text);
      } catch (const std::exception&) {
        observing = false;  // the receive side notices the broken socket
        continue;
      }
      const auto now = Clock::now();
      inFlight = std::make_pair(obs.t, now);
      obsTimes.push_back(now);
      while (!obsTimes.empty() && now - obsTimes.front() > std::chrono::seconds(2)) obsTimes.pop_front();
      // Counts the gaps between sends, not the sends: 11 observations spread over 2 s give 10 / 2
      // = 5 per second. A single one has no gap and gives 0.
      const double perSecond =
          obsTimes.size() >= 2
              ? (obsTimes.size() - 1) / std::chrono::duration<double>(now - obsTimes.front()).count()
              : 0.0;
      post(c, [perSecond](RemotePolicyClientModel& m) { m.obsPerSecond_ = perSecond; });
    } else {
      const double elapsed = std::chrono::duration<double>(Clock::now() - inFlight->second).count();
      // Until the first action of this session the longer of the two limits applies, to leave time
      // for a model to warm up. With limits of 120 s and 15 s, silence is allowed for 120 s at
      // first and for 15 s afterwards.
      const double limit = gotFirstAction ? c->timeouts.disconnected
                                          : std::max(c->firstActionTimeout, c->timeouts.disconnected);
      if (elapsed > limit) {
        const std::string text = "no actions for " + std::to_string(static_cast<long long>(limit)) + " s";
        // Posted before the socket is closed, so this reason is already shown when the receive
        // error reaches runLoop(), which does not replace the text of a link already marked
        // disconnected.
        post(c, [text](RemotePolicyClientModel& m) { m.setStatus({StatusKind::disconnected, text}); });
        socket.close();
        observing = false;
      } else if (elapsed > c->timeouts.waiting) {
        post(c, [gotFirstAction](RemotePolicyClientModel& m) {
          // Changes the status only from connected, so later ticks of the same silence do not
          // repeat it. The next action sets it back.
          if (m.status_.kind == StatusKind::connected) {
            m.setStatus({gotFirstAction ? StatusKind::waiting : StatusKind::warmingUp, {}});
          }
        });
      }
    }
  }
}

// The worker thread's body: runs sessions until the connection is no longer current or an error is
// fatal. An ended session is followed by a pause and a new one.
void RemotePolicyClientModel::runLoop(std::shared_ptr<Connection> c) {
  // A disconnect ends an HTTP request in flight at once.
  const HttpCancelScope cancelRequests(c->token);
  int attempt = 0;
  while (c->isCurrent()) {
    try {
      if (c->mode == Connection::Mode::server) {
        serverSession(c);
      } else {
        protocolSession(c);
      }
    } catch (const common::Cancelled&) {
      // Leaves without resetting the drive. It is shared with the model's later connections, so a
      // reset from this old worker could wipe a chunk that a newer one is playing.
      break;
    } catch (const std::exception& error) {
      if (!c->isCurrent()) break;
      const auto* policyError = dynamic_cast<const PolicyServerError*>(&error);
      std::string message = policyError ? policyError->message() : error.what();
      // Access keys and relay tokens never reach the status line or the log, even when a
      // platform error quotes the request.
      for (const std::string& secret : {c->key, c->relayJoin ? c->relayJoin->token : std::string()}) {
        // An empty string is found at position 0 of any text, so without this check a connection
        // with no key would keep the loop below running forever.
        if (secret.size() < 3) continue;
        for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret)) {
          message.replace(at, secret.size(), "\u2022\u2022\u2022");
        }
      }
      const bool fatal = policyError && policyError->fatal();
      post(c, [message, fatal](RemotePolicyClientModel& m) {
        // An earlier reason, such as the action timeout, says more than the socket error that
        // follows it and is kept. A fatal error always replaces it, since it explains why the
        // retries stop.
        if (m.status_.kind != StatusKind::disconnected || fatal) {
          m.setStatus({StatusKind::disconnected, message});
        }
      });
      qCWarning(lcRemotePolicy).noquote() << QString::fromStdString("[remote] " + message);
      c->drive->reset();
      if (fatal) break;
    }
    c->drive->reset();
    // Doubles from 1 s up to the cap: with a cap of 30 the pauses are 1, 2, 4, 8, 16, 30, 30 s.
    // The count belongs to the connection, so a new connect begins again at 1 s.
    const double delay = std::min(c->backoffMax, std::pow(2.0, attempt));
    attempt += 1;
    // A cancel cuts the pause short. The result is not needed, because the loop condition tests
    // the connection next.
    c->token.sleepFor(common::limitMilliseconds(delay));
  }
}

}  // namespace yarvel::app::remote_policy
