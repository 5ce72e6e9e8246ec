// The product's own session protocol: message reading, relay pairing with a 6-digit code and
// the direct session, against a loopback relay and policy tool built from the message forms.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "app/remote_policy/observation.h"
#include "app/remote_policy/relay_pairing.h"
#include "app/remote_policy/remote_policy_client_model.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using test::PeerServer;
namespace msg = RemotePolicyMessage;

// Separates the two ways of handling bad input: a message without the required shape throws, while
// a wrong value inside a well-formed message falls back to a default.
TEST(SessionMessages, DecodeFollowsTheProtocol) {
  EXPECT_THROW(msg::decode("[1]"), PolicyServerError);
  EXPECT_THROW(msg::decode(R"({"t": 1})"), PolicyServerError);
  EXPECT_THROW(msg::decode("not json"), PolicyServerError);
  // Type names are case sensitive, and an unknown one is reported as a kind instead of thrown.
  EXPECT_EQ(msg::decode(R"({"type": "Ready"})").kind, msg::Incoming::Kind::unknown);
  EXPECT_THROW(msg::decode(R"({"type": "ready"})"), PolicyServerError);
  EXPECT_THROW(msg::decode(R"({"type": "ready", "policy": "x"})"), PolicyServerError);
  // A null field and an absent one both read as empty, and the extra field is ignored.
  const auto ready = msg::decode(R"({"type": "ready", "policy": {"name": "p", "action_space": "joint_targets", "joint_names": null, "extra": 1}})");
  ASSERT_TRUE(ready.policy);
  EXPECT_FALSE(ready.policy->joint_names);
  EXPECT_FALSE(ready.policy->hz);
  // Numbers in strings are not converted, so t "7" becomes -1. Within the row, "x" and null become
  // 0 and true becomes 1, which keeps the row's width of four.
  const auto action = msg::decode(R"({"type": "action", "actions": [[1, "x", null, true]], "t": "7"})");
  EXPECT_EQ(action.t, -1);
  EXPECT_EQ(action.actions, (std::vector<std::vector<float>>{{1, 0, 0, 1}}));
  // One entry that is not an array empties the whole chunk, even though the next row is valid.
  EXPECT_TRUE(msg::decode(R"({"type": "action", "actions": [3, [1]]})").actions.empty());
  // The default texts differ: an error without text still says "error", a status without text
  // stays empty.
  EXPECT_EQ(msg::decode(R"({"type": "error"})").text, "error");
  EXPECT_EQ(msg::decode(R"({"type": "status"})").text, "");
  EXPECT_FALSE(msg::decode(R"({"type": "peer"})").connected);
  // The mixed-case "EE_Pose" is still recognised as an end-effector space, and the message repeats
  // it as it was sent.
  msg::Policy arm{"arm", "EE_Pose", {}, {}, {}, {}, {}};
  EXPECT_EQ(arm.unsupportedReason(), "arm outputs end-effector actions (EE_Pose): Yarvel drives joints and has no IK for this robot yet, so nothing is played.");
  arm.action_space = "torques";
  EXPECT_EQ(arm.unsupportedReason(), "arm uses action space \"torques\", which Yarvel doesn't know (joint_targets, joint_deltas, joint_velocities, velocity_command).");
  msg::Camera camera{"front", 4, 3, std::nullopt};
  // The unset fourth field is left out instead of written as null. QJsonObject keeps its keys
  // sorted, hence h, name, w.
  EXPECT_EQ(msg::encode(camera.toJson()), R"({"h":3,"name":"front","w":4})");
}

TEST(RelayPairing, CodesAndRefusals) {
  try {
    // Nothing has to listen at this address: the five-digit code itself is what gets refused.
    relayJoin("12345", "http://127.0.0.1:1");
    ADD_FAILURE();
  } catch (const ClientFailure& failure) {
    EXPECT_STREQ(failure.what(), "enter the 6-digit code");
  }
  // A valid code is not enough; an empty relay address is refused as well.
  EXPECT_THROW(relayJoin("123456", ""), ClientFailure);
  struct Row {
    const char* mode;
    std::string message;
    // Selects the exception type: true expects PolicyServerError, false expects ClientFailure.
    // Each handler checks it, so the right text in the wrong type still fails.
    bool fatal;
  };
  for (const Row& row : std::vector<Row>{
           {"expired", "That code has expired or is wrong. Get a new code from the robot brain's page.", true},
           {"taken", "Another phone already used that code. Get a new code from the robot brain's page.", true},
           {"broken", "Pairing failed (HTTP 500). Trying again\u2026", false}}) {
    PeerServer relay("relay_server.py", {row.mode});
    try {
      // The blank and the dash are allowed in the code; the relay's log further down shows it
      // arriving as 123456.
      relayJoin("12 34-56", relay.url("http").toStdString());
      ADD_FAILURE();
    } catch (const PolicyServerError& error) {
      EXPECT_EQ(error.message(), row.message);
      EXPECT_TRUE(row.fatal);
    } catch (const ClientFailure& failure) {
      EXPECT_EQ(failure.what(), row.message);
      EXPECT_FALSE(row.fatal);
    }
  }
  PeerServer relay("relay_server.py", {"normal"});
  const RelayJoin join = relayJoin("12 34-56", relay.url("http").toStdString());
  EXPECT_EQ(join.serverName, "brain-box");
  // The socket address takes its host and port from the relay address, with http turned into ws,
  // and carries the session and token in its query.
  EXPECT_EQ(join.wsURL.toString(), relay.url("ws", "/v1/relay/ws?session=s-42&role=phone&token=tok-secret"));
  // The first logged record is the pairing request, as nothing else has reached this relay yet.
  EXPECT_EQ(QJsonDocument::fromJson(relay.log()[0].toUtf8()).object().value("body").toObject().value("code").toString(),
            "123456");
}

// Holds the joint state that the client reads through its hooks. The hooks capture this object by
// pointer, so it has to outlive the client; the tests declare it first for that reason.
struct TwoJointArm {
  std::mutex lock;
  std::vector<float> q = {0.1f, 0.2f};
  QElapsedTimer clock;
  TwoJointArm() { clock.start(); }
  RemotePolicyHooks hooks() {
    RemotePolicyHooks h;
    h.robot = [] { return RemotePolicyMessage::Robot{"Arm", {"j1", "j2"}, 2, 50}; };
    h.jointNames = [] { return std::vector<std::string>{"j1", "j2"}; };
    h.qIndex = [] { return std::vector<int>{0, 1}; };
    h.currentQ = [this] {
      std::lock_guard guard(lock);
      // The copy is made while the guard still holds the lock, so a caller never reads q itself.
      return q;
    };
    h.proprio = [this] {
      RemotePolicyMessage::Proprio p;
      std::lock_guard guard(lock);
      p.q = q;
      return std::optional(p);
    };
    // Seconds since construction. Tests that ask for joint targets must use this same clock, or
    // the time would not match the one the client sees.
    h.simTime = [this] { return clock.nsecsElapsed() / 1e9; };
    h.cameraJPEG = [](int, int) { return std::optional<QByteArray>("jpeg-bytes"); };
    return h;
  }
};

using test::waitFor;

using Kind = RemotePolicyClientModel::StatusKind;

// Follows one session from the code to playback, then checks the relay's log in order: record 0 is
// the pairing request, 1 the socket, 2 the hello and 3 the first observation.
TEST(RelaySession, PairsWithTheCodeThenStreamsObservationsAndPlaysChunks) {
  PeerServer relay("relay_server.py", {"normal"});
  TwoJointArm arm;
  RemotePolicyClientModel client(arm.hooks());
  client.relayBaseURL = relay.url("http").toStdString();
  client.setInstruction("wave");
  client.connectRelay("123 456");
  // Waits for several calls, so that status text, chunk size and joint targets exist before they
  // are read.
  ASSERT_TRUE(waitFor([&] { return client.calls() >= 3; }, 20000)) << client.statusLine();
  EXPECT_EQ(client.status().kind, Kind::connected);
  // rfind with position 0 tests for a prefix; the observation rate that follows varies from run to
  // run.
  EXPECT_EQ(client.statusLine().rfind("Connected to brain-box \u00b7 brain \u00b7 ", 0), 0u) << client.statusLine();
  EXPECT_NE(client.statusLine().find(" obs/s"), std::string::npos);
  EXPECT_EQ(client.serverMessage(), "brain warming");
  EXPECT_EQ(client.chunkSize(), 10);
  EXPECT_TRUE(client.isDrivingJoints());
  const auto targets = client.drive()->jointTargets(arm.clock.nsecsElapsed() / 1e9);
  ASSERT_TRUE(targets);
  EXPECT_GT(targets->values[0], 0.1f);  // the chunk ramps up from the observed pose
  // The token is part of the socket address, so this makes sure it does not leak into text shown
  // to the user.
  EXPECT_EQ(client.statusLine().find("tok-secret"), std::string::npos);
  const QStringList log = relay.log();
  const QJsonObject socket = QJsonDocument::fromJson(log[1].toUtf8()).object();
  EXPECT_EQ(socket.value("path").toString(), "/v1/relay/ws?session=s-42&role=phone&token=tok-secret");
  const QJsonObject hello = QJsonDocument::fromJson(log[2].toUtf8()).object().value("hello").toObject();
  EXPECT_EQ(hello.value("instruction").toString(), "wave");
  EXPECT_EQ(hello.value("robot").toObject().value("dofs").toInt(), 2);
  const QJsonObject obs = QJsonDocument::fromJson(log[3].toUtf8()).object();
  EXPECT_EQ(obs.value("images").toArray().first().toString(), "front");
  EXPECT_FALSE(obs.value("keys").toArray().contains("capture"));
  client.disconnectClient();
  EXPECT_EQ(client.statusLine(), "Not connected");
}

// The two rows fail at different stages, one while pairing and one on the policy the server
// announces, yet both must end as disconnected with the reason in the line.
TEST(RelaySession, RefusalsAndUnknownPoliciesEndTheConnection) {
  TwoJointArm arm;
  struct Row {
    const char* mode;
    std::string line;
  };
  for (const Row& row : std::vector<Row>{
           {"expired", "Disconnected \u00b7 That code has expired or is wrong. Get a new code from the robot brain's page."},
           {"torques", "Disconnected \u00b7 brain uses action space \"torques\", which Yarvel doesn't know (joint_targets, joint_deltas, joint_velocities, velocity_command)."}}) {
    SCOPED_TRACE(row.mode);
    // Declared before the client, so the relay is still there while the client is destroyed.
    PeerServer relay("relay_server.py", {row.mode});
    RemotePolicyClientModel client(arm.hooks());
    client.relayBaseURL = relay.url("http").toStdString();
    client.connectRelay("123456");
    ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000));
    EXPECT_EQ(client.statusLine(), row.line);
  }
  RemotePolicyClientModel client(arm.hooks());
  client.backoffMax = 0.05;
  client.relayBaseURL = "http://127.0.0.1:1";
  client.connectRelay("12345");
  ASSERT_TRUE(waitFor([&] { return client.status().kind == Kind::disconnected; }, 20000));
  // The reason names the code and not the unreachable address, so the code is checked ahead of any
  // connection.
  EXPECT_EQ(client.statusLine(), "Disconnected \u00b7 enter the 6-digit code");
  client.disconnectClient();
}

TEST(DirectSession, ConnectsToAServerOfTheProductsProtocolWithItsKey) {
  PeerServer server("relay_server.py", {"normal"});
  TwoJointArm arm;
  RemotePolicyClientModel client(arm.hooks());
  // The blanks around the address must be trimmed before it is parsed.
  client.connectDirect(" " + server.url("ws", "/policy").toStdString() + " ", "k3y");
  ASSERT_TRUE(waitFor([&] { return client.calls() >= 2; }, 20000)) << client.statusLine();
  EXPECT_EQ(client.serverName(), "127.0.0.1");
  // Without a pairing step the socket is the first record, at index 0 instead of 1 as in the relay
  // session.
  const QJsonObject socket = QJsonDocument::fromJson(server.log()[0].toUtf8()).object();
  EXPECT_EQ(socket.value("authorization").toString(), "Bearer k3y");
  client.disconnectClient();
  RemotePolicyClientModel invalid(arm.hooks());
  invalid.connectDirect("not a url", "");
  // The failure is awaited through the event loop instead of being expected as soon as
  // connectDirect returns.
  ASSERT_TRUE(waitFor([&] { return invalid.status().kind == Kind::disconnected; }, 5000));
  EXPECT_EQ(invalid.statusLine(), "Disconnected \u00b7 invalid URL");
  invalid.disconnectClient();
}

}  // namespace
}  // namespace yarvel::app::remote_policy
