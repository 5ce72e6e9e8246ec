/*
 * Runs policies on an openpi server over a WebSocket that carries MsgPack messages. Opening
 * connects, waits for the server's metadata and derives the handshake from the chosen observation
 * format; each inference then builds an observation in that same format, sends it and reads one
 * reply. Opening has to come first, because it creates the socket and stores the layout used for
 * DROID data. For DROID, action rows are converted to full joint targets, and whether they are
 * velocities or positions is either declared or worked out from the first reply and then
 * remembered until the next open.
 */
#include <QString>
#include <cmath>
#include <cstdio>

#include "app/remote_policy/backends.h"
#include "app/remote_policy/time_limit.h"

namespace yarvel::app::remote_policy {

// The address is read from server_, not from the parameter, which has been moved from by then;
// server_ must therefore stay declared before url_ in the class.
OpenPIBackend::OpenPIBackend(DirectServer server, std::string key)
    : makeSocket([](const QUrl& url, const Headers& headers) {
        return std::make_unique<WebSocketBinarySocket>(url, headers);
      }),
      server_(std::move(server)),
      key_(std::move(key)),
      url_(PolicyServers::url(server_.url, "ws")) {
  // Addresses given as http or https keep their security level: https becomes wss, not ws.
  if (url_.scheme() == "http") url_.setScheme("ws");
  if (url_.scheme() == "https") url_.setScheme("wss");
}

// Reads pieces of the form name=key and splits at the first '=', so "image=a=b" gives the key
// "a=b". Pieces with an empty side are skipped, a repeated name takes its last value, and names
// other than state, image and wrist have no effect. Anything not set keeps the CustomKeys default.
OpenPIBackend::CustomKeys OpenPIBackend::customKeys(const std::string& keys) {
  std::map<std::string, std::string> named;
  for (const std::string& piece : splitKeys(keys)) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == piece.size()) continue;
    named[piece.substr(0, equals)] = piece.substr(equals + 1);
  }
  CustomKeys out;
  if (auto it = named.find("state"); it != named.end()) out.state = it->second;
  if (auto it = named.find("image"); it != named.end()) out.image = it->second;
  if (auto it = named.find("wrist"); it != named.end()) out.wrist = it->second;
  return out;
}

ServerHandshake OpenPIBackend::open(const RemotePolicyMessage::Robot& robot,
                                    const RobotLayout& layout, const std::vector<float>& q,
                                    const std::string&) {
  robot_ = robot;
  layout_ = layout;
  const std::string label = PolicyServers::hostLabel(url_);
  Headers headers = authorizationHeaders(key_, "Api-Key");
  socket_ = makeSocket(url_, headers);
  WebSocketMessage first;
  try {
    // The lambdas hold a plain pointer while socket_ keeps ownership, so socket_ must not be reset
    // before withTimeout returns.
    BinarySocket* socket = socket_.get();
    first = withTimeout(20, [socket] { socket->close(); }, [socket] { return socket->receive(); });
  } catch (const std::exception& error) {
    throw plainError(error, label);
  }
  std::optional<MsgPack> value;
  // A text message and binary data that doesn't decode both leave value empty and end in the same
  // error, which suggests another server type.
  if (first.binary) {
    try {
      value = decodePeerMsgPack(Bytes(first.data.begin(), first.data.end()));
    } catch (const MsgPackDecodeError&) {
    }
  }
  if (!value) {
    throw PolicyServerError(
        label + " is a WebSocket server but didn't send openpi's metadata first: pick another "
                "server type.",
        true);
  }
  metadata_ = *value;
  std::string name = "openpi";
  // The first of these members that holds text wins, giving for example "openpi:" followed by that
  // text; if none does, the name stays plain "openpi".
  for (const char* member : {"name", "policy_name", "config"}) {
    if (const MsgPack* v = metadata_.find(member)) {
      if (auto text = v->text()) {
        name = "openpi:" + *text;
        break;
      }
    }
  }
  const DeclaredActionSpace declared = server_.options.actionSpace;
  // The ALOHA and custom formats follow the declaration only for these three spaces; everything
  // else, automatic included, is treated as joint positions.
  const bool otherThanPositions = declared == DeclaredActionSpace::jointDeltas ||
                                  declared == DeclaredActionSpace::jointVelocities ||
                                  declared == DeclaredActionSpace::eeDelta;
  ServerHandshake handshake;
  handshake.name = name;
  handshake.hz = server_.options.hz;
  switch (server_.options.openpiFormat) {
    case OpenPIFormat::libero:
      handshake.notes = {"Sends the robot camera as observation/image and "
                         "observation/wrist_image (no wrist camera yet), the joint positions as "
                         "observation/state."};
      // Unlike the other formats, automatic here means end-effector deltas; an explicit
      // declaration is passed on unchanged.
      handshake.space = declared == DeclaredActionSpace::automatic ? DeclaredActionSpace::eeDelta
                                                                   : declared;
      break;
    case OpenPIFormat::aloha:
      handshake.notes = {"Only cam_high is sent (openpi fills the missing ALOHA cameras). state "
                         "= the first 14 joints."};
      handshake.space = otherThanPositions ? declared : DeclaredActionSpace::jointPositions;
      break;
    case OpenPIFormat::custom:
      handshake.notes = {"Sends the joint positions and the robot camera under your keys."};
      handshake.space = otherThanPositions ? declared : DeclaredActionSpace::jointPositions;
      break;
    case OpenPIFormat::droid: {
      // The DROID code below indexes the arm list and DROID::home up to 6, so exactly seven arm
      // joints are required before going on.
      if (layout.arm.size() != 7) {
        throw PolicyServerError(
            "DROID policies drive a 7-joint arm + gripper; this robot has " +
                std::to_string(layout.arm.size()) + " arm joints and " +
                std::to_string(layout.fingers.size()) + " finger joints.",
            true);
      }
      // An empty droidVelocities_ tells infer to decide from the first reply. Resetting it here
      // stops a decision made on an earlier connection from carrying over.
      if (declared == DeclaredActionSpace::jointVelocities) {
        droidVelocities_ = true;
      } else if (declared == DeclaredActionSpace::jointPositions) {
        droidVelocities_ = false;
      } else {
        droidVelocities_.reset();
      }
      char open[32];
      std::snprintf(open, sizeof open, "%.3g", static_cast<double>(layout.fingerOpen));
      handshake.notes = {std::string("DROID: joint_position = the 7 arm joints, gripper_position "
                                     "= 1 \u2212 finger/") +
                         open +
                         " (0 open \u2026 1 closed); the exterior cameras and the wrist camera "
                         "are sent as exterior_image_1/2_left and wrist_image_left (320\u00d7180, "
                         "letterboxed to 224\u00b2)."};
      if (server_.options.preRoll) {
        // Starts from the current pose so that joints outside the arm and fingers don't move, then
        // sets the arm to DROID::home and opens the fingers.
        std::vector<float> pose = q;
        for (int i = 0; i < 7; ++i) {
          if (layout.arm[i] < static_cast<int>(pose.size())) pose[layout.arm[i]] = DROID::home[i];
        }
        for (int f : layout.fingers) {
          if (f < static_cast<int>(pose.size())) pose[f] = layout.fingerOpen;
        }
        handshake.startPose = pose;
      }
      // A configured rate of 10 is reported as 15 for DROID; other rates pass through unchanged.
      handshake.hz = server_.options.hz == 10 ? 15 : server_.options.hz;
      // Declared velocities are still announced as joint positions, because infer integrates them
      // before returning the rows.
      handshake.space = declared == DeclaredActionSpace::eeDelta ? DeclaredActionSpace::eeDelta
                                                                 : DeclaredActionSpace::jointPositions;
      handshake.jointNames = layout.names;
      // DROID::targets fills in a whole joint vector per row, so the rows line up with
      // layout.names and not just with the arm.
      handshake.fullTargets = true;
      handshake.cameras = {"exterior_image_1_left", "exterior_image_2_left", "wrist_image_left"};
      handshake.cameraSize = {320, 180};
      break;
    }
  }
  return handshake;
}

// Builds the request for the configured format. Pictures are letterboxed to 224x224, and the
// general camera picture stands in wherever a format expects a view that has no frame of its own.
MsgPack OpenPIBackend::observation(const ServerObservation& obs) const {
  constexpr int kSize = 224;
  const std::vector<float>& q = obs.proprio.q;
  const RGBImage image = obs.image(kSize, kSize);
  auto hwc = [](const RGBImage& picture) {
    // The shape is height, width, channels, matching the interleaved bytes in rgb; swapping the
    // first two would go unnoticed with square pictures.
    return NDArray::uint8(picture.rgb, {picture.h, picture.w, 3}).openpi();
  };
  auto state = [](const std::vector<float>& values) { return NDArray::float32(values).openpi(); };
  std::vector<std::pair<std::string, MsgPack>> entries;
  switch (server_.options.openpiFormat) {
    case OpenPIFormat::libero:
      entries = {{"observation/state", state(q)},
                 {"observation/image", hwc(image)},
                 {"observation/wrist_image", hwc(image)}};
      break;
    case OpenPIFormat::droid: {
      auto camera = [&](const std::string& name) {
        // A name without a frame reuses the picture decoded above. obs.image would fall back to
        // the same picture but decode it again for each missing camera.
        return obs.named.count(name) ? hwc(obs.image(name, kSize, kSize)) : hwc(image);
      };
      entries = {{"observation/exterior_image_1_left", camera("exterior_image_1_left")},
                 {"observation/exterior_image_2_left", camera("exterior_image_2_left")},
                 {"observation/wrist_image_left", camera("wrist_image_left")},
                 {"observation/joint_position", state(layout_.armQ(q, 7))},
                 {"observation/gripper_position", state({layout_.gripper(q)})}};
      break;
    }
    case OpenPIFormat::aloha: {
      // The state always has 14 values: a robot with 9 joints sends 5 trailing zeros, and one with
      // more has the rest cut off.
      std::vector<float> fourteen(14, 0.0f);
      std::copy_n(q.begin(), std::min<std::size_t>(q.size(), 14), fourteen.begin());
      // This format takes channels first, so the bytes are regrouped by chw and the shape must be
      // given as 3, height, width to match.
      entries = {{"state", state(fourteen)},
                 {"images", MsgPack::dict({{"cam_high", NDArray::uint8(image.chw(),
                                                                       {3, image.h, image.w})
                                                            .openpi()}})}};
      break;
    }
    case OpenPIFormat::custom: {
      const CustomKeys keys = customKeys(server_.options.keys);
      entries = {{keys.state, state(q)}, {keys.image, hwc(image)}};
      if (keys.wrist) entries.push_back({*keys.wrist, hwc(image)});
      break;
    }
  }
  // Applies to all formats; without an instruction the prompt key is left out rather than sent
  // empty.
  if (!obs.instruction.empty()) entries.push_back({"prompt", MsgPack::string(obs.instruction)});
  return MsgPack::dict(std::move(entries));
}

// Sends one observation and takes the next message as its answer. Nothing in the exchange pairs a
// reply with its request, so calls must not overlap on the same socket.
InferResult OpenPIBackend::infer(const ServerObservation& obs) {
  if (!socket_) throw PolicyServerError("not connected", false);
  const std::string label = PolicyServers::hostLabel(url_);
  const Bytes request = observation(obs).encoded();
  BinarySocket* socket = socket_.get();
  try {
    socket->send(QByteArray(reinterpret_cast<const char*>(request.data()),
                            static_cast<qsizetype>(request.size())));
  } catch (const std::exception& error) {
    throw plainError(error, label);
  }
  WebSocketMessage reply;
  try {
    reply = withTimeout(
        obs.replyLimit(), [socket] { socket->close(); }, [socket] { return socket->receive(); });
  } catch (const std::exception& error) {
    throw plainError(error, label);
  }
  // A text reply is treated as an error report, often a Python traceback, and its last non-empty
  // line is the useful part: "Traceback ...\nValueError: bad shape\n" yields "ValueError: bad
  // shape".
  if (!reply.binary) {
    const QStringList lines = QString::fromUtf8(reply.data).split('\n', Qt::SkipEmptyParts);
    const QString last = lines.isEmpty() ? QString::fromUtf8(reply.data) : lines.last();
    throw PolicyServerError("openpi server error: " + last.toStdString() +
                                ". Check the observation format (Advanced).",
                            true);
  }
  const MsgPack value = decodePeerMsgPack(Bytes(reply.data.begin(), reply.data.end()));
  // "actions" takes precedence over "action"; a value that can't be read as an array ends in the
  // same error as a missing one.
  const MsgPack* actions = value.find("actions") ? value.find("actions") : value.find("action");
  std::optional<NDArray> array = actions ? NDArray::fromMsgPack(*actions) : std::nullopt;
  if (!array) {
    throw PolicyServerError(
        "openpi replied without \"actions\" (keys: " + joined(value.keys(), ", ") + ")", true);
  }
  InferResult result;
  // The server's own timing is preferred, and policy_timing is used if that has no usable
  // infer_ms. The kind check keeps a boolean from being taken as a duration.
  for (const char* timing : {"server_timing", "policy_timing"}) {
    if (const MsgPack* t = value.find(timing)) {
      if (const MsgPack* ms = t->find("infer_ms"); ms && ms->number() &&
                                                   ms->kind() != MsgPack::Kind::Bool) {
        result.serverMs = *ms->number();
        break;
      }
    }
  }
  result.rows = array->rows();
  if (server_.options.openpiFormat != OpenPIFormat::droid) return result;

  // The comparison below reads seven values from the first row, so they must exist. The eighth,
  // the gripper, may be missing, in which case the fingers keep their current position.
  if (result.rows.empty() || result.rows.front().size() < 7) {
    throw PolicyServerError("DROID actions should have 8 values per step, got " +
                                std::to_string(result.rows.empty() ? 0 : result.rows.front().size()) +
                                ".",
                            true);
  }
  const std::vector<float>& q = obs.proprio.q;
  // Positions should begin near the current pose, while velocities have no relation to it, so the
  // mean distance over the seven joints decides. At DROID::home, a first row of zeros differs by
  // about 5.03 / 7 = 0.72, above 0.3, and is read as velocities; a row within 0.05 of each joint
  // is read as positions. The choice then holds for later replies, so the meaning can't flip in
  // the middle of a run.
  if (!droidVelocities_) {
    const std::vector<float> arm = layout_.armQ(q, 7);
    double difference = 0;
    for (int i = 0; i < 7; ++i) difference += std::fabs(result.rows.front()[i] - arm[i]);
    droidVelocities_ = difference / 7 > 0.3;
    liveNote_ = *droidVelocities_
                    ? "Actions read as joint velocities (π0.5-DROID): integrated like DROID's "
                      "controller, 0.2 rad per step at full speed."
                    : "Actions read as joint positions (they start at the current pose).";
  }
  result.rows = DROID::targets(result.rows, q, layout_, *droidVelocities_);
  return result;
}

// Can be called repeatedly or before open. Afterwards infer throws "not connected" until open
// creates a new socket.
void OpenPIBackend::close() {
  if (socket_) socket_->close();
  socket_.reset();
}

}  // namespace yarvel::app::remote_policy
