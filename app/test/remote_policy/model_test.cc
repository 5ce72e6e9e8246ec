// Server records, addresses, error sentences, layouts, DROID targets and image decoding.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>

#include "app/remote_policy/observation.h"
#include "app/remote_policy/policy_server.h"

namespace yarvel::app::remote_policy {
namespace {

// Held as a std::string so that the expected sentences below can be built by joining it to
// literals with +.
const std::string kHint = kReachabilityHint;

TEST(PolicyServers, AddressesKeysAndLabels) {
  EXPECT_EQ(PolicyServers::normalized("  10.0.0.5:8000 \n", "ws"), "ws://10.0.0.5:8000");
  EXPECT_EQ(PolicyServers::normalized(" tcp://10.0.0.5:5555", "ws"), "tcp://10.0.0.5:5555");
  EXPECT_EQ(PolicyServers::normalized("", "ws"), "ws://");
  EXPECT_EQ(PolicyServers::url("10.0.0.5:8000", "ws").toString(), "ws://10.0.0.5:8000");
  for (const char* bad : {"", "   ", "http://"}) {
    try {
      PolicyServers::url(bad, "tcp");
      ADD_FAILURE() << bad;
    } catch (const PolicyServerError& error) {
      EXPECT_EQ(error.message(), "That isn't an address: paste e.g. tcp://192.168.1.20:8000");
      EXPECT_TRUE(error.fatal());
    }
  }
  // A key of only whitespace counts as no key, so no header value is produced.
  EXPECT_FALSE(PolicyServers::authorization(" \n ", "Bearer"));
  EXPECT_EQ(PolicyServers::authorization(" abc ", "Bearer"), "Bearer abc");
  // A key that already starts with a scheme word is used as pasted, and the default scheme isn't
  // put in front of it.
  EXPECT_EQ(PolicyServers::authorization("Token abc", "Api-Key"), "Token abc");
  EXPECT_EQ(PolicyServers::hostLabel(QUrl("http://gpu-box/x")), "gpu-box");
  EXPECT_EQ(PolicyServers::hostLabel(QUrl("http://gpu-box:8000")), "gpu-box:8000");
  EXPECT_EQ(PolicyServers::hostLabel(QUrl("file:relative")), "the server");
  // Case doesn't matter, and the letters "ee" are enough even inside a longer word, which is why
  // knee_pitch matches.
  for (const char* ee : {"EEF_pos", "action.eef", "ee", "left_ee", "tcp_pose", "cartesian_delta", "knee_pitch"}) {
    EXPECT_TRUE(PolicyServers::looksEE(ee)) << ee;
  }
  EXPECT_FALSE(PolicyServers::looksEE("joint_positions"));
  EXPECT_FALSE(PolicyServers::looksEE("gripper"));
}

TEST(PolicyServerErrors, SentencesForTransportAndHttpFailures) {
  struct Row {
    // Holding the failures as exception pointers lets unrelated exception types share one table,
    // and it is also the form plainError() takes.
    std::exception_ptr failure;
    std::optional<std::string> host;
    std::string message;
    bool fatal;
  };
  // Without a host the sentence says "the server". The detail of an Unreachable failure must not
  // appear in the text, while the handshake and TLS details do. A PolicyServerError passes through
  // with its message and fatal flag unchanged, and an exception of an unknown type gives its own
  // text and isn't fatal.
  const std::vector<Row> table = {
      {std::make_exception_ptr(ZmqFailure(ZmqFailure::Case::Timeout)), std::nullopt,
       "the server didn't answer in time. " + kHint, false},
      {std::make_exception_ptr(ZmqFailure(ZmqFailure::Case::Unreachable, "secret detail")), "h:1",
       "Can't reach h:1. " + kHint, false},
      {std::make_exception_ptr(ZmqFailure(ZmqFailure::Case::NotZMQ)), "h:1",
       "h:1 answered, but not with ZeroMQ: is this the GR00T server's port?", true},
      {std::make_exception_ptr(ZmqFailure(ZmqFailure::Case::Handshake, "x")), "h:1",
       "ZeroMQ handshake failed: x", false},
      {std::make_exception_ptr(PolicyServerError("kept", true)), "h", "kept", true},
      {std::make_exception_ptr(TransportError(TransportError::Code::CannotFindHost, "d")), "h",
       "Can't find h: check the address. " + kHint, false},
      {std::make_exception_ptr(TransportError(TransportError::Code::SecureConnectionFailed, "bad cert")), "h",
       "TLS to h failed (bad cert): use ws:// or http:// for a server without a certificate.", true},
      {std::make_exception_ptr(TransportError(TransportError::Code::UserAuthenticationRequired, "d")), "h",
       "h wants a key: paste the API key / bearer token.", true},
      {std::make_exception_ptr(std::runtime_error("odd")), "h", "odd", false},
  };
  for (const Row& row : table) {
    const PolicyServerError error = plainError(row.failure, row.host);
    EXPECT_EQ(error.message(), row.message);
    EXPECT_EQ(error.fatal(), row.fatal) << row.message;
  }
  const PolicyServerError notFound = httpError(404, R"({"detail": "Not Found"})", "10.0.0.5:8000");
  EXPECT_EQ(notFound.message(), "10.0.0.5:8000 has no such endpoint (404): check the path. Not Found");
  EXPECT_TRUE(notFound.fatal());
  const QByteArray page = "  <html>" + QByteArray(1000, 'x');
  const PolicyServerError server = httpError(500, page, "h");
  // The body is cut to 400 characters before it is trimmed: two spaces, the six of "<html>" and
  // 392 x's make 400, and the spaces are then dropped.
  EXPECT_EQ(server.message(), "h answered 500: <html>" + std::string(392, 'x'));
  EXPECT_FALSE(server.fatal());
  // The body's detail is ignored for a 401, as the sentence already tells the user what to do.
  EXPECT_EQ(httpError(401, R"({"detail": "x"})", "h").message(),
            "h said 401 (not authorised): check the API key / bearer token.");
  // A "detail" that isn't a string is passed over and the next known key is tried, here "error".
  EXPECT_EQ(httpError(422, R"({"detail": [1], "error": "bad shape"})", "h").message(),
            "h rejected the observation (422): bad shape");
  EXPECT_EQ(errorBodySentence(R"({"detail": 3, "message": "m"})"), "m");
}

TEST(PolicyServerRecords, OptionsAreLenientServersStrict) {
  const auto only = PolicyServerOptions::fromJson(QJsonObject{{"hz", 20}});
  EXPECT_EQ(only.hz, 20);
  EXPECT_EQ(only.actionSpace, DeclaredActionSpace::automatic);
  EXPECT_TRUE(only.preRoll);
  // Each option falls back by itself: a value of the wrong type gives the default rate of 10 and
  // an unknown action space gives automatic, while the valid model next to them is kept.
  const auto odd = PolicyServerOptions::fromJson(
      QJsonObject{{"hz", "fast"}, {"model", "pi0"}, {"actionSpace", "JOINT_DELTAS"}});
  EXPECT_EQ(odd.hz, 10);
  EXPECT_EQ(odd.model, "pi0");
  EXPECT_EQ(odd.actionSpace, DeclaredActionSpace::automatic);
  DirectServer server{PolicyServerKind::grootZMQ, "10.0.0.5", {}};
  const auto back = DirectServer::fromJson(server.toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, server);
  // QJsonObject keeps its keys sorted, so the text is stable and can be compared whole. It pins
  // both the stored key names and the defaults.
  EXPECT_EQ(QJsonDocument(server.toJson().value("options").toObject()).toJson(QJsonDocument::Compact),
            R"({"actionSpace":"auto","hz":10,"keys":"","model":"","openpiFormat":"libero","preRoll":true})");
  DirectServer other = server;
  other.options.preRoll = false;
  EXPECT_FALSE(other == server);
  // A server record without an options object is refused, although the options themselves may lack
  // any field. The two records after it have all three keys and fail on their kind.
  EXPECT_FALSE(DirectServer::fromJson(QJsonObject{{"kind", "openpi"}, {"url", "x"}}));
  EXPECT_FALSE(DirectServer::fromJson(QJsonObject{{"kind", "Yarvel"}, {"url", "x"}, {"options", QJsonObject()}}));
  EXPECT_FALSE(DirectServer::fromJson(QJsonObject{{"kind", "grpc"}, {"url", "x"}, {"options", QJsonObject()}}));
}

// Seven arm joints without limits, then two fingers that travel from 0 to 0.05. The finger names
// differ in wording and case, so the layout has to recognise both styles.
RobotLayout nineJoints() {
  std::vector<std::string> names;
  std::vector<std::optional<std::pair<float, float>>> limits;
  // The comma joins both calls into the loop body, which keeps names and limits the same length
  // and in step.
  for (int i = 1; i <= 7; ++i) names.push_back("joint" + std::to_string(i)), limits.push_back(std::nullopt);
  names.push_back("panda_finger_joint1");
  names.push_back("Gripper_right");
  limits.push_back(std::make_pair(0.0f, 0.05f));
  limits.push_back(std::make_pair(0.0f, 0.05f));
  return RobotLayout(names, limits);
}

TEST(RobotLayout, ArmFingersGripperAndDroidTargets) {
  const RobotLayout layout = nineJoints();
  EXPECT_EQ(layout.arm, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(layout.fingers, (std::vector<int>{7, 8}));
  // The open position comes from the fingers' upper limit. A layout without joints uses 0.04
  // instead.
  EXPECT_FLOAT_EQ(layout.fingerOpen, 0.05f);
  EXPECT_FLOAT_EQ(RobotLayout().fingerOpen, 0.04f);
  const std::vector<float> q = {1, 2, 3, 4, 5, 6, 7, 0.025f, 0.025f};
  // The result is padded with zeros to the requested size, so the last two entries are padding and
  // not the finger positions of 0.025.
  EXPECT_EQ(layout.armQ(q, 9), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 0, 0}));
  // The gripper is reported as a fraction of its opening: 0.025 of 0.05 is 0.5.
  EXPECT_FLOAT_EQ(layout.gripper(q), 0.5f);
  const auto rows = DROID::targets({{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0.5f}, {9, 9, 9, 9, 9, 9, 9, 0.9f}},
                                   q, layout, false);
  EXPECT_EQ(rows[0][7], 0.025f);  // seven values leave the fingers
  EXPECT_EQ(rows[1][7], 0.05f);   // 0.5 is not above 0.5: open
  // 0.9 is above the 0.5 threshold, so the fingers close to 0.
  EXPECT_EQ(rows[2][8], 0.0f);
  EXPECT_EQ(rows[2][0], 9.0f);
  // The 2 is limited to 1 before scaling by 0.2, giving 0.2, and -0.5 gives -0.1. The empty second
  // row adds nothing, so the position reached so far is repeated.
  const auto integrated = DROID::integrate({{2, -0.5f}, {}}, {0, 0});
  EXPECT_EQ(integrated, (std::vector<std::vector<float>>{{0.2f, -0.1f}, {0.2f, -0.1f}}));
  // An action row shorter than the arm keeps the remaining arm joints where they are.
  const auto shortRow = layout.targets(q, {0, 0}, std::nullopt);
  EXPECT_EQ(shortRow[2], 3.0f);
}

// The bytes are PNG, which is lossless, so compression can't disturb the colours that the pixel
// checks look at.
QByteArray jpegOf(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST(RGBImage, DecodeLetterboxesAndPacks) {
  const auto image = RGBImage::decode(jpegOf(100, 50, Qt::white), 10, 8);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->rgb.size(), 240u);
  // Reads only the red byte, which is enough to tell the white picture from the black bars.
  auto pixel = [&](int x, int y) { return image->rgb[(y * 10 + x) * 3]; };
  // 100x50 scaled to fit 10x8 becomes 10x5, which leaves three rows to fill: two black ones above
  // the picture and one below.
  for (int y : {0, 1, 7}) EXPECT_EQ(pixel(5, y), 0) << y;
  // The bound is loose because scaling may blend the edge rows a little.
  for (int y = 2; y <= 6; ++y) EXPECT_GT(pixel(5, y), 200) << y;
  EXPECT_FALSE(RGBImage::decode(jpegOf(4, 4, Qt::white), 0, 8));
  EXPECT_FALSE(RGBImage::decode("not an image", 8, 8));
  const std::uint8_t bitmap[] = {10, 20, 30, 255, 40, 50, 60, 255};
  // The input has four bytes per pixel, and the fourth is dropped from each.
  EXPECT_EQ(packRGB(bitmap, 2, 1), (Bytes{10, 20, 30, 40, 50, 60}));
  // chw() regroups interleaved pixels into planes, so the reds 1 and 4 come first, then 2 and 5,
  // then 3 and 6.
  EXPECT_EQ((RGBImage{2, 1, {1, 2, 3, 4, 5, 6}}.chw()), (Bytes{1, 4, 2, 5, 3, 6}));
  ServerObservation obs;
  obs.named["wrist"] = "garbage";
  EXPECT_EQ(obs.image("wrist", 4, 2).rgb, Bytes(24, 0));  // falls back to the black robot camera
}

TEST(RemotePolicyMessage, EncodesSortedCompactJsonAndRefusesNaN) {
  RemotePolicyMessage::Hello hello;
  hello.robot = {"probe", {}, 0, 50};
  EXPECT_EQ(RemotePolicyMessage::encode(hello.toJson()),
            R"({"cameras":[],"instruction":"","protocol":1,"robot":{"control_hz":50,"dofs":0,"joint_names":[],"name":"probe"},"type":"hello"})");
  RemotePolicyMessage::Obs obs;
  obs.instruction = "a/b";
  // The slash must stay as it is and not be written as an escaped \/.
  EXPECT_NE(RemotePolicyMessage::encode(obs.toJson()).find("\"a/b\""), std::string::npos);
  obs.proprio.q = {NAN};
  // JSON has no NaN, so the error is raised while the object is built, before any text could be
  // sent.
  EXPECT_THROW(obs.toJson(), PolicyServerError);
}

}  // namespace
}  // namespace yarvel::app::remote_policy
