// The three HTTP backends: GR00T N1.5, plain HTTP JSON and KServe v2.
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/remote_policy/backends.h"

namespace yarvel::app::remote_policy {
namespace {

// Compact form keeps request bodies free of whitespace, which adds up for the observations that
// carry image pixels as JSON.
QByteArray compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Bytes are viewed as chars without conversion, and since base64 output is plain ASCII, fromLatin1
// can't alter it.
QString base64(const Bytes& bytes) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
          .toBase64());
}

// Packs doubles as the "<f8" data that observation() declares for state arrays, eight bytes per
// value.
Bytes float64Bytes(const std::vector<double>& values) {
  Bytes out(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t bits;
    // memcpy reads the bit pattern without breaking aliasing rules, as a pointer cast would.
    std::memcpy(&bits, &values[i], 8);
    // Shifting out the low byte first gives little-endian output on any host. For example 1.0 has
    // the bits 0x3FF0000000000000 and becomes 00 00 00 00 00 00 F0 3F.
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A JSON list of numbers as floats; absent when an element is not a number.
std::optional<std::vector<float>> numbers(const QJsonArray& array) {
  std::vector<float> out;
  for (const QJsonValue& v : array) {
    // One bad element rejects the whole list, so callers don't see a row with values shifted into
    // the wrong joint. An empty list gives an empty vector, not an absent one.
    if (!v.isDouble()) return std::nullopt;
    out.push_back(static_cast<float>(v.toDouble()));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- GR00T over HTTP

GrootHTTPBackend::GrootHTTPBackend(DirectServer server, std::string key)
    : server_(std::move(server)), key_(std::move(key)) {
  // The base address must end up without an endpoint name, since open() appends "health" and
  // infer() appends "act" to it.
  base_ = PolicyServers::url(server_.url, "http");
  QString path = base_.path();
  const QString last = path.section('/', -1);
  // Lets the user paste either endpoint's full address. A path of /robot/act has the last section
  // "act", so three characters are cut and /robot/ remains; a path ending in anything else is kept
  // as it is.
  if (last == "act" || last == "health") {
    path.chop(last.size());
    base_.setPath(path);
  }
}

// Checks that the server answers, then turns the configured keys into videoKeys_ and stateDims_.
// It must run before infer(), because observation() builds its arrays from those two lists.
ServerHandshake GrootHTTPBackend::open(const RemotePolicyMessage::Robot& robot,
                                       const RobotLayout&, const std::vector<float>&,
                                       const std::string&) {
  HttpReply reply;
  try {
    reply = http_.get(appendPath(base_, "health"), 10, authorizationHeaders(key_, "Bearer"));
  } catch (const std::exception& error) {
    throw plainError(error, label());
  }
  if (reply.status != 200) throw httpError(reply.status, reply.body, label());
  // Both lists are rebuilt from the options on each open, so opening again doesn't send keys
  // twice.
  videoKeys_.clear();
  stateDims_.clear();
  for (const std::string& piece : splitKeys(server_.options.keys)) {
    if (piece.starts_with("video.")) {
      videoKeys_.push_back(piece);
    } else if (piece.starts_with("state.")) {
      const std::vector<std::string> parts = splitOn(piece, ":");
      // A state key without a usable size covers as many values as the robot has joints.
      int size = robot.dofs;
      if (parts.size() > 1) {
        int v = 0;
        auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), v);
        // The number must be the entire text after the colon. "state.arm:6" gives size 6, while
        // "state.arm:6x" stops early at the x and falls back to the robot's joint count.
        if (error == std::errc() && end == parts[1].data() + parts[1].size()) size = v;
      }
      stateDims_.push_back({parts[0], size});
    }
  }
  // The list must not stay empty: the note below reads videoKeys_.front(), and that first key is
  // the one that carries the camera picture.
  if (videoKeys_.empty()) videoKeys_ = {"video.front"};
  ServerHandshake handshake;
  // The default applies when no state key was given, even if video keys were, so the request has
  // at least one state array.
  if (stateDims_.empty()) {
    stateDims_ = {{"state.joints", robot.dofs}};
    handshake.notes.push_back(
        "No keys given (Advanced): sends video.front + state.joints like the yarvel-policy groot "
        "adapter. Set your data config's keys if the server rejects them.");
  }
  std::vector<std::string> dims;
  for (const auto& [key, size] : stateDims_) {
    dims.push_back(key + " = " + std::to_string(size) + " joint values");
  }
  handshake.notes.push_back("State: " + joined(dims, ", ") + "; the robot camera as " +
                            videoKeys_.front() + ".");
  handshake.name = "GR00T N1.5";
  const DeclaredActionSpace declared = server_.options.actionSpace;
  // Just these three declared spaces are passed on; every other setting, including automatic, is
  // treated as joint positions.
  handshake.space = declared == DeclaredActionSpace::jointDeltas ||
                            declared == DeclaredActionSpace::jointVelocities ||
                            declared == DeclaredActionSpace::eeDelta
                        ? declared
                        : DeclaredActionSpace::jointPositions;
  handshake.hz = server_.options.hz;
  return handshake;
}

// Builds the observation in the layout that numpy arrays take in JSON: base64 data with a dtype
// and a shape. Each array has a leading dimension of 1, a single time step.
QJsonObject GrootHTTPBackend::observation(const ServerObservation& obs) const {
  const RGBImage image = obs.image(224, 224);
  QJsonObject body;
  for (std::size_t i = 0; i < videoKeys_.size(); ++i) {
    // There is one robot camera, so the first video key gets its picture and further keys get a
    // black frame. The frame has the same size, so the shape written below holds for both.
    const Bytes& bytes = i == 0 ? image.rgb : RGBImage::black(image.w, image.h).rgb;
    body.insert(QString::fromStdString(videoKeys_[i]),
                QJsonObject{{"__numpy__", base64(bytes)},
                            {"dtype", "|u1"},
                            {"shape", QJsonArray{1, image.h, image.w, 3}}});
  }
  const std::vector<float>& q = obs.proprio.q;
  // The read position runs on across keys, so the keys split the joint vector in their listed
  // order. With seven joints, "state.arm:6" takes q[0] to q[5] and "state.gripper:1" takes q[6].
  std::size_t at = 0;
  for (const auto& [key, size] : stateDims_) {
    std::vector<double> values;
    // Once the joints run out, the rest is filled with zeros, so the value count matches the
    // declared shape. A key without a size uses up the whole joint vector, and a key after it then
    // gets zeros.
    for (int i = 0; i < size; ++i) values.push_back(at < q.size() ? q[at++] : 0.0);
    body.insert(QString::fromStdString(key),
                QJsonObject{{"__numpy__", base64(float64Bytes(values))},
                            {"dtype", "<f8"},
                            {"shape", QJsonArray{1, size}}});
  }
  body.insert("annotation.human.action.task_description",
              QJsonArray{QString::fromStdString(obs.instruction)});
  return body;
}

// Posts one observation and joins the action arrays of the reply into rows, one row per time step.
// Transport errors, bad statuses and unreadable JSON throw, while action keys with no usable value
// give an empty result.
InferResult GrootHTTPBackend::infer(const ServerObservation& obs) {
  HttpReply reply;
  try {
    reply = http_.post(appendPath(base_, "act"), compact({{"observation", observation(obs)}}),
                       obs.replyLimit(), authorizationHeaders(key_, "Bearer"));
  } catch (const std::exception& error) {
    throw plainError(error, label());
  }
  // Status 500 is handled before the general check so that the start of the server's own message,
  // at most 300 bytes, reaches the user together with a hint about the keys.
  if (reply.status == 500) {
    throw PolicyServerError("GR00T server error: " +
                                lossyUtf8(reply.body.constData(),
                                          std::min<qsizetype>(reply.body.size(), 300)) +
                                " \u2014 check the keys in Advanced.",
                            true);
  }
  if (reply.status != 200) throw httpError(reply.status, reply.body, label());
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    throw PolicyServerError("GR00T reply isn't JSON: " + parseError.errorString().toStdString(),
                            true);
  }
  if (!document.isObject()) throw PolicyServerError("GR00T reply isn't a JSON object", true);
  const QJsonObject object = document.object();
  QStringList allKeys = object.keys();  // QJsonObject keys are sorted
  // Filtering keeps the sorted order, and that order decides the columns of the final rows:
  // action.arm comes before action.gripper whatever order the server wrote them in.
  QStringList actionKeys;
  for (const QString& k : allKeys) {
    if (k.startsWith("action.")) actionKeys << k;
  }
  if (actionKeys.isEmpty()) {
    throw PolicyServerError("GR00T reply has no action.* keys (" +
                                allKeys.join(", ").toStdString() + ")",
                            true);
  }
  // Holds one table per usable action key, with time steps as rows. The tables are joined side by
  // side at the end.
  std::vector<Rows> steps;
  for (const QString& key : actionKeys) {
    const QJsonValue value = object.value(key);
    if (value.isObject()) {
      if (auto array = NDArray::fromJsonNumpy(value.toObject())) {
        // A one-dimensional array is read as one value per time step, not as one step with many
        // values. A gripper array of 16 numbers becomes 16 rows of one value.
        if (array->shape.size() == 1) {
          Rows rows;
          for (float v : array->floats()) rows.push_back({v});
          steps.push_back(rows);
        } else {
          steps.push_back(array->rows());
        }
        continue;
      }
    }
    // Values that are neither a readable numpy object nor a plain JSON list are skipped, and the
    // remaining keys still count.
    if (!value.isArray()) continue;
    const QJsonArray list = value.toArray();
    Rows rows;
    // all_of is true for an empty list, so the explicit check keeps an empty list out of this
    // branch.
    bool lists = !list.isEmpty() && std::all_of(list.begin(), list.end(), [](const QJsonValue& v) {
      return v.isArray();
    });
    // An empty list does pass here. It adds a table with no rows, which brings the common length
    // down to 0 and leaves the result empty.
    bool flatNumbers = std::all_of(list.begin(), list.end(), [](const QJsonValue& v) {
      return v.isDouble();
    });
    if (lists) {
      bool ok = true;
      for (const QJsonValue& v : list) {
        auto row = numbers(v.toArray());
        if (!row) {
          ok = false;
          break;
        }
        rows.push_back(*row);
      }
      // A non-number in one row discards the table for the whole key, not just that row.
      if (!ok) continue;
    } else if (flatNumbers) {
      for (const QJsonValue& v : list) rows.push_back({static_cast<float>(v.toDouble())});
    } else {
      continue;
    }
    steps.push_back(rows);
  }
  InferResult result;
  if (steps.empty()) return result;
  // Tables may differ in length, so the shortest one sets the number of steps; otherwise s[t]
  // would read past the end of a shorter table.
  std::size_t length = steps.front().size();
  for (const auto& s : steps) length = std::min(length, s.size());
  for (std::size_t t = 0; t < length; ++t) {
    std::vector<float> row;
    // Appends each key's values for step t in sorted key order. An arm table of 16 rows by 6 and a
    // gripper table of 16 by 1 give 16 rows of 7 values.
    for (const auto& s : steps) row.insert(row.end(), s[t].begin(), s[t].end());
    result.rows.push_back(std::move(row));
  }
  return result;
}

// ---------------------------------------------------------------- HTTP JSON

HTTPJSONBackend::HTTPJSONBackend(DirectServer server, std::string key)
    : server_(std::move(server)),
      key_(std::move(key)),
      url_(PolicyServers::url(server_.url, "http")),
      hz_(server_.options.hz) {}

// Maps the names a server may use to the declared spaces. Unknown names give no value, which
// open() treats as joint positions; all four end-effector names lead to eeDelta, the case infer()
// refuses.
std::optional<DeclaredActionSpace> HTTPJSONBackend::space(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "joint_targets" || *text == "joint_positions") {
    return DeclaredActionSpace::jointPositions;
  }
  if (*text == "joint_deltas") return DeclaredActionSpace::jointDeltas;
  if (*text == "joint_velocities") return DeclaredActionSpace::jointVelocities;
  if (*text == "ee_delta" || *text == "ee_pose" || *text == "eef" || *text == "cartesian") {
    return DeclaredActionSpace::eeDelta;
  }
  return std::nullopt;
}

// Posts a hello message to the same address that later takes observations, and reads what the
// policy says about itself. Every part of the answer is optional and has a fallback.
ServerHandshake HTTPJSONBackend::open(const RemotePolicyMessage::Robot& robot,
                                      const RobotLayout&, const std::vector<float>&,
                                      const std::string& instruction) {
  // Kept because observation() adds the robot description to every later request, so the server
  // needn't remember the hello.
  robot_ = robot;
  RemotePolicyMessage::Hello hello;
  hello.robot = robot;
  hello.cameras = {{"front", 224, 224, std::nullopt}};
  hello.instruction = instruction;
  Headers headers = authorizationHeaders(key_, "Bearer");
  HttpReply reply;
  try {
    reply = http_.post(url_, QByteArray::fromStdString(RemotePolicyMessage::encode(hello.toJson())),
                       20, headers);
  } catch (const std::exception& error) {
    throw plainError(error, label());
  }
  // These statuses mean a wrong key or address and end the attempt. Any other status, such as 400
  // or 405 from a server that doesn't know the hello, goes on with the defaults.
  if (reply.status == 401 || reply.status == 403 || reply.status == 404) {
    throw httpError(reply.status, reply.body, label());
  }
  std::optional<std::string> name;
  std::optional<DeclaredActionSpace> readSpace;
  std::optional<std::vector<std::string>> jointNames;
  if (reply.status == 200) {
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (document.isObject()) {
      const QJsonObject answer = document.object();
      std::optional<QJsonObject> policy;
      // The description may sit under "policy" or be the answer itself. An answer that has a
      // "type" but no "policy" object is some other message, so its fields aren't read as a
      // description.
      if (answer.value("policy").isObject()) {
        policy = answer.value("policy").toObject();
      } else if (!answer.contains("type")) {
        policy = answer;
      }
      if (policy) {
        if (auto v = policy->value("action_space"); v.isString()) {
          readSpace = space(v.toString().toStdString());
        }
        if (auto v = policy->value("joint_names"); v.isArray()) {
          std::vector<std::string> names;
          // Joint names are taken as a complete list or not at all, since a gap would break the
          // match between names and positions.
          bool strings = true;
          for (const QJsonValue& n : v.toArray()) {
            if (!n.isString()) strings = false;
            names.push_back(n.toString().toStdString());
          }
          if (strings) jointNames = names;
        }
        if (auto v = policy->value("name"); v.isString()) name = v.toString().toStdString();
        // A rate from the server replaces the configured one, but only if it is above zero;
        // otherwise the value set in the constructor stays.
        if (auto v = policy->value("hz"); v.isDouble() && v.toDouble() > 0) hz_ = v.toDouble();
        if (auto v = policy->value("image"); v.isObject() && v.toObject().value("w").isDouble()) {
          const int w = static_cast<int>(v.toObject().value("w").toDouble());
          if (w > 0) imageSize_ = w;
        }
      }
    }
  }
  ServerHandshake handshake;
  handshake.name = name.value_or("HTTP policy");
  // The user's choice wins over the server's statement. With the automatic setting the server's
  // answer decides, and a missing or unknown one means joint positions.
  if (server_.options.actionSpace != DeclaredActionSpace::automatic) {
    handshake.space = server_.options.actionSpace;
  } else if (readSpace == DeclaredActionSpace::jointDeltas ||
             readSpace == DeclaredActionSpace::jointVelocities ||
             readSpace == DeclaredActionSpace::eeDelta) {
    handshake.space = *readSpace;
  } else {
    handshake.space = DeclaredActionSpace::jointPositions;
  }
  handshake.jointNames = jointNames;
  handshake.hz = hz_;
  return handshake;
}

QJsonObject HTTPJSONBackend::observation(const ServerObservation& obs) const {
  RemotePolicyMessage::Obs message;
  message.t = obs.seq;
  message.time = obs.time;
  message.proprio = obs.proprio;
  // Without a JPEG the message simply has no "front" image; the rest is still sent.
  if (obs.jpeg) message.images["front"] = obs.jpeg->toBase64().toStdString();
  message.instruction = obs.instruction;
  QJsonObject body = message.toJson();
  // robot_ is set by open(), so the description is left out if no open came before.
  if (robot_) body.insert("robot", robot_->toJson());
  return body;
}

// Accepts an object with "actions" or a bare JSON list, and a list of rows or a single flat row.
// Errors reported inside a status 200 reply are turned into exceptions as well.
InferResult HTTPJSONBackend::infer(const ServerObservation& obs) {
  const QByteArray body = compact(observation(obs));
  HttpReply reply;
  try {
    reply = http_.post(url_, body, obs.replyLimit(), authorizationHeaders(key_, "Bearer"));
  } catch (const std::exception& error) {
    throw plainError(error, label());
  }
  if (reply.status != 200) throw httpError(reply.status, reply.body, label());
  const std::optional<QJsonValue> value = reply.json();
  // A reply that isn't an object leaves this empty, so the lookups below need the isObject check
  // to tell it from a real empty object.
  const QJsonObject object = value && value->isObject() ? value->toObject() : QJsonObject();
  const bool isObject = value && value->isObject();
  if (isObject && object.value("type") == QJsonValue("error")) {
    const QJsonValue message = object.value("message");
    throw PolicyServerError(
        "server error: " + (message.isString() ? message.toString().toStdString() : ""), true);
  }
  // The space can also be declared per reply, after open() has settled on one. It is checked only
  // under the automatic setting, so an explicit user choice isn't overruled.
  if (isObject && object.value("action_space").isString() &&
      server_.options.actionSpace == DeclaredActionSpace::automatic) {
    const std::string declared = object.value("action_space").toString().toStdString();
    if (space(declared) == DeclaredActionSpace::eeDelta) {
      throw PolicyServerError("The server sends end-effector actions (" + declared +
                                  "): Yarvel drives joints and has no IK for this robot.",
                              true);
    }
  }
  // Without an "actions" field the whole reply becomes the payload, which is how a bare list gets
  // through. An object without that field then fails the array check below.
  QJsonValue payload = isObject && object.contains("actions") ? object.value("actions")
                                                              : value.value_or(QJsonValue());
  if (!payload.isArray()) {
    throw PolicyServerError(
        "reply has no \"actions\" (expected {\"actions\": [[...], ...]})", true);
  }
  const QJsonArray list = payload.toArray();
  InferResult result;
  // Elements that are neither numbers nor lists made up of numbers are passed over, so there may
  // be fewer rows than elements.
  for (const QJsonValue& element : list) {
    if (element.isDouble()) {
      result.rows.push_back({static_cast<float>(element.toDouble())});
    } else if (element.isArray()) {
      if (auto row = numbers(element.toArray())) result.rows.push_back(*row);
    }
  }
  // A flat list is one action for all joints, but the loop above made each number its own row.
  // [0.1, 0.2] is first {0.1}, {0.2} and is joined here into the single row {0.1, 0.2}.
  if (!list.isEmpty() && list.first().isDouble()) {
    std::vector<float> all;
    for (const auto& row : result.rows) all.insert(all.end(), row.begin(), row.end());
    result.rows = {all};
  }
  if (isObject && object.value("infer_ms").isDouble()) {
    result.serverMs = object.value("infer_ms").toDouble();
  }
  return result;
}

// ---------------------------------------------------------------- KServe v2

KServeBackend::KServeBackend(DirectServer server, std::string key)
    : server_(std::move(server)), key_(std::move(key)) {
  // Splits the address into server root, model and version, so a full model address works as well
  // as a bare server. The path /serve/v2/models/arm/versions/3 gives root /serve, model "arm" and
  // version "3".
  const QUrl url = PolicyServers::url(server_.url, "http");
  const QStringList segments = url.path().split('/', Qt::SkipEmptyParts);
  const auto models = segments.indexOf("models");
  bool modelFound = false;
  // Stopping one segment early means "models" counts only when a name follows it.
  for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "models") {
      model_ = segments[i + 1].toStdString();
      modelFound = true;
      break;
    }
  }
  if (modelFound) {
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
      if (segments[i] == "versions") {
        version_ = segments[i + 1].toStdString();
        break;
      }
    }
  }
  // A model set in the options wins over the one in the address.
  if (!server_.options.model.empty()) model_ = server_.options.model;
  QStringList root;
  // The root is whatever precedes "v2", because modelPath() adds "v2/models" again. Without "v2",
  // the whole path is the root unless it contains "models", in which case the root is empty.
  if (const auto v2 = segments.indexOf("v2"); v2 >= 0) {
    root = segments.mid(0, v2);
  } else if (models < 0) {
    root = segments;
  }
  base_ = url;
  base_.setPath(root.isEmpty() ? QString() : "/" + root.join('/'));
  base_.setQuery(QString());
  if (!base_.isValid()) base_ = url;
}

std::string KServeBackend::modelPath() const {
  return "v2/models/" + model_ + (version_ ? "/versions/" + *version_ : "");
}

// Decides from type and shape alone what a tensor should be fed with. open() uses it to reject
// unknown inputs and request() to fill them, so both must keep using the same rule.
KServeBackend::Role KServeBackend::role(const Tensor& tensor, int) {
  if (tensor.datatype == "BYTES") return Role::instruction;
  std::vector<std::int64_t> dims = tensor.shape;
  // A fourth dimension in front is taken as the batch and dropped, so [1, 224, 224, 3] is judged
  // as [224, 224, 3].
  if (dims.size() == 4) dims.erase(dims.begin());
  if (dims.size() == 3) {
    // Channels-last is tested first, so a shape with 3 at both ends counts as HWC. The element
    // type isn't checked for images; request() adapts the pixel values to it.
    if (dims.back() == 3) return Role::imageHWC;
    if (dims.front() == 3) return Role::imageCHW;
    return Role::unsupported;
  }
  if (dims.size() > 3) return Role::unsupported;
  const std::string& t = tensor.datatype;
  return t == "FP32" || t == "FP64" || t == "FP16" ? Role::state : Role::unsupported;
}

HttpReply KServeBackend::get(const std::string& path) {
  HttpReply reply;
  try {
    reply = http_.get(appendPath(base_, path), 10, authorizationHeaders(key_, "Bearer"));
  } catch (const std::exception& error) {
    throw plainError(error, label());
  }
  // Other bad statuses are returned, not thrown, so that open() can tell a missing model from
  // missing metadata.
  if (reply.status == 401 || reply.status == 403) {
    throw httpError(reply.status, reply.body, label());
  }
  return reply;
}

namespace {

// Reads one tensor list from the metadata. Entries without a text name and datatype are dropped,
// and a missing or malformed list gives an empty result.
std::vector<KServeBackend::Tensor> tensors(const QJsonObject& metadata, const char* key) {
  std::vector<KServeBackend::Tensor> out;
  for (const QJsonValue& v : metadata.value(key).toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    if (!o.value("name").isString() || !o.value("datatype").isString()) continue;
    // Upper case matters because role(), isFloat() and request() compare with names such as "FP32"
    // exactly.
    KServeBackend::Tensor tensor{o.value("name").toString().toStdString(),
                                 o.value("datatype").toString().toUpper().toStdString(),
                                 {}};
    const QJsonArray shape = o.value("shape").toArray();
    // A shape with any non-number is left empty as a whole, which later code treats as a shape of
    // unknown size.
    if (std::all_of(shape.begin(), shape.end(), [](const QJsonValue& d) { return d.isDouble(); })) {
      for (const QJsonValue& d : shape) tensor.shape.push_back(static_cast<std::int64_t>(d.toDouble()));
    }
    out.push_back(tensor);
  }
  return out;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::vector<std::string> parts;
  for (auto d : shape) parts.push_back(std::to_string(d));
  return "[" + joined(parts, ", ") + "]";
}

// This is for choosing outputs and includes BF16, which role() doesn't accept for a state input.
bool isFloat(const std::string& t) { return t == "FP32" || t == "FP64" || t == "FP16" || t == "BF16"; }

}  // namespace

// Finds the model, reads its metadata, picks the output that holds the actions and checks that
// every input can be filled. infer() relies on the inputs_ and actionOutput_ set here.
ServerHandshake KServeBackend::open(const RemotePolicyMessage::Robot& robot, const RobotLayout&,
                                    const std::vector<float>&, const std::string&) {
  // Asks the server for its models only if neither the address nor the options named one. The name
  // found is stored in model_, so a later open goes straight to the metadata.
  if (model_.empty()) {
    HttpReply index;
    try {
      index = http_.post(appendPath(base_, "v2/repository/index"), compact({{"ready", true}}), 10,
                         authorizationHeaders(key_, "Bearer"));
    } catch (const std::exception& error) {
      throw plainError(error, label());
    }
    const auto body = index.json();
    if (index.status == 200 && body && body->isArray()) {
      for (const QJsonValue& entry : body->toArray()) {
        if (!entry.isObject()) continue;
        const QJsonObject o = entry.toObject();
        const QJsonValue state = o.value("state");
        // An entry without a text state is accepted; one with a state other than READY is skipped.
        // The first entry that passes and has a name is used.
        if (state.isString() && state.toString() != "READY") continue;
        if (!o.value("name").isString()) continue;
        model_ = o.value("name").toString().toStdString();
        break;
      }
    }
    if (model_.empty()) {
      throw PolicyServerError("Name the model: " + base_.toString().toStdString() +
                                  "/v2/models/<model> (or Advanced \u2192 Model).",
                              true);
    }
  }
  const HttpReply metadata = get(modelPath());
  if (metadata.status == 404) {
    throw PolicyServerError(label() + " has no model \"" + model_ + "\".", true);
  }
  const auto body = metadata.json();
  if (metadata.status != 200 || !body || !body->isObject()) {
    throw PolicyServerError(label() + " gave no metadata for " + model_ + " (HTTP " +
                                std::to_string(metadata.status) + ").",
                            true);
  }
  inputs_ = tensors(body->toObject(), "inputs");
  outputs_ = tensors(body->toObject(), "outputs");
  std::vector<Tensor> floats;
  for (const Tensor& t : outputs_) {
    if (isFloat(t.datatype)) floats.push_back(t);
  }
  if (floats.empty()) {
    std::vector<std::string> names;
    for (const Tensor& t : outputs_) names.push_back(t.name);
    throw PolicyServerError(model_ + " has no float output to use as actions (outputs: " +
                                joined(names, ", ") + ").",
                            true);
  }
  // The first float output is the fallback. An exact "action" or "actions" replaces it, and
  // failing that the first name containing "action" does: outputs "value" and "action_chunk" give
  // "action_chunk".
  actionOutput_ = floats.front();
  bool exact = false;
  for (const Tensor& t : floats) {
    if (lower(t.name) == "actions" || lower(t.name) == "action") {
      actionOutput_ = t;
      exact = true;
      break;
    }
  }
  if (!exact) {
    for (const Tensor& t : floats) {
      if (lower(t.name).find("action") != std::string::npos) {
        actionOutput_ = t;
        break;
      }
    }
  }
  std::vector<std::string> entries;
  std::vector<std::string> unsupported;
  for (const Tensor& t : inputs_) {
    const Role r = role(t, robot.dofs);
    const char* roleText = r == Role::state                                ? "joint positions"
                           : r == Role::imageHWC || r == Role::imageCHW ? "robot camera"
                           : r == Role::instruction                     ? "instruction"
                                                                         : "?";
    entries.push_back(t.name + " " + t.datatype + shapeText(t.shape) + " \u2190 " + roleText);
    if (r == Role::unsupported) {
      unsupported.push_back(t.name + " (" + t.datatype + " " + shapeText(t.shape) + ")");
    }
  }
  ServerHandshake handshake;
  handshake.notes.push_back("Inputs: " + joined(entries, "; ") + ". Actions from " +
                            actionOutput_->name + ".");
  // Thrown after the loop so that the message lists every unknown input at once.
  if (!unsupported.empty()) {
    throw PolicyServerError("Don't know what to send as " + joined(unsupported, ", ") + ".", true);
  }
  // Tells the user how the first state input's length differs from the joint count. The conditions
  // must match role() and the filling in request(), or the note would describe something that
  // isn't sent.
  for (const Tensor& t : inputs_) {
    std::vector<std::int64_t> dims = t.shape;
    if (dims.size() == 4) dims.erase(dims.begin());
    if (t.datatype == "BYTES" || dims.size() > 2 ||
        !(t.datatype == "FP32" || t.datatype == "FP64" || t.datatype == "FP16")) {
      continue;
    }
    if (!dims.empty()) {
      const std::int64_t n = dims.back();
      // A size below 1 stands for an open dimension and needs no note, as request() then sends
      // exactly the robot's joints. With 7 joints, a size of 8 is announced as zero-padded and a
      // size of 6 as the first 6.
      if (n >= 1 && n != robot.dofs) {
        handshake.notes.push_back(
            t.name + " takes " + std::to_string(n) + " values, the robot has " +
            std::to_string(robot.dofs) + " joints: " +
            (robot.dofs < n ? std::string("zero-padded.")
                            : "the first " + std::to_string(n) + " are sent."));
      }
    }
    break;
  }
  handshake.name = model_ + " (KServe)";
  if (server_.options.actionSpace != DeclaredActionSpace::automatic) {
    handshake.space = server_.options.actionSpace;
  } else {
    handshake.space = PolicyServers::looksEE(actionOutput_->name) ? DeclaredActionSpace::eeDelta
                                                                  : DeclaredActionSpace::jointPositions;
  }
  handshake.hz = server_.options.hz;
  return handshake;
}

// Fills the inputs in metadata order using the roles that open() has already checked. Tensors are
// written as flat data lists next to their shape.
QJsonObject KServeBackend::request(const ServerObservation& obs) const {
  const std::vector<float>& q = obs.proprio.q;
  QJsonArray entries;
  for (const Tensor& t : inputs_) {
    const QString name = QString::fromStdString(t.name);
    const QString datatype = QString::fromStdString(t.datatype);
    if (t.datatype == "BYTES") {
      entries.append(QJsonObject{
          {"name", name},
          {"datatype", "BYTES"},
          {"shape", t.shape.size() == 2 ? QJsonArray{1, 1} : QJsonArray{1}},
          {"data", QJsonArray{QString::fromStdString(obs.instruction)}}});
      continue;
    }
    const Role r = role(t, static_cast<int>(q.size()));
    if (r == Role::imageHWC || r == Role::imageCHW) {
      std::vector<std::int64_t> s = t.shape;
      const bool four = s.size() == 4;
      if (four) s.erase(s.begin());
      const bool last = r == Role::imageHWC;
      // With the batch dimension gone, s is [height, width, 3] or [3, height, width]. Open
      // dimensions, given as -1 or 0, become 224 in the two lines below, since a picture needs a
      // real size.
      int height = static_cast<int>(last ? s[0] : s[1]);
      int width = static_cast<int>(last ? s[1] : s[2]);
      if (height <= 0) height = 224;
      if (width <= 0) width = 224;
      const RGBImage image = obs.image(width, height);
      const Bytes bytes = last ? image.rgb : image.chw();
      QJsonArray data;
      // UINT8 inputs get the raw 0 to 255 values, and every other type gets them scaled to 0 to 1:
      // a byte of 51 is sent as 51 or as 0.2.
      const bool integers = t.datatype == "UINT8";
      for (std::uint8_t b : bytes) {
        if (integers) {
          data.append(static_cast<int>(b));
        } else {
          data.append(b / 255.0);
        }
      }
      QJsonArray shape = last ? QJsonArray{height, width, 3} : QJsonArray{3, height, width};
      // Puts back the batch dimension removed above, so the rank matches what the model declared.
      if (four) shape.prepend(1);
      entries.append(QJsonObject{{"name", name}, {"datatype", datatype}, {"shape", shape}, {"data", data}});
      continue;
    }
    if (r == Role::state && t.shape.size() <= 2) {
      // The model's last dimension sets the length; an open or missing one falls back to the
      // number of joints. Longer inputs are padded with zeros and shorter ones get the first
      // joints.
      std::int64_t n = !t.shape.empty() && t.shape.back() >= 1 ? t.shape.back()
                                                               : static_cast<std::int64_t>(q.size());
      QJsonArray data;
      for (std::int64_t i = 0; i < n; ++i) {
        data.append(i < static_cast<std::int64_t>(q.size()) ? static_cast<double>(q[i]) : 0.0);
      }
      const QJsonArray shape = t.shape.size() == 2 ? QJsonArray{1, static_cast<qint64>(n)}
                                                    : QJsonArray{static_cast<qint64>(n)};
      entries.append(QJsonObject{{"name", name}, {"datatype", datatype}, {"shape", shape}, {"data", data}});
    }
  }
  // Naming the output asks the server for the action tensor alone, so other outputs needn't be
  // transferred.
  return QJsonObject{
      {"inputs", entries},
      {"outputs",
       QJsonArray{QJsonObject{
           {"name", actionOutput_ ? QString::fromStdString(actionOutput_->name) : QString()}}}}};
}

// Sends the tensors, finds the action output in the reply and cuts its flat data into rows by the
// reported shape.
InferResult KServeBackend::infer(const ServerObservation& obs) {
  HttpReply reply;
  try {
    reply = http_.post(appendPath(base_, modelPath() + "/infer"), compact(request(obs)),
                       obs.replyLimit(), authorizationHeaders(key_, "Bearer"));
  } catch (const std::exception& error) {
    throw plainError(error, label());
  }
  if (reply.status != 200) throw httpError(reply.status, reply.body, label());
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    throw PolicyServerError("KServe reply isn't JSON: " + parseError.errorString().toStdString(),
                            true);
  }
  const std::string wanted = actionOutput_ ? actionOutput_->name : "action";
  // Built up front because two separate checks below throw the same message.
  const PolicyServerError unusable("KServe reply has no " + wanted +
                                       " data (binary outputs aren't supported: JSON only)",
                                   true);
  const QJsonArray outputs = document.object().value("outputs").toArray();
  if (!document.isObject() || outputs.isEmpty()) throw unusable;
  QJsonObject picked;
  bool found = false;
  for (const QJsonValue& o : outputs) {
    const QJsonValue name = o.toObject().value("name");
    // Without a chosen output, an unnamed entry is looked for instead.
    const bool match = actionOutput_ ? name.isString() && name.toString().toStdString() == actionOutput_->name
                                     : !name.isString();
    if (match) {
      picked = o.toObject();
      found = true;
      break;
    }
  }
  // If no entry matches, the first output is used, which covers a server that names its outputs
  // differently in replies than in metadata.
  if (!found) picked = outputs.first().toObject();
  const auto data = numbers(picked.value("data").toArray());
  // The array check is needed besides numbers(), because toArray() turns a missing or non-list
  // value into an empty list, and that would pass as valid data.
  if (!picked.value("data").isArray() || !data) throw unusable;
  std::optional<std::vector<std::int64_t>> shape;
  if (picked.value("shape").isArray()) {
    std::vector<std::int64_t> s;
    bool all = true;
    for (const QJsonValue& d : picked.value("shape").toArray()) {
      if (!d.isDouble()) all = false;
      s.push_back(static_cast<std::int64_t>(d.toDouble()));
    }
    if (all) shape = s;
  }
  // Without a usable shape the data is treated as one-dimensional, so 7 values get the shape [7].
  if (!shape || shape->empty()) shape = std::vector<std::int64_t>{static_cast<std::int64_t>(data->size())};
  InferResult result;
  result.rows = NDArray::float32(*data, shape).rows();
  return result;
}

// Creates the backend for the configured kind; the caller owns it and still has to open it. The
// yarvel kind leaves the switch and reaches the throw, as it isn't served through this interface.
std::unique_ptr<PolicyServerBackend> makeBackend(const DirectServer& server, const std::string& key) {
  switch (server.kind) {
    case PolicyServerKind::openpi: return std::make_unique<OpenPIBackend>(server, key);
    case PolicyServerKind::grootZMQ: return std::make_unique<GrootZMQBackend>(server, key);
    case PolicyServerKind::grootHTTP: return std::make_unique<GrootHTTPBackend>(server, key);
    case PolicyServerKind::http: return std::make_unique<HTTPJSONBackend>(server, key);
    case PolicyServerKind::kserve: return std::make_unique<KServeBackend>(server, key);
    case PolicyServerKind::yarvel: break;
  }
  throw PolicyServerError("yarvel-policy servers use the WebSocket session", true);
}

}  // namespace yarvel::app::remote_policy
