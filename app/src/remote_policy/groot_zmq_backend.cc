/*
 * Drives a GR00T policy server over a ZeroMQ request socket with msgpack messages. open() asks the
 * server which video, state, action and language keys it uses and works out from them how joints
 * and grippers map to the robot's layout. infer() depends on that stored mapping, so open() has to
 * succeed first: it packs an observation, sends it and turns the reply into rows of joint values.
 * All traffic passes through call(), which connects on demand and drops the socket after a failed
 * exchange, so the next call starts afresh.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/remote_policy/backends.h"

namespace yarvel::app::remote_policy {
namespace {

// The unsigned char parameter matters: tolower() is undefined for negative values, which plain
// char can hold for non-ASCII bytes.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The whole text must be a number that fits an int: "224" gives 224, while "7a", "+7" and empty
// text give nothing.
std::optional<int> decimal(const std::string& text) {
  int v = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return v;
}

// The camera kind a video key names, as the play controls' cameras call it.
std::string cameraKind(const std::string& key) {
  // The order of the tests decides keys that match twice: a wrist or hand word wins over a side
  // word. "exterior_image_2_left" gives "exterior 2", and a key with none of the words counts as
  // the front camera.
  const std::string k = lower(key);
  if (contains(k, "wrist") || contains(k, "hand")) return "wrist";
  if (contains(k, "exterior") || contains(k, "side") || contains(k, "third")) {
    return contains(k, "2") ? "exterior 2" : "exterior";
  }
  return "front";
}

}  // namespace

// Only parses the address, with 5555 as the port when none is given; the connection waits for the
// first call().
GrootZMQBackend::GrootZMQBackend(DirectServer server, std::string key)
    : server_(std::move(server)), key_(std::move(key)) {
  const QUrl url = PolicyServers::url(server_.url, "tcp");
  host_ = url.host().toStdString();
  if (host_.empty()) throw PolicyServerError("no host in " + server_.url, true);
  port_ = url.port(5555);
}

GrootZMQBackend::~GrootZMQBackend() { close(); }

// Reads the user's size hints and skips pieces that do not parse. "image=320x180" sets the image
// size and "state.arm:7" sets dims["arm"] to 7. The prefix is removed because open() looks sizes
// up by the server's bare state keys.
GrootZMQBackend::ParsedOptions GrootZMQBackend::parseOptions(const std::string& keys) {
  ParsedOptions out;
  for (const std::string& piece : splitKeys(keys)) {
    if (piece.starts_with("image=")) {
      const auto parts = splitOn(piece.substr(6), "x");
      if (parts.size() == 2) {
        auto w = decimal(parts[0]);
        auto h = decimal(parts[1]);
        if (w && h) out.image = std::make_pair(*w, *h);
      }
      continue;
    }
    const auto parts = splitOn(piece, ":");
    if (parts.size() == 2) {
      if (auto size = decimal(parts[1])) {
        std::string name = parts[0];
        if (name.starts_with("state.")) name = name.substr(6);
        out.dims[name] = *size;
      }
    }
  }
  return out;
}

// Performs one exchange and turns transport, decoding and server errors into errors that carry a
// readable message. The timeout covers the request; connecting has its own limit.
MsgPack GrootZMQBackend::call(const std::string& endpoint, const std::optional<MsgPack>& data,
                              double timeout) {
  if (!socket_) {
    auto socket = std::make_unique<ZmqRequestSocket>(host_, port_);
    try {
      socket->connect(connectTimeout);
    } catch (const std::exception& error) {
      throw plainError(error, label());
    }
    // Stored only after connecting worked, so a failed attempt leaves no half-open socket for the
    // next call.
    socket_ = std::move(socket);
  }
  std::vector<std::pair<std::string, MsgPack>> request = {{"endpoint", MsgPack::string(endpoint)}};
  if (data) request.push_back({"data", *data});
  // Without a key the field is left out instead of being sent empty.
  if (!key_.empty()) request.push_back({"api_token", MsgPack::string(key_)});
  Bytes reply;
  try {
    reply = socket_->request(MsgPack::dict(std::move(request)).encoded(), timeout);
  } catch (const std::exception& error) {
    // A request socket alternates strictly between sending and receiving. After a timeout it would
    // still be owed a reply, so it is thrown away and a late answer cannot be taken for the next
    // one.
    socket_->cancelConnection();
    socket_.reset();
    throw plainError(error, label());
  }
  // Tested before decoding: read as msgpack, the letter E is the integer 69, and the clearer
  // message would be lost.
  if (reply == toBytes("ERROR")) {
    throw PolicyServerError(label() + " said ERROR: is it a GR00T policy server?", true);
  }
  MsgPack value;
  try {
    value = decodePeerMsgPack(reply);
  } catch (const MsgPackDecodeError&) {
    throw PolicyServerError(label() + " answered something that isn't msgpack: not a GR00T server?",
                            true);
  }
  // The exchange itself completed, so the socket stays open when the server reports an error in
  // its reply.
  if (const MsgPack* error = value.find("error")) {
    if (auto text = error->text()) {
      if (contains(lower(*text), "unauthorized")) {
        throw PolicyServerError(
            label() + ": " + *text + " \u2014 paste the server's --api-token as the key.", true);
      }
      throw PolicyServerError("GR00T server error: " + *text, true);
    }
  }
  return value;
}

// Builds the key mapping in a fixed order: server config, split of the action keys, state parts,
// then the handshake. Configurations that cannot be mapped to this robot throw with a text that
// says why.
ServerHandshake GrootZMQBackend::open(const RemotePolicyMessage::Robot& robot,
                                      const RobotLayout& layout, const std::vector<float>& q,
                                      const std::string&) {
  // Kept because observation() and infer() convert joints with it later.
  layout_ = layout;
  call("ping", std::nullopt, 10);
  const MsgPack config = call("get_modality_config", std::nullopt, 20);
  // Emptied first so that a second open() does not keep modalities from an earlier server.
  modality_.clear();
  for (const char* name : {"video", "state", "action", "language"}) {
    const MsgPack* m = config.find(name);
    if (!m) continue;
    // The description may sit one level down under "as_json"; otherwise the entry itself is read.
    const MsgPack* spec = m->find("as_json") ? m->find("as_json") : m;
    Modality modality;
    if (const MsgPack* keys = spec->find("modality_keys"); keys && keys->asArray()) {
      for (const MsgPack& k : *keys->asArray()) {
        if (auto text = k.text()) modality.keys.push_back(*text);
      }
    }
    if (const MsgPack* deltas = spec->find("delta_indices"); deltas && deltas->asArray()) {
      // The horizon is the number of time steps asked for, not their values: two indices give 2,
      // and an empty list still gives 1.
      modality.horizon = std::max<int>(1, static_cast<int>(deltas->asArray()->size()));
    }
    if (const MsgPack* configs = spec->find("action_configs"); configs && configs->asArray()) {
      for (const MsgPack& c : *configs->asArray()) {
        auto read = [&](const char* member) {
          const MsgPack* v = c.find(member);
          auto text = v ? v->text() : std::nullopt;
          return text ? lower(*text) : std::string();
        };
        // Both lists get an entry for each config, empty if the member is missing, so that index k
        // keeps pointing at action key k.
        modality.actionTypes.push_back(read("type"));
        modality.actionReps.push_back(read("rep"));
      }
    }
    modality_[name] = modality;
  }
  // Past this check state and action exist, which the at() calls below rely on.
  if (!modality_.count("state") || !modality_.count("action") ||
      modality_.at("action").keys.empty()) {
    throw PolicyServerError(label() + " is a ZeroMQ server but get_modality_config gave no "
                                      "state/action: not a GR00T policy server?",
                            true);
  }
  const Modality& S = modality_.at("state");
  const Modality& A = modality_.at("action");
  const Modality* V = modality_.count("video") ? &modality_.at("video") : nullptr;
  const ParsedOptions parsed = parseOptions(server_.options.keys);
  // A size given by the user wins. Failing that, the exterior_image and wrist_image key names
  // select 320 by 180, and otherwise imageSize_ keeps its value.
  if (parsed.image) {
    imageSize_ = *parsed.image;
  } else if (V && std::any_of(V->keys.begin(), V->keys.end(), [](const std::string& k) {
               return contains(k, "exterior_image") || contains(k, "wrist_image");
             })) {
    imageSize_ = {320, 180};
  }
  // A single declared type is enough to trust the declarations for all keys; only when there are
  // none are the names used to guess.
  const bool typesGiven = std::any_of(A.actionTypes.begin(), A.actionTypes.end(),
                                      [](const std::string& t) { return !t.empty(); });
  std::vector<std::string> joints;
  std::vector<std::string> grippers;
  for (std::size_t k = 0; k < A.keys.size(); ++k) {
    const std::string& key = A.keys[k];
    const bool ee = typesGiven ? (k < A.actionTypes.size() && A.actionTypes[k] == "eef")
                               : PolicyServers::looksEE(key);
    const bool gripper = contains(lower(key), "gripper");
    // A gripper key goes to the grippers even if it is also typed as end effector, so the joint
    // list holds neither kind.
    if (gripper) grippers.push_back(key);
    if (!ee && !gripper) joints.push_back(key);
  }
  gripperActionKeys_ = grippers;
  jointActionKeys_ = joints;
  ServerHandshake handshake;
  handshake.name = "GR00T (" + joined(A.keys, "+") + ")";
  handshake.hz = server_.options.hz;
  // Without a joint key there is nothing to map to joints, so the handshake declares end-effector
  // deltas and returns before any state parts are built.
  if (jointActionKeys_.empty()) {
    handshake.space = DeclaredActionSpace::eeDelta;
    handshake.notes = {"Actions: " + joined(A.keys, ", ") + " are end-effector poses."};
    return handshake;
  }
  std::vector<std::string> notes;
  {
    std::vector<std::string> eeInOrder;
    for (std::size_t k = 0; k < A.keys.size(); ++k) {
      const bool ee = typesGiven ? (k < A.actionTypes.size() && A.actionTypes[k] == "eef")
                                 : PolicyServers::looksEE(A.keys[k]);
      if (ee) eeInOrder.push_back(A.keys[k]);
    }
    if (!eeInOrder.empty()) {
      notes.push_back("Uses the joint action keys (" + joined(jointActionKeys_, ", ") +
                      "); ignores the end-effector ones (" + joined(eeInOrder, ", ") + ").");
    }
  }
  // Needs both a gripper action from the server and fingers in the layout. When true, infer()
  // returns targets for the full layout; otherwise it passes the server's values through joined
  // together.
  armAndGripper_ = !gripperActionKeys_.empty() && !layout.fingers.empty();
  const bool someEE = std::any_of(S.keys.begin(), S.keys.end(),
                                  [](const std::string& k) { return PolicyServers::looksEE(k); });
  const bool allEEOrGripper =
      std::all_of(S.keys.begin(), S.keys.end(), [](const std::string& k) {
        return PolicyServers::looksEE(k) || contains(lower(k), "gripper");
      });
  // Refused only if each state key is a pose or a gripper. Both conditions are needed, as a state
  // of grippers alone would also satisfy the second one.
  if (someEE && allEEOrGripper) {
    throw PolicyServerError("This GR00T embodiment's state is an end-effector pose (" +
                                joined(S.keys, ", ") +
                                "): Yarvel sends joint positions and has no forward kinematics "
                                "for it yet.",
                            true);
  }
  std::vector<std::string> jointStateKeys;
  for (const auto& k : S.keys) {
    if (!contains(lower(k), "gripper")) jointStateKeys.push_back(k);
  }
  const bool stateHasGripper = jointStateKeys.size() != S.keys.size();
  // Where the gripper is handled apart, the default covers the arm only: with 7 arm joints and 2
  // fingers it is 7. Otherwise it is the robot's whole joint count.
  const int defaultSize = stateHasGripper || armAndGripper_ ? static_cast<int>(layout.arm.size())
                                                            : robot.dofs;
  // One joint key can take the default size, but with two or more the joints cannot be divided
  // without knowing each size, so a single missing one is an error.
  if (jointStateKeys.size() >= 2 &&
      std::any_of(jointStateKeys.begin(), jointStateKeys.end(),
                  [&](const std::string& k) { return !parsed.dims.count(k); })) {
    std::vector<std::string> examples;
    for (const auto& k : jointStateKeys) examples.push_back(k + ":7");
    throw PolicyServerError("This GR00T embodiment has several joint state keys (" +
                                joined(jointStateKeys, ", ") +
                                "): give their sizes in Advanced \u2192 Keys, e.g. " +
                                joined(examples, " ") + ".",
                            true);
  }
  // Kept in the server's key order, because observation() deals out the joints one part after
  // another in this order.
  stateParts_.clear();
  std::vector<std::string> stateTexts;
  for (const auto& k : S.keys) {
    StatePart part;
    auto dim = parsed.dims.find(k);
    if (contains(lower(k), "gripper")) {
      // A gripper part without a joint count is sent as one opening value. A given size other than
      // 1, such as 2, makes it a run of joint positions instead.
      if (dim != parsed.dims.end() && dim->second != 1) part.joints = dim->second;
    } else {
      part.joints = dim != parsed.dims.end() ? dim->second : defaultSize;
    }
    stateParts_.push_back({k, part});
    stateTexts.push_back(part.joints ? k + " = " + std::to_string(*part.joints) + " joint positions"
                                     : k + " = gripper 0 open \u2026 1 closed");
  }
  notes.push_back("State: " + joined(stateTexts, ", ") + ".");
  if (V && !V->keys.empty()) {
    std::vector<std::string> cams;
    for (const auto& k : V->keys) cams.push_back(k + " = the " + cameraKind(k) + " camera");
    notes.push_back("Video: " + joined(cams, ", ") + " (" + std::to_string(imageSize_.first) +
                    "\u00d7" + std::to_string(imageSize_.second) + ").");
  }
  // History is not recorded: observation() repeats the current frame, and the note tells the user
  // so.
  const int videoHorizon = V ? V->horizon : 1;
  if (videoHorizon > 1 || S.horizon > 1) {
    notes.push_back("The model wants " + std::to_string(std::max(S.horizon, videoHorizon)) +
                    " frames of history: the current frame is repeated.");
  }
  std::vector<std::string> reps;
  for (const auto& key : jointActionKeys_) {
    // The representations run parallel to all action keys, not just the joint ones, so the
    // position is looked up in the full list.
    const auto at = std::find(A.keys.begin(), A.keys.end(), key) - A.keys.begin();
    if (at < static_cast<long>(A.actionReps.size())) reps.push_back(A.actionReps[at]);
  }
  // Each joint key that has an entry must say "delta". With a mix, an empty entry or none at all,
  // positions are assumed.
  const bool deltas = !reps.empty() && std::all_of(reps.begin(), reps.end(), [](const std::string& r) {
    return r == "delta";
  });
  const DeclaredActionSpace inferred =
      deltas ? DeclaredActionSpace::jointDeltas : DeclaredActionSpace::jointPositions;
  // An explicit choice by the user overrides what the server's config suggests.
  handshake.space = server_.options.actionSpace == DeclaredActionSpace::automatic
                        ? inferred
                        : server_.options.actionSpace;
  // Recognised by the action key name together with a seven-joint arm; both are needed, since the
  // home pose used below is meant for such an arm.
  const bool droidLike =
      std::find(jointActionKeys_.begin(), jointActionKeys_.end(), "joint_position") !=
          jointActionKeys_.end() &&
      layout.arm.size() == 7;
  // A rate of 10 is raised to 15 for this setup, while another rate, such as 20, is kept.
  handshake.hz = droidLike && server_.options.hz == 10 ? 15 : server_.options.hz;
  if (droidLike && server_.options.preRoll) {
    // Starts from the DROID home pose with the gripper value at 0, expanded to the robot's full
    // layout.
    handshake.startPose = layout.targets(q, std::vector<float>(DROID::home.begin(), DROID::home.end()), 0.0f);
  }
  // Names are sent only with full targets, where a row covers the layout's joints.
  if (armAndGripper_) handshake.jointNames = layout.names;
  handshake.notes = notes;
  handshake.fullTargets = armAndGripper_;
  if (V) handshake.cameras = V->keys;
  handshake.cameraSize = {imageSize_.first, imageSize_.second};
  // The note belongs to one session; infer() sets it again if it has to switch to flat keys.
  liveNote_.reset();
  return handshake;
}

// Packs images, joints and the instruction as a batch of one. Video has the shape 1, steps,
// height, width, 3 and state the shape 1, steps, values; a modality the server did not list counts
// as one step.
MsgPack GrootZMQBackend::observation(const ServerObservation& obs) const {
  const auto horizonOf = [&](const char* name) {
    auto it = modality_.find(name);
    return it == modality_.end() ? 1 : it->second.horizon;
  };
  const int videoHorizon = horizonOf("video");
  const int stateHorizon = horizonOf("state");
  const auto [w, h] = imageSize_;
  const RGBImage robotImage = obs.image(w, h);
  std::vector<std::pair<std::string, MsgPack>> video;
  if (auto it = modality_.find("video"); it != modality_.end()) {
    for (const auto& key : it->second.keys) {
      // A key without a camera image of that name gets the general robot image, so each video key
      // the server listed is filled.
      const RGBImage frame = obs.named.count(key) ? obs.image(key, w, h) : robotImage;
      Bytes repeated;
      repeated.reserve(frame.rgb.size() * videoHorizon);
      for (int i = 0; i < videoHorizon; ++i) {
        repeated.insert(repeated.end(), frame.rgb.begin(), frame.rgb.end());
      }
      video.push_back({key, NDArray::uint8(std::move(repeated), {1, videoHorizon, h, w, 3})
                                .msgpackNumpy()});
    }
  }
  const std::vector<float>& q = obs.proprio.q;
  const bool anyGripper = std::any_of(stateParts_.begin(), stateParts_.end(),
                                      [](const auto& p) { return !p.second.joints; });
  // When the gripper is handled apart, only the arm joints are dealt out, so that finger joints do
  // not slip into a joint part.
  std::vector<float> source =
      armAndGripper_ || anyGripper ? layout_.armQ(q, static_cast<int>(layout_.arm.size())) : q;
  // Runs on across the parts: with 7 joints and parts of 3 and 4, the first takes 0 to 2 and the
  // second 3 to 6. Once the source is used up, the rest is filled with zeros so that the size
  // still matches.
  std::size_t consumed = 0;
  std::vector<std::pair<std::string, MsgPack>> state;
  for (const auto& [key, part] : stateParts_) {
    std::vector<float> values;
    if (!part.joints) {
      values = {layout_.gripper(q)};
    } else {
      for (int i = 0; i < *part.joints; ++i) {
        values.push_back(consumed < source.size() ? source[consumed++] : 0.0f);
      }
    }
    std::vector<float> repeated;
    for (int i = 0; i < stateHorizon; ++i) repeated.insert(repeated.end(), values.begin(), values.end());
    state.push_back({key, NDArray::float32(repeated, std::vector<std::int64_t>{
                                                         1, stateHorizon,
                                                         static_cast<std::int64_t>(values.size())})
                              .msgpackNumpy()});
  }
  // Used only if the server lists no language modality.
  std::vector<std::string> languageKeys = {"task"};
  if (auto it = modality_.find("language"); it != modality_.end()) languageKeys = it->second.keys;
  const MsgPack instruction = MsgPack::string(obs.instruction);
  // The nested form wraps the instruction twice, for batch and step; the flat form wraps it once.
  if (!flat_) {
    std::vector<std::pair<std::string, MsgPack>> language;
    for (const auto& key : languageKeys) {
      language.push_back({key, MsgPack::array({MsgPack::array({instruction})})});
    }
    return MsgPack::dict({{"video", MsgPack::dict(video)},
                          {"state", MsgPack::dict(state)},
                          {"language", MsgPack::dict(language)}});
  }
  // Video and state keys gain their group as a prefix, while language keys are sent unchanged.
  std::vector<std::pair<std::string, MsgPack>> flat;
  for (auto& [key, value] : video) flat.push_back({"video." + key, value});
  for (auto& [key, value] : state) flat.push_back({"state." + key, value});
  for (const auto& key : languageKeys) flat.push_back({key, MsgPack::array({instruction})});
  return MsgPack::dict(flat);
}

// Sends one observation and returns one row per future step. The joint values of a step come first
// in the order of the action keys, followed by the gripper.
InferResult GrootZMQBackend::infer(const ServerObservation& obs) {
  MsgPack reply;
  try {
    reply = call("get_action",
                 MsgPack::dict({{"observation", observation(obs)}, {"options", MsgPack::null()}}),
                 obs.replyLimit());
  } catch (const PolicyServerError& error) {
    const std::string& m = error.message();
    // Switches to flat keys only if the server complains about missing video or state keys in that
    // form. With flat_ already set the error is passed on, so there is at most one retry.
    if (flat_ || !contains(m, "must be in observation") ||
        (!contains(m, "'video.") && !contains(m, "'state."))) {
      throw;
    }
    // Must be set before the second call, as observation() reads it. It stays set, so later
    // requests use the flat form at once.
    flat_ = true;
    liveNote_ = "Server uses GR00T's sim policy wrapper (flat video.* / state.* keys).";
    reply = call("get_action",
                 MsgPack::dict({{"observation", observation(obs)}, {"options", MsgPack::null()}}),
                 obs.replyLimit());
  }
  const MsgPack* actions = &reply;
  // The reply may be a list with the actions as its first element, or the actions themselves.
  if (const auto* array = reply.asArray(); array && !array->empty()) actions = &array->front();
  std::vector<Rows> perKey;
  // Joint keys go first, so index jointCount is the first gripper key in the loop below.
  std::vector<std::string> keys = jointActionKeys_;
  keys.insert(keys.end(), gripperActionKeys_.begin(), gripperActionKeys_.end());
  for (const auto& key : keys) {
    // The key is tried as listed and then with the "action." prefix, so both reply forms are read.
    const MsgPack* value = actions->find(key) ? actions->find(key) : actions->find("action." + key);
    auto array = value ? NDArray::fromMsgPack(*value) : std::nullopt;
    if (!array) {
      throw PolicyServerError("GR00T reply has no " + key + " (keys: " +
                                  joined(actions->keys(), ", ") + ")",
                              true);
    }
    perKey.push_back(array->rows());
  }
  InferResult result;
  // Also protects the front() call below.
  if (perKey.empty()) return result;
  std::size_t length = perKey.front().size();
  // The shortest key sets the number of rows: 16 joint steps with 8 gripper steps give 8, so that
  // no row lacks a value.
  for (const auto& rows : perKey) length = std::min(length, rows.size());
  const std::size_t jointCount = jointActionKeys_.size();
  for (std::size_t t = 0; t < length; ++t) {
    std::vector<float> jointValues;
    for (std::size_t k = 0; k < jointCount; ++k) {
      jointValues.insert(jointValues.end(), perKey[k][t].begin(), perKey[k][t].end());
    }
    if (!armAndGripper_) {
      // Without a separate gripper mapping, the gripper values are appended after the joints of
      // the same step.
      for (std::size_t k = jointCount; k < perKey.size(); ++k) {
        jointValues.insert(jointValues.end(), perKey[k][t].begin(), perKey[k][t].end());
      }
      result.rows.push_back(std::move(jointValues));
      continue;
    }
    std::optional<float> gripper;
    // Only the first value of the first gripper key is used. If there is none, the optional stays
    // empty and the layout is asked for targets without a gripper value.
    if (perKey.size() > jointCount && !perKey[jointCount][t].empty()) {
      gripper = perKey[jointCount][t].front();
    }
    // The current joint positions go in beside the predicted ones, and the layout combines them
    // into a full row.
    result.rows.push_back(layout_.targets(obs.proprio.q, jointValues, gripper));
  }
  return result;
}

// May be called repeatedly, as the destructor does after an earlier close. The key mapping is
// kept, and a later call() connects again.
void GrootZMQBackend::close() {
  if (socket_) socket_->cancelConnection();
  socket_.reset();
}

}  // namespace yarvel::app::remote_policy
