// The records that travel between the client and a backend: the product's policy messages, one
// observation, the handshake, decoded camera images and the arm/finger split of a robot.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/remote_policy/msgpack.h"
#include "app/remote_policy/ndarray.h"
#include "app/remote_policy/policy_server.h"

namespace yarvel::app::remote_policy {

namespace RemotePolicyMessage {

struct Robot {
  std::string name;
  std::vector<std::string> joint_names;
  int dofs = 0;
  double control_hz = 50;
  QJsonObject toJson() const;
};

struct Camera {
  std::string name;
  int w = 0;
  int h = 0;
  std::optional<std::string> mount;
  QJsonObject toJson() const;
};

struct Proprio {
  std::vector<float> q, qd, base_pos, base_quat, base_lin_vel, base_ang_vel, gravity_body;
  QJsonObject toJson() const;
};

struct Hello {
  std::string type = "hello";
  int protocol = 1;
  Robot robot;
  std::vector<Camera> cameras;
  std::string instruction;
  QJsonObject toJson() const;
};

// Capture details of an observation: carried, not read, by the direct backends.
struct Capture {
  QJsonObject json;
};

struct Obs {
  std::string type = "obs";
  std::int64_t t = 0;
  double time = 0;
  Proprio proprio;
  std::map<std::string, std::string> images;
  std::string instruction;
  std::optional<Capture> capture;
  QJsonObject toJson() const;
};

struct Image {
  int w = 0;
  int h = 0;
  std::vector<std::string> cameras;
  std::optional<std::map<std::string, std::vector<int>>> sizes;
};

// The policy a server of the product's own protocol announces.
struct Policy {
  std::string name;
  std::string action_space;
  std::optional<std::vector<std::string>> joint_names;
  std::optional<std::int64_t> chunk;
  std::optional<double> hz;
  std::optional<double> obs_hz;
  std::optional<Image> image;
  // Throws PolicyServerError (not fatal) when a member is missing or of another type.
  static Policy fromJson(const QJsonObject& object);
  // Why an action space the client cannot play is refused.
  std::string unsupportedReason() const;
};

// One message from the server: ready, action, status, error, peer or another type.
struct Incoming {
  enum class Kind { ready, action, status, error, peer, unknown };
  Kind kind = Kind::unknown;
  std::optional<Policy> policy;
  std::int64_t t = -1;
  std::vector<std::vector<float>> actions;
  std::string text;  // status or error message, or the unknown type
  bool connected = false;
};

// Reads one received text; throws PolicyServerError for a text that is not a message.
Incoming decode(const std::string& text);

// Compact JSON text with sorted member names and "/" unescaped. Throws PolicyServerError when
// a number JSON cannot hold (NaN, infinity) is in the message.
std::string encode(const QJsonObject& message);

}  // namespace RemotePolicyMessage

struct RGBImage {
  int w = 0;
  int h = 0;
  Bytes rgb;

  static RGBImage black(int w, int h);
  // Scaled by one factor to fit, centred on black; absent when the bytes don't decode or a size
  // is not positive.
  static std::optional<RGBImage> decode(const QByteArray& compressed, int w, int h);
  // Planar form: all red, then all green, then all blue.
  Bytes chw() const;
};

// Drops the fourth byte of every pixel of a 4-byte-per-pixel bitmap.
Bytes packRGB(const std::uint8_t* bitmap, int w, int h);

struct RobotLayout {
  std::vector<std::string> names;
  std::vector<int> arm;
  std::vector<int> fingers;
  float fingerOpen = 0.04f;
  std::vector<std::optional<std::pair<float, float>>> limits;

  RobotLayout() = default;
  RobotLayout(std::vector<std::string> jointNames,
              std::vector<std::optional<std::pair<float, float>>> jointLimits);
  bool operator==(const RobotLayout&) const = default;

  std::vector<float> armQ(const std::vector<float>& q, int count) const;
  float gripper(const std::vector<float>& q) const;
  std::vector<float> targets(std::vector<float> q, const std::vector<float>& armValues,
                             std::optional<float> gripperCommand) const;
};

namespace DROID {
extern const std::array<float, 7> home;
std::vector<std::vector<float>> integrate(const std::vector<std::vector<float>>& velocities,
                                          std::vector<float> start);
std::vector<std::vector<float>> targets(const std::vector<std::vector<float>>& rows,
                                        const std::vector<float>& q, const RobotLayout& layout,
                                        bool velocities);
}  // namespace DROID

struct ServerObservation {
  std::int64_t seq = 0;
  double time = 0;
  RemotePolicyMessage::Proprio proprio;
  std::optional<QByteArray> jpeg;
  std::string instruction;
  RemotePolicyMessage::Robot robot;
  std::map<std::string, QByteArray> named;
  std::optional<RemotePolicyMessage::Capture> capture;

  RGBImage image(int w, int h) const;
  RGBImage image(const std::string& name, int w, int h) const;
  // 120 s for the first two observations of a run (the server compiles), 30 s afterwards.
  double replyLimit() const { return seq < 2 ? 120.0 : 30.0; }
};

struct CameraSize {
  int w = 320;
  int h = 180;
  bool operator==(const CameraSize&) const = default;
};

struct ServerHandshake {
  std::string name;
  DeclaredActionSpace space = DeclaredActionSpace::jointPositions;
  std::optional<std::vector<std::string>> jointNames;
  double hz = 10;
  std::vector<std::string> notes;
  std::optional<std::vector<float>> startPose;
  bool fullTargets = false;
  std::vector<std::string> cameras;
  CameraSize cameraSize;
  bool operator==(const ServerHandshake&) const = default;
};

struct InferResult {
  Rows rows;
  std::optional<double> serverMs;
};

// One backend per connection: `open` once, `infer` once per chunk (never two at a time),
// `close` when the session ends. Calls block; they run on the session's worker thread.
class PolicyServerBackend {
 public:
  virtual ~PolicyServerBackend() = default;
  virtual ServerHandshake open(const RemotePolicyMessage::Robot& robot, const RobotLayout& layout,
                               const std::vector<float>& q, const std::string& instruction) = 0;
  virtual InferResult infer(const ServerObservation& observation) = 0;
  virtual void close() = 0;
  virtual std::optional<std::string> liveNote() const { return std::nullopt; }
};

}  // namespace yarvel::app::remote_policy
