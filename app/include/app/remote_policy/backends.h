// The backends of the foreign policy-server kinds: openpi (WebSocket, MessagePack), GR00T over
// ZeroMQ and over HTTP, plain HTTP JSON and KServe v2. Each is made from a DirectServer and the
// key the user typed; the client calls open once, infer once per chunk, and close.
#pragma once

#include <QJsonObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/remote_policy/http_client.h"
#include "app/remote_policy/msgpack.h"
#include "app/remote_policy/observation.h"
#include "app/remote_policy/policy_server.h"
#include "app/remote_policy/websocket.h"
#include "app/remote_policy/zmq_request_socket.h"

namespace yarvel::app::remote_policy {

// infer receives only a ServerObservation, so whatever it needs to know about the robot, its
// layout or the server has to be kept in the members between calls. The order of calls therefore
// matters: open, then infer, then close.
class OpenPIBackend : public PolicyServerBackend {
 public:
  using SocketMaker = std::function<std::unique_ptr<BinarySocket>(const QUrl&, const Headers&)>;
  struct CustomKeys {
    std::string state = "observation/state";
    std::string image = "observation/image";
    // Unlike the state and image keys, this one has no default name; absent means no wrist key is
    // given, which differs from an empty key.
    std::optional<std::string> wrist;
  };

  // Both arguments are taken by value, so later edits to the caller's DirectServer do not reach
  // this backend.
  OpenPIBackend(DirectServer server, std::string key);
  ServerHandshake open(const RemotePolicyMessage::Robot& robot, const RobotLayout& layout,
                       const std::vector<float>& q, const std::string& instruction) override;
  InferResult infer(const ServerObservation& observation) override;
  void close() override;
  std::optional<std::string> liveNote() const override { return liveNote_; }

  static CustomKeys customKeys(const std::string& keys);
  // Being const, it builds the message from the observation and the stored members without
  // changing the backend.
  MsgPack observation(const ServerObservation& observation) const;
  const QUrl& url() const { return url_; }
  const MsgPack& metadata() const { return metadata_; }
  std::optional<bool> droidVelocities() const { return droidVelocities_; }

  // Public so that a caller can put in another BinarySocket source, for example one that needs no
  // network. The maker hands over ownership of the socket it returns; calling an empty
  // std::function throws std::bad_function_call.
  SocketMaker makeSocket;

 private:
  DirectServer server_;
  std::string key_;
  QUrl url_;
  std::unique_ptr<BinarySocket> socket_;
  // Starts as an empty map, not as the null a default MsgPack holds, so asMap on it gives a usable
  // pointer even before anything has been stored.
  MsgPack metadata_ = MsgPack::map({});
  std::optional<RemotePolicyMessage::Robot> robot_;
  RobotLayout layout_;
  // Has three states. Testing the optional itself is true for a stored false as well, so check for
  // presence first and read the value second.
  std::optional<bool> droidVelocities_;
  std::optional<std::string> liveNote_;
};

class GrootZMQBackend : public PolicyServerBackend {
 public:
  struct Modality {
    std::vector<std::string> keys;
    int horizon = 1;
    std::vector<std::string> actionTypes;
    std::vector<std::string> actionReps;
    bool operator==(const Modality&) const = default;
  };
  // A state key holds `count` joint values, or (count absent) one gripper value.
  struct StatePart {
    // A value of 7 means seven joint values, while nullopt means the single gripper value. A
    // stored 0 is not the gripper case, so test for presence, not for a non-zero number.
    std::optional<int> joints;
    bool operator==(const StatePart&) const = default;
  };
  struct ParsedOptions {
    std::map<std::string, int> dims;
    std::optional<std::pair<int, int>> image;
  };

  GrootZMQBackend(DirectServer server, std::string key);
  ~GrootZMQBackend() override;
  ServerHandshake open(const RemotePolicyMessage::Robot& robot, const RobotLayout& layout,
                       const std::vector<float>& q, const std::string& instruction) override;
  InferResult infer(const ServerObservation& observation) override;
  void close() override;
  std::optional<std::string> liveNote() const override { return liveNote_; }

  // Passing nullopt as `data` is different from passing MsgPack::null(), which is a value in its
  // own right. A ZeroMQ request socket alternates one send with one reply, so calls on the same
  // backend must not overlap.
  MsgPack call(const std::string& endpoint, const std::optional<MsgPack>& data, double timeout);
  MsgPack observation(const ServerObservation& observation) const;
  static ParsedOptions parseOptions(const std::string& keys);

  // With host "robot" and the initial port this gives "robot:5555".
  std::string label() const { return host_ + ":" + std::to_string(port_); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  double connectTimeout = 8;
  bool flat() const { return flat_; }
  const std::vector<std::pair<std::string, StatePart>>& stateParts() const { return stateParts_; }
  const std::vector<std::string>& jointActionKeys() const { return jointActionKeys_; }
  const std::vector<std::string>& gripperActionKeys() const { return gripperActionKeys_; }
  bool armAndGripper() const { return armAndGripper_; }
  std::pair<int, int> imageSize() const { return imageSize_; }

 private:
  DirectServer server_;
  std::string key_;
  std::string host_;
  int port_ = 5555;
  std::unique_ptr<ZmqRequestSocket> socket_;
  // Indexing with [] inserts an empty Modality with horizon 1 for a missing name; use find when
  // only looking.
  std::map<std::string, Modality> modality_;
  bool flat_ = false;
  // A vector of pairs keeps the order in which parts were added, whereas modality_ iterates in key
  // order.
  std::vector<std::pair<std::string, StatePart>> stateParts_;
  std::vector<std::string> jointActionKeys_;
  std::vector<std::string> gripperActionKeys_;
  RobotLayout layout_;
  bool armAndGripper_ = false;
  std::pair<int, int> imageSize_ = {224, 224};
  std::optional<std::string> liveNote_;
};

class GrootHTTPBackend : public PolicyServerBackend {
 public:
  GrootHTTPBackend(DirectServer server, std::string key);
  ServerHandshake open(const RemotePolicyMessage::Robot& robot, const RobotLayout& layout,
                       const std::vector<float>& q, const std::string& instruction) override;
  InferResult infer(const ServerObservation& observation) override;
  // There is no socket member to shut. A request under way is ended by cancelling the token of an
  // HttpCancelScope on the requesting thread, not by this call.
  void close() override {}

  QJsonObject observation(const ServerObservation& observation) const;
  const QUrl& base() const { return base_; }
  std::string label() const { return PolicyServers::hostLabel(base_); }
  const std::vector<std::string>& videoKeys() const { return videoKeys_; }
  const std::vector<std::pair<std::string, int>>& stateDims() const { return stateDims_; }

 private:
  DirectServer server_;
  std::string key_;
  QUrl base_;
  std::vector<std::string> videoKeys_;
  std::vector<std::pair<std::string, int>> stateDims_;
  // QNetworkAccessManager belongs to the thread it lives in, so keep the requests of one backend
  // on one thread.
  HttpClient http_;
};

class HTTPJSONBackend : public PolicyServerBackend {
 public:
  HTTPJSONBackend(DirectServer server, std::string key);
  ServerHandshake open(const RemotePolicyMessage::Robot& robot, const RobotLayout& layout,
                       const std::vector<float>& q, const std::string& instruction) override;
  InferResult infer(const ServerObservation& observation) override;
  void close() override {}

  // Accepts an absent text, so an optional field can be passed straight in; the caller must handle
  // an absent result.
  static std::optional<DeclaredActionSpace> space(const std::optional<std::string>& text);
  QJsonObject observation(const ServerObservation& observation) const;
  std::string label() const { return PolicyServers::hostLabel(url_); }
  double hz() const { return hz_; }
  int imageSize() const { return imageSize_; }

 private:
  DirectServer server_;
  std::string key_;
  QUrl url_;
  // Has no initial value here, unlike imageSize_, so every constructor must set it before hz() is
  // read.
  double hz_;
  int imageSize_ = 224;
  std::optional<RemotePolicyMessage::Robot> robot_;
  HttpClient http_;
};

class KServeBackend : public PolicyServerBackend {
 public:
  // Equality includes the order of the dimensions: shapes {1, 7} and {7, 1} differ.
  struct Tensor {
    std::string name;
    std::string datatype;
    std::vector<std::int64_t> shape;
    bool operator==(const Tensor&) const = default;
  };
  // The two image roles differ in where the channels stand: a 224 × 224 RGB picture is {224, 224,
  // 3} as HWC and {3, 224, 224} as CHW. Mixing them up keeps the element count but scrambles the
  // pixels.
  enum class Role { state, imageHWC, imageCHW, instruction, unsupported };

  KServeBackend(DirectServer server, std::string key);
  ServerHandshake open(const RemotePolicyMessage::Robot& robot, const RobotLayout& layout,
                       const std::vector<float>& q, const std::string& instruction) override;
  InferResult infer(const ServerObservation& observation) override;
  void close() override {}

  // Static, so it cannot read the members of a backend; `dofs` has to be passed in.
  static Role role(const Tensor& tensor, int dofs);
  // The reply carries the HTTP status, so callers must check it before relying on the body.
  HttpReply get(const std::string& path);
  QJsonObject request(const ServerObservation& observation) const;
  std::string modelPath() const;
  std::string label() const { return PolicyServers::hostLabel(base_); }
  const QUrl& base() const { return base_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& version() const { return version_; }
  const std::optional<Tensor>& actionOutput() const { return actionOutput_; }

 private:
  DirectServer server_;
  std::string key_;
  QUrl base_;
  std::string model_;
  std::optional<std::string> version_;
  std::vector<Tensor> inputs_;
  std::vector<Tensor> outputs_;
  // Holds its own copy, not a pointer into outputs_, so it stays valid when that vector changes;
  // it must then be updated separately.
  std::optional<Tensor> actionOutput_;
  HttpClient http_;
};

// The backend of a server's kind; the product's own kind has none and fails.
std::unique_ptr<PolicyServerBackend> makeBackend(const DirectServer& server,
                                                 const std::string& key);

}  // namespace yarvel::app::remote_policy
