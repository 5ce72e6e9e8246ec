// Every backend against its loopback peer: openpi on python3-websockets, GR00T on libzmq, the
// HTTP kinds on Python's http.server. Each drives a 9-joint arm along the peer's scripted chunk.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "app/remote_policy/backends.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using test::PeerServer;

struct Arm {
  RemotePolicyMessage::Robot robot;
  RobotLayout layout;
  std::vector<float> q;
};

Arm arm() {
  Arm a;
  std::vector<std::optional<std::pair<float, float>>> limits;
  for (int i = 1; i <= 7; ++i) {
    a.robot.joint_names.push_back("joint" + std::to_string(i));
    limits.push_back(std::make_pair(-2.9f, 2.9f));
  }
  a.robot.joint_names.push_back("finger_joint1");
  a.robot.joint_names.push_back("finger_joint2");
  limits.push_back(std::make_pair(0.0f, 0.04f));
  limits.push_back(std::make_pair(0.0f, 0.04f));
  a.robot.name = "Arm";
  a.robot.dofs = 9;
  a.robot.control_hz = 50;
  a.layout = RobotLayout(a.robot.joint_names, limits);
  for (int i = 0; i < 9; ++i) a.q.push_back(0.1f * i);
  a.q[7] = a.q[8] = 0.04f;
  return a;
}

ServerObservation observationOf(const Arm& a, std::int64_t seq, const std::string& instruction = {}) {
  ServerObservation obs;
  obs.seq = seq;
  obs.time = 0.1 * seq;
  obs.proprio.q = a.q;
  obs.instruction = instruction;
  obs.robot = a.robot;
  return obs;
}

DirectServer serverOf(PolicyServerKind kind, const QString& url, PolicyServerOptions options = {}) {
  return DirectServer{kind, url.toStdString(), options};
}

std::vector<QJsonObject> logOf(PeerServer& server) {
  std::vector<QJsonObject> out;
  for (const QString& line : server.log()) {
    out.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
  }
  return out;
}

// The peers' scripted chunk: every joint ramps by 0.01 a step from the observed position.
void expectRamp(const Rows& rows, const std::vector<float>& q, std::size_t steps, std::size_t width) {
  ASSERT_EQ(rows.size(), steps);
  for (std::size_t k = 0; k < steps; ++k) {
    ASSERT_EQ(rows[k].size(), width);
    for (std::size_t j = 0; j < width; ++j) EXPECT_NEAR(rows[k][j], q[j] + 0.01f * (k + 1), 1e-5);
  }
}

std::string withPort(const std::string& text, int port) {
  return QString::fromStdString(text).replace("%1", QString::number(port)).toStdString();
}

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PolicyServerError& error) {
    return error.message() + (error.fatal() ? " [fatal]" : "");
  } catch (const std::exception& error) {
    return std::string(error.what()) + " [raised]";
  }
  return "no failure";
}

TEST(OpenPIBackend, LiberoObservationAndChunkThroughALoopbackServer) {
  PeerServer server("openpi_server.py", {"normal"});
  const Arm a = arm();
  OpenPIBackend backend(serverOf(PolicyServerKind::openpi, server.url("http")), "secret");
  EXPECT_EQ(backend.url().scheme(), "ws");
  const ServerHandshake handshake = backend.open(a.robot, a.layout, a.q, "");
  EXPECT_EQ(handshake.name, "openpi:loopback");
  EXPECT_EQ(handshake.space, DeclaredActionSpace::eeDelta);
  EXPECT_EQ(handshake.cameraSize, (CameraSize{320, 180}));
  for (int seq = 0; seq < 3; ++seq) {
    const InferResult result = backend.infer(observationOf(a, seq, seq == 1 ? "pick the cube" : ""));
    expectRamp(result.rows, a.q, 10, 9);
    EXPECT_EQ(result.serverMs, 12.5);
  }
  backend.close();
  backend.close();
  EXPECT_EQ(failureOf([&] { backend.infer(observationOf(a, 3)); }), "not connected");

  const auto log = logOf(server);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].value("authorization").toString(), "Api-Key secret");
  const QJsonObject first = log[1].value("obs").toObject();
  EXPECT_EQ(first.keys(), (QStringList{"observation/image", "observation/state", "observation/wrist_image"}));
  EXPECT_EQ(first.value("observation/state").toObject().value("dtype").toString(), "<f4");
  EXPECT_EQ(first.value("observation/image").toObject().value("shape").toArray(), (QJsonArray{224, 224, 3}));
  EXPECT_EQ(first.value("observation/image").toObject().value("dtype").toString(), "|u1");
  EXPECT_EQ(first.value("observation/image").toObject().value("sum").toDouble(), 0.0);  // black
  EXPECT_EQ(log[2].value("obs").toObject().value("prompt").toString(), "pick the cube");
}

TEST(OpenPIBackend, DroidVelocitiesAreIntegratedIntoFullJointTargets) {
  PeerServer server("openpi_server.py", {"droid-velocities"});
  const Arm a = arm();
  PolicyServerOptions options;
  options.openpiFormat = OpenPIFormat::droid;
  OpenPIBackend backend(serverOf(PolicyServerKind::openpi, server.url("ws"), options), "");
  const ServerHandshake handshake = backend.open(a.robot, a.layout, a.q, "");
  EXPECT_EQ(handshake.hz, 15);
  EXPECT_TRUE(handshake.fullTargets);
  ASSERT_TRUE(handshake.startPose);
  EXPECT_FLOAT_EQ((*handshake.startPose)[3], -2.513274f);
  EXPECT_FLOAT_EQ((*handshake.startPose)[8], 0.04f);
  EXPECT_NE(handshake.notes[0].find("1 \u2212 finger/0.04 (0 open"), std::string::npos);
  const InferResult result = backend.infer(observationOf(a, 0));
  ASSERT_EQ(result.rows.size(), 8u);
  EXPECT_EQ(backend.liveNote().value_or("").rfind("Actions read as joint velocities", 0), 0u);
  for (std::size_t k = 0; k < 8; ++k) {
    for (int j = 0; j < 7; ++j) EXPECT_NEAR(result.rows[k][j], a.q[j] + 0.2f * (k + 1), 1e-5);  // clamped to 1, 0.2 rad a step
    EXPECT_EQ(result.rows[k][7], 0.0f);  // the eighth value 1.0 closes the fingers
  }
  const QJsonObject obs = logOf(server)[1].value("obs").toObject();
  EXPECT_EQ(obs.value("observation/joint_position").toObject().value("shape").toArray(), QJsonArray{7});
  EXPECT_EQ(obs.value("observation/gripper_position").toObject().value("first").toDouble(), 0.0);
  EXPECT_TRUE(obs.contains("observation/wrist_image_left"));
}

TEST(OpenPIBackend, BadServersGiveWordedErrors) {
  const Arm a = arm();
  struct Row {
    const char* mode;
    std::string failure;
  };
  const std::vector<Row> table = {
      {"text-first", "127.0.0.1:%1 is a WebSocket server but didn't send openpi's metadata first: pick another server type. [fatal]"},
      {"text-error", "openpi server error: KeyError: 'observation/foo'. Check the observation format (Advanced). [fatal]"},
      {"garbage", "the MessagePack data holds the reserved byte 0xC1 [raised]"},
      {"deep", "the MessagePack data nests deeper or holds more values than allowed [raised]"},
      {"huge-claim", "the MessagePack data ends early or declares more than it holds [raised]"},
      {"truncated", "the MessagePack data ends early or declares more than it holds [raised]"},
      {"no-actions", "openpi replied without \"actions\" (keys: result, policy_timing) [fatal]"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.mode);
    PeerServer server("openpi_server.py", {row.mode});
    OpenPIBackend backend(serverOf(PolicyServerKind::openpi, server.url("ws")), "");
    const std::string expected = withPort(row.failure, server.port());
    EXPECT_EQ(failureOf([&] {
                backend.open(a.robot, a.layout, a.q, "");
                backend.infer(observationOf(a, 0));
              }),
              expected);
  }
  OpenPIBackend refused(serverOf(PolicyServerKind::openpi, "127.0.0.1:1"), "");
  EXPECT_EQ(failureOf([&] { refused.open(a.robot, a.layout, a.q, ""); }),
            std::string("Nothing is listening at 127.0.0.1:1 (server not running, wrong port, or a firewall). ") +
                kReachabilityHint);
}

class GrootZMQ : public ::testing::TestWithParam<const char*> {};

TEST_P(GrootZMQ, HandshakeAndChunkThroughLibzmq) {
  PeerServer server("gr00t_zmq_server.py", {GetParam(), "normal"});
  const Arm a = arm();
  GrootZMQBackend backend(serverOf(PolicyServerKind::grootZMQ, QString("127.0.0.1:%1").arg(server.port())), "");
  const ServerHandshake handshake = backend.open(a.robot, a.layout, a.q, "");
  EXPECT_EQ(handshake.name, "GR00T (single_arm+gripper)");
  EXPECT_EQ(handshake.space, DeclaredActionSpace::jointPositions);
  EXPECT_TRUE(handshake.fullTargets);
  EXPECT_EQ(handshake.jointNames, a.robot.joint_names);
  EXPECT_EQ(handshake.notes,
            (std::vector<std::string>{"State: single_arm = 7 joint positions, gripper = gripper 0 open \u2026 1 closed.",
                                      "Video: front = the front camera (224\u00d7224)."}));
  const InferResult result = backend.infer(observationOf(a, 0, "stack"));
  ASSERT_EQ(result.rows.size(), 16u);
  for (std::size_t k = 0; k < 16; ++k) {
    for (int j = 0; j < 7; ++j) EXPECT_NEAR(result.rows[k][j], 0.01f * (k + 1), 1e-6);
    EXPECT_EQ(result.rows[k][7], 0.0f);
    EXPECT_EQ(result.rows[k][8], 0.0f);
  }
  const auto log = logOf(server);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].value("endpoint").toString(), "ping");
  EXPECT_TRUE(log[0].value("api_token").isNull());
  const QJsonObject obs = log[2].value("observation").toObject();
  EXPECT_EQ(obs.value("video").toObject().value("front").toObject().value("shape").toArray(),
            (QJsonArray{1, 1, 224, 224, 3}));
  const QJsonObject state = obs.value("state").toObject();
  EXPECT_EQ(state.value("single_arm").toObject().value("shape").toArray(), (QJsonArray{1, 1, 7}));
  EXPECT_NEAR(state.value("single_arm").toObject().value("values").toArray()[6].toDouble(), 0.6, 1e-6);
  EXPECT_EQ(state.value("gripper").toObject().value("values").toArray()[0].toDouble(), 0.0);  // open
}

INSTANTIATE_TEST_SUITE_P(RepAndRouter, GrootZMQ, ::testing::Values("rep", "router"));

TEST(GrootZMQBackend, FlatRetryTokensAndFaults) {
  const Arm a = arm();
  {
    PeerServer server("gr00t_zmq_server.py", {"rep", "flat"});
    GrootZMQBackend backend(serverOf(PolicyServerKind::grootZMQ, QString("tcp://127.0.0.1:%1").arg(server.port())), "");
    backend.open(a.robot, a.layout, a.q, "");
    EXPECT_EQ(backend.infer(observationOf(a, 0)).rows.size(), 16u);
    EXPECT_TRUE(backend.flat());
    EXPECT_EQ(backend.liveNote(), "Server uses GR00T's sim policy wrapper (flat video.* / state.* keys).");
    EXPECT_EQ(backend.infer(observationOf(a, 1)).rows.size(), 16u);
    EXPECT_EQ(logOf(server).size(), 5u);  // ping, config, rejected, flat, flat again
  }
  struct Row {
    const char* mode;
    const char* key;
    std::string failure;
  };
  const std::vector<Row> table = {
      {"token", "", "127.0.0.1:%1: Unauthorized: bad api_token \u2014 paste the server's --api-token as the key. [fatal]"},
      {"token", "tok", "no failure"},
      {"error-reply", "", "127.0.0.1:%1 said ERROR: is it a GR00T policy server? [fatal]"},
      {"nomodality", "", "127.0.0.1:%1 is a ZeroMQ server but get_modality_config gave no state/action: not a GR00T policy server? [fatal]"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.key);
    PeerServer server("gr00t_zmq_server.py", {"rep", row.mode});
    GrootZMQBackend backend(serverOf(PolicyServerKind::grootZMQ, QString("127.0.0.1:%1").arg(server.port())), row.key);
    EXPECT_EQ(failureOf([&] {
                backend.open(a.robot, a.layout, a.q, "");
                backend.infer(observationOf(a, 0));
              }),
              withPort(row.failure, server.port()));
  }
  PeerServer http("zmtp_fault_server.py", {"http"});
  GrootZMQBackend wrongPort(serverOf(PolicyServerKind::grootZMQ, QString("127.0.0.1:%1").arg(http.port())), "");
  wrongPort.connectTimeout = 2;
  EXPECT_EQ(failureOf([&] { wrongPort.open(a.robot, a.layout, a.q, ""); }),
            QString("127.0.0.1:%1 answered, but not with ZeroMQ: is this the GR00T server's port? [fatal]")
                .arg(http.port()).toStdString());
}

TEST(GrootHTTPBackend, HealthThenActionChunk) {
  PeerServer server("http_policy_server.py", {"groot"});
  const Arm a = arm();
  GrootHTTPBackend backend(serverOf(PolicyServerKind::grootHTTP, server.url("http", "/act")), "");
  EXPECT_EQ(backend.base().path(), "/");
  const ServerHandshake handshake = backend.open(a.robot, a.layout, a.q, "");
  EXPECT_EQ(handshake.name, "GR00T N1.5");
  ASSERT_EQ(handshake.notes.size(), 2u);
  EXPECT_EQ(handshake.notes[1], "State: state.joints = 9 joint values; the robot camera as video.front.");
  const InferResult result = backend.infer(observationOf(a, 0, "wave"));
  ASSERT_EQ(result.rows.size(), 10u);
  EXPECT_EQ(result.rows[0].size(), 8u);  // action.arm (7) then action.gripper (1)
  EXPECT_NEAR(result.rows[2][6], a.q[6] + 0.03f, 1e-5);
  EXPECT_EQ(result.rows[2][7], 1.0f);
  const auto log = logOf(server);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].value("path").toString(), "/act");
  const QJsonObject body = log[1].value("body").toObject();
  EXPECT_EQ(body.value("video.front").toObject().value("shape").toArray(), (QJsonArray{1, 224, 224, 3}));
  EXPECT_EQ(body.value("state.joints").toObject().value("dtype").toString(), "<f8");
  EXPECT_NEAR(body.value("state.joints").toObject().value("head").toArray()[5].toDouble(), 0.5, 1e-6);
  EXPECT_EQ(body.value("annotation.human.action.task_description").toArray(), QJsonArray{"wave"});

  PeerServer unhealthy("http_policy_server.py", {"groot", "unhealthy"});
  GrootHTTPBackend sick(serverOf(PolicyServerKind::grootHTTP, unhealthy.url("http")), "");
  EXPECT_EQ(failureOf([&] { sick.open(a.robot, a.layout, a.q, ""); }),
            QString("127.0.0.1:%1 answered 503: model loading").arg(unhealthy.port()).toStdString());
  PeerServer crashing("http_policy_server.py", {"groot", "server-error"});
  GrootHTTPBackend crash(serverOf(PolicyServerKind::grootHTTP, crashing.url("http")), "");
  crash.open(a.robot, a.layout, a.q, "");
  const std::string message = failureOf([&] { crash.infer(observationOf(a, 0)); });
  EXPECT_EQ(message, "GR00T server error: <html>" + std::string(294, 'x') +
                         " \u2014 check the keys in Advanced. [fatal]");
}

TEST(HTTPJSONBackend, HelloThenObservationsWithTheRobot) {
  PeerServer server("http_policy_server.py", {"json"});
  const Arm a = arm();
  HTTPJSONBackend backend(serverOf(PolicyServerKind::http, server.url("http", "/act")), "");
  const ServerHandshake handshake = backend.open(a.robot, a.layout, a.q, "pour");
  EXPECT_EQ(handshake.name, "loopback-json");
  EXPECT_EQ(handshake.hz, 20);
  EXPECT_EQ(handshake.space, DeclaredActionSpace::jointPositions);
  const InferResult result = backend.infer(observationOf(a, 0, "pour"));
  expectRamp(result.rows, a.q, 10, 9);
  EXPECT_EQ(result.serverMs, 7.5);
  const auto log = logOf(server);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].value("authorization").isNull());
  EXPECT_EQ(log[0].value("content_type").toString(), "application/json");
  const QJsonObject hello = log[0].value("body").toObject();
  EXPECT_EQ(hello.value("type").toString(), "hello");
  EXPECT_EQ(hello.value("cameras").toArray()[0].toObject().value("w").toInt(), 224);
  const QJsonObject obs = log[1].value("body").toObject();
  EXPECT_EQ(obs.value("type").toString(), "obs");
  EXPECT_EQ(obs.value("images").toObject(), QJsonObject());
  EXPECT_EQ(obs.value("robot").toObject().value("dofs").toInt(), 9);
  EXPECT_EQ(obs.value("proprio").toObject().keys().size(), 7);
  EXPECT_FALSE(obs.contains("capture"));

  struct Row {
    const char* mode;
    const char* key;
    std::string failure;
  };
  const std::vector<Row> table = {
      {"unauthorised", "", "127.0.0.1:%1 said 401 (not authorised): check the API key / bearer token. [fatal]"},
      {"unauthorised", "tok", "no failure"},
      {"error-message", "", "server error: policy crashed [fatal]"},
      {"ee", "", "The server sends end-effector actions (ee_pose): Yarvel drives joints and has no IK for this robot. [fatal]"},
      {"no-actions", "", "reply has no \"actions\" (expected {\"actions\": [[...], ...]}) [fatal]"},
      {"server-error", "", "127.0.0.1:%1 answered 500: CUDA out of memory"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.key);
    PeerServer fault("http_policy_server.py", {"json", row.mode});
    HTTPJSONBackend b(serverOf(PolicyServerKind::http, fault.url("http")), row.key);
    EXPECT_EQ(failureOf([&] {
                b.open(a.robot, a.layout, a.q, "");
                b.infer(observationOf(a, 2));
              }),
              withPort(row.failure, fault.port()));
  }
}

TEST(KServeBackend, ModelIndexMetadataAndInference) {
  PeerServer server("http_policy_server.py", {"kserve"});
  const Arm a = arm();
  KServeBackend backend(serverOf(PolicyServerKind::kserve, server.url("http")), "tok");
  const ServerHandshake handshake = backend.open(a.robot, a.layout, a.q, "");
  EXPECT_EQ(backend.model(), "policy");
  EXPECT_EQ(handshake.name, "policy (KServe)");
  EXPECT_EQ(handshake.notes,
            (std::vector<std::string>{"Inputs: state FP32[1, 9] \u2190 joint positions; image UINT8[1, 8, 8, 3] "
                                      "\u2190 robot camera; prompt BYTES[1] \u2190 instruction. Actions from actions."}));
  const InferResult result = backend.infer(observationOf(a, 0, "go"));
  expectRamp(result.rows, a.q, 10, 9);
  const auto log = logOf(server);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].value("path").toString(), "/v2/repository/index");
  EXPECT_EQ(log[1].value("authorization").toString(), "Bearer tok");
  const QJsonArray inputs = log[2].value("body").toObject().value("inputs").toArray();
  EXPECT_EQ(inputs[0].toObject().value("shape").toArray(), (QJsonArray{1, 9}));
  EXPECT_EQ(inputs[1].toObject().value("shape").toArray(), (QJsonArray{1, 8, 8, 3}));
  EXPECT_EQ(inputs[1].toObject().value("count").toInt(), 192);
  EXPECT_EQ(inputs[2].toObject().value("head").toArray(), QJsonArray{"go"});
  EXPECT_EQ(log[2].value("body").toObject().value("outputs").toArray()[0].toObject().value("name").toString(),
            "actions");

  struct Row {
    const char* mode;
    std::string failure;
  };
  const std::vector<Row> table = {
      {"no-float-output", "policy has no float output to use as actions (outputs: steps). [fatal]"},
      {"strings", "KServe reply has no actions data (binary outputs aren't supported: JSON only) [fatal]"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.mode);
    PeerServer fault("http_policy_server.py", {"kserve", row.mode});
    KServeBackend b(serverOf(PolicyServerKind::kserve, fault.url("http", "/v2/models/policy")), "");
    EXPECT_EQ(failureOf([&] {
                b.open(a.robot, a.layout, a.q, "");
                b.infer(observationOf(a, 0));
              }),
              row.failure);
  }
}

TEST(KServeBackend, AddressesGiveBaseModelAndVersion) {
  struct Row {
    const char* address;
    const char* base;
    const char* model;
    const char* version;
  };
  const std::vector<Row> table = {
      {"http://host:8000/v2/models/policy/versions/3/infer", "http://host:8000", "policy", "3"},
      {"http://host/serving/v2/models/policy", "http://host/serving", "policy", ""},
      {"http://host/models/policy", "http://host", "policy", ""},
      {"http://host/kserve/api", "http://host/kserve/api", "", ""},
      {"http://host/v2/models", "http://host", "", ""},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.address);
    KServeBackend b(serverOf(PolicyServerKind::kserve, row.address), "");
    EXPECT_EQ(b.base().toString().toStdString(), row.base);
    EXPECT_EQ(b.model(), row.model);
    EXPECT_EQ(b.version().value_or(""), row.version);
  }
  using Role = KServeBackend::Role;
  EXPECT_EQ(KServeBackend::role({"s", "FP32", {1, 7}}, 7), Role::state);
  EXPECT_EQ(KServeBackend::role({"i", "UINT8", {1, 224, 224, 3}}, 7), Role::imageHWC);
  EXPECT_EQ(KServeBackend::role({"i", "FP32", {1, 3, 224, 224}}, 7), Role::imageCHW);
  EXPECT_EQ(KServeBackend::role({"i", "UINT8", {224, 224, 4}}, 7), Role::unsupported);
  EXPECT_EQ(KServeBackend::role({"p", "BYTES", {1}}, 7), Role::instruction);
  EXPECT_EQ(KServeBackend::role({"s", "BF16", {1, 7}}, 7), Role::unsupported);
  EXPECT_EQ(KServeBackend::role({"s", "FP32", {}}, 7), Role::state);
  EXPECT_THROW(makeBackend(serverOf(PolicyServerKind::yarvel, "ws://h"), ""), PolicyServerError);
}

}  // namespace
}  // namespace yarvel::app::remote_policy
