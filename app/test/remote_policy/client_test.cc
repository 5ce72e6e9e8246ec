// The action-chunk player and drive, and the client driving a simulated 9-joint arm from
// loopback policy servers: it follows the chunks, retries with back-off, stops on fatal errors.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <cmath>
#include <thread>

#include "app/remote_policy/remote_drive.h"
#include "app/remote_policy/remote_policy_client_model.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using test::PeerServer;

TEST(ActionChunkPlayer, SamplesHoldsAndBlends) {
  ActionChunkPlayer player;
  EXPECT_FALSE(player.target(0));
  EXPECT_EQ(player.play({}, 10, 0), 0);
  player.play({{0}, {1}}, 10, 0);
  EXPECT_FLOAT_EQ((*player.target(0.05))[0], 0.5f);
  EXPECT_FLOAT_EQ((*player.target(-1))[0], 0.0f);
  EXPECT_FLOAT_EQ((*player.target(9))[0], 1.0f);  // the last row is held
  Rows ten;
  for (int i = 0; i < 10; ++i) ten.push_back({static_cast<float>(i)});
  ActionChunkPlayer counting;
  counting.play(ten, 10, 0);
  EXPECT_EQ(counting.play(ten, 10, 0.35), 4);  // rows reached when the next chunk starts
  // The held row (here none was read) decides whether the new chunk is blended from it.
  ActionChunkPlayer blend;
  blend.play({{0, 0}}, 10, 0);
  blend.target(0);
  blend.play({{1, 1}, {2, 2}}, 10, 1);
  EXPECT_FLOAT_EQ((*blend.target(1.05))[0], 0.5f);  // halfway from the held row to the first
  ActionChunkPlayer slow;
  slow.play({{0}, {1}}, 0, 0);
  EXPECT_FLOAT_EQ((*slow.target(5))[0], 0.5f);  // a rate of 0 plays at 0.1
}

struct FakeScene {
  std::vector<std::string> names = {"joint1", "Joint2"};
  std::mutex lock;
  std::vector<float> q = {0.5f, 0.0f};
  RemotePolicyHooks hooks() {
    RemotePolicyHooks h;
    h.jointNames = [this] { return names; };
    h.qIndex = [] { return std::vector<int>{0, 1}; };
    h.currentQ = [this] {
      std::lock_guard guard(lock);
      return q;
    };
    h.jointLimits = [] {
      return std::vector<std::optional<std::pair<float, float>>>{std::make_pair(-1.0f, 0.55f), std::nullopt};
    };
    return h;
  }
};

TEST(RemoteDrive, MapsColumnsAppliesDeltasLimitsAndVelocities) {
  FakeScene scene;
  RemoteDrive drive;
  EXPECT_FALSE(drive.jointTargets(0));
  drive.configure({"JOINT1", "elbow", "joint2"}, "joint_deltas", scene.hooks());
  drive.player().play({{0.1f, 5.0f, NAN}}, 10, 0);
  const auto targets = drive.jointTargets(0);
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->indices, std::vector<int>{0});  // "elbow" drives nothing, NaN is skipped
  EXPECT_FLOAT_EQ(targets->values[0], 0.55f);       // 0.5 + 0.1 clamped to the upper limit
  drive.configure({}, "joint_velocities", scene.hooks());
  const Rows integrated = drive.integrateVelocities({{1, 1}, {1, 1}}, 10, scene.hooks());
  EXPECT_FLOAT_EQ(integrated[0][0], 0.6f);
  EXPECT_FLOAT_EQ(integrated[1][1], 0.2f);
  drive.configure({}, "velocity_command", scene.hooks());
  drive.player().play({{1, 2, 3, 4}}, 10, 0);
  EXPECT_FALSE(drive.jointTargets(0));
  EXPECT_EQ(drive.velocityCommand(0), (std::vector<float>{1, 2, 3}));
  drive.reset();
  EXPECT_FALSE(drive.player().target(0));
  EXPECT_EQ(jointCountNote(8, 7), "The policy sends 8 values per step, the robot has 7 joints: values 1\u20137 drive the joints, the rest are unused.");
}

// A 9-joint arm whose physics step follows the drive's joint targets, at wall-clock time.
class SimulatedArm {
 public:
  SimulatedArm() {
    for (int i = 1; i <= 7; ++i) names_.push_back("joint" + std::to_string(i));
    names_.push_back("finger_joint1");
    names_.push_back("finger_joint2");
    q_.assign(9, 0.0f);
    clock_.start();
  }
  ~SimulatedArm() {
    running_ = false;
    if (physics_.joinable()) physics_.join();
  }
  double simTime() const { return clock_.nsecsElapsed() / 1e9; }
  std::vector<float> q() {
    std::lock_guard guard(lock_);
    return q_;
  }
  RemotePolicyHooks hooks() {
    RemotePolicyHooks h;
    h.robot = [this] { return RemotePolicyMessage::Robot{"Arm", names_, 9, 50}; };
    h.jointNames = [this] { return names_; };
    h.qIndex = [] { return std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}; };
    h.currentQ = [this] { return q(); };
    h.proprio = [this] {
      RemotePolicyMessage::Proprio p;
      p.q = q();
      return std::optional(p);
    };
    h.simTime = [this] { return simTime(); };
    h.jointLimits = [] { return std::vector<std::optional<std::pair<float, float>>>(9); };
    return h;
  }
  // The physics step: reads the drive's targets every 2 ms, as the scene's hook does.
  void follow(std::shared_ptr<RemoteDrive> drive) {
    physics_ = std::thread([this, drive] {
      while (running_) {
        if (auto targets = drive->jointTargets(simTime())) {
          std::lock_guard guard(lock_);
          for (std::size_t k = 0; k < targets->indices.size(); ++k) q_[targets->indices[k]] = targets->values[k];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

 private:
  std::vector<std::string> names_;
  std::mutex lock_;
  std::vector<float> q_;
  QElapsedTimer clock_;
  std::atomic<bool> running_ = true;
  std::thread physics_;
};

using test::waitFor;

using Kind = RemotePolicyClientModel::StatusKind;

TEST(RemotePolicyClient, ArmFollowsAnOpenpiServerUntilDisconnected) {
  PeerServer server("openpi_server.py", {"normal"});
  SimulatedArm arm;
  RemotePolicyClientModel client(arm.hooks());
  arm.follow(client.drive());
  EXPECT_EQ(client.statusLine(), "Not connected");
  PolicyServerOptions options;
  options.actionSpace = DeclaredActionSpace::jointPositions;  // LIBERO's own default is end-effector
  client.connectServer({PolicyServerKind::openpi, server.url("ws").toStdString(), options}, "");
  ASSERT_TRUE(waitFor([&] { return client.calls() >= 5; }, 20000)) << client.statusLine();
  EXPECT_EQ(client.status().kind, Kind::connected);
  EXPECT_TRUE(client.isDrivingJoints());
  const std::string prefix = "Connected to 127.0.0.1:" + std::to_string(server.port()) + " \u00b7 openpi:loopback \u00b7 ";
  EXPECT_EQ(client.statusLine().rfind(prefix, 0), 0u) << client.statusLine();
  EXPECT_EQ(client.chunkSize(), 10);
  EXPECT_EQ(client.detailLine().value_or("").find(" calls \u00b7 server inference 12 ms") != std::string::npos ||
                client.detailLine().value_or("").find(" calls \u00b7 server inference 13 ms") != std::string::npos,
            true)
      << client.detailLine().value_or("");
  // Each chunk ramps the joints 0.01 a step from where they are: the arm has moved.
  EXPECT_GT(arm.q()[0], 0.02f);
  client.disconnectClient();
  EXPECT_EQ(client.statusLine(), "Not connected");
  EXPECT_FALSE(client.isDrivingJoints());
  EXPECT_FALSE(client.drive()->jointTargets(arm.simTime()));
}

TEST(RemotePolicyClient, FatalErrorsStopAndOthersRetryWithBackoff) {
  SimulatedArm arm;
  {
    PeerServer server("openpi_server.py", {"text-first"});
    RemotePolicyClientModel client(arm.hooks());
    client.connectServer({PolicyServerKind::openpi, server.url("ws").toStdString(), {}}, "");
    ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000));
    EXPECT_EQ(client.statusLine(), "Disconnected \u00b7 127.0.0.1:" + std::to_string(server.port()) +
                                       " is a WebSocket server but didn't send openpi's metadata first: pick another server type.");
    waitFor([] { return false; }, 1500);
    EXPECT_EQ(server.log().size(), 1u);  // no second attempt after a fatal error
  }
  {
    PeerServer server("http_policy_server.py", {"groot", "unhealthy"});
    RemotePolicyClientModel client(arm.hooks());
    client.backoffMax = 0.05;
    client.connectServer({PolicyServerKind::grootHTTP, server.url("http").toStdString(), {}}, "");
    ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000));
    EXPECT_EQ(client.statusLine(),
              "Disconnected \u00b7 127.0.0.1:" + std::to_string(server.port()) + " answered 503: model loading");
    waitFor([] { return false; }, 1500);
    EXPECT_GE(server.log().size(), 3u);  // retried
    client.disconnectClient();
  }
  {
    PeerServer server("http_policy_server.py", {"json"});
    RemotePolicyClientModel client(arm.hooks());
    PolicyServerOptions options;
    options.actionSpace = DeclaredActionSpace::eeDelta;
    client.connectServer({PolicyServerKind::http, server.url("http").toStdString(), options}, "");
    ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000));
    EXPECT_EQ(client.status().message,
              "loopback-json outputs end-effector actions: Yarvel drives joints and has no IK for this robot yet, so "
              "nothing is played. (Advanced \u2192 Actions if they are really joint values.)");
  }
  // A saved server of the product's own kind speaks the session protocol, not a backend.
  RemotePolicyClientModel client(arm.hooks());
  client.connectServer({PolicyServerKind::yarvel, "ws://127.0.0.1:1", {}}, "");
  ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 5000));
  EXPECT_EQ(client.status().message, "Connection refused");
  EXPECT_EQ(client.serverName(), "127.0.0.1");
  client.disconnectClient();
}

// What the user reads when a server misbehaves: the status line after the failed session.
TEST(RemotePolicyClient, FaultyServersShowWordedStatusLines) {
  SimulatedArm arm;
  struct Row {
    const char* script;
    std::vector<QString> args;
    PolicyServerKind kind;
    const char* scheme;
    std::string line;
  };
  const std::string port = "%1";
  const std::vector<Row> table = {
      {"openpi_server.py", {"garbage"}, PolicyServerKind::openpi, "ws",
       "Disconnected \u00b7 the MessagePack data holds the reserved byte 0xC1"},
      {"openpi_server.py", {"deep"}, PolicyServerKind::openpi, "ws",
       "Disconnected \u00b7 the MessagePack data nests deeper or holds more values than allowed"},
      {"openpi_server.py", {"huge-claim"}, PolicyServerKind::openpi, "ws",
       "Disconnected \u00b7 the MessagePack data ends early or declares more than it holds"},
      {"openpi_server.py", {"truncated"}, PolicyServerKind::openpi, "ws",
       "Disconnected \u00b7 the MessagePack data ends early or declares more than it holds"},
      {"openpi_server.py", {"text-error"}, PolicyServerKind::openpi, "ws",
       "Disconnected \u00b7 openpi server error: KeyError: 'observation/foo'. Check the observation format (Advanced)."},
      {"zmtp_fault_server.py", {"zmtp2"}, PolicyServerKind::grootZMQ, "tcp",
       "Disconnected \u00b7 ZeroMQ handshake failed: server speaks ZMTP 2.x, need 3.x"},
      {"zmtp_fault_server.py", {"http"}, PolicyServerKind::grootZMQ, "tcp",
       "Disconnected \u00b7 127.0.0.1:%1 answered, but not with ZeroMQ: is this the GR00T server's port?"},
      {"http_policy_server.py", {"kserve", "garbage"}, PolicyServerKind::kserve, "http",
       "Disconnected \u00b7 KServe reply isn't JSON: illegal value"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.script + std::string(" ") + row.args.front().toStdString());
    PeerServer server(row.script, QStringList(row.args.begin(), row.args.end()));
    RemotePolicyClientModel client(arm.hooks());
    client.backoffMax = 0.2;
    PolicyServerOptions options;
    options.actionSpace = DeclaredActionSpace::jointPositions;
    client.connectServer({row.kind, server.url(row.scheme).toStdString(), options}, "");
    ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000))
        << client.statusLine();
    EXPECT_EQ(client.statusLine(),
              QString::fromStdString(row.line).replace("%1", QString::number(server.port())).toStdString());
    client.disconnectClient();
  }
  {
    // A server that quotes the key back: the status line masks it.
    PeerServer server("http_policy_server.py", {"json", "echo-key"});
    RemotePolicyClientModel keyed(arm.hooks());
    keyed.connectServer({PolicyServerKind::http, server.url("http").toStdString(), {}}, "s3cr3t-key");
    ASSERT_TRUE(waitFor([&] { return keyed.status().kind == Kind::disconnected; }, 20000));
    EXPECT_EQ(keyed.statusLine(), "Disconnected \u00b7 127.0.0.1:" + std::to_string(server.port()) +
                                      " answered 500: refused Bearer \u2022\u2022\u2022");
    keyed.disconnectClient();
  }
  // A refused port is not fatal: the client keeps trying and says why.
  RemotePolicyClientModel client(arm.hooks());
  client.connectServer({PolicyServerKind::openpi, "ws://127.0.0.1:1", {}}, "");
  ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000));
  EXPECT_EQ(client.statusLine(), std::string("Disconnected \u00b7 Nothing is listening at 127.0.0.1:1 (server not "
                                             "running, wrong port, or a firewall). ") + kReachabilityHint);
  client.disconnectClient();
}

TEST(RemotePolicyClient, DisconnectAbortsTheHTTPRequestInFlight) {
  // An HTTP JSON server that takes the hello and never answers it.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  FakeScene scene;
  RemotePolicyHooks hooks = scene.hooks();
  hooks.robot = [] { return std::optional(RemotePolicyMessage::Robot{"arm", {"joint1", "Joint2"}, 2, 50}); };
  RemotePolicyClientModel client(hooks);
  client.connectServer(
      DirectServer{PolicyServerKind::http,
                   QStringLiteral("http://127.0.0.1:%1/act").arg(silent.serverPort()).toStdString(), {}},
      "");
  ASSERT_TRUE(test::waitFor([&] { return silent.hasPendingConnections(); }, 10000));
  QTcpSocket* peer = silent.nextPendingConnection();
  ASSERT_TRUE(test::waitFor([&] { return peer->bytesAvailable() > 0; }, 5000)) << "the hello arrives";
  client.disconnectClient();
  EXPECT_TRUE(test::waitFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }, 3000))
      << "the request is aborted, not left to its 20 s limit";
}

}  // namespace
}  // namespace yarvel::app::remote_policy
