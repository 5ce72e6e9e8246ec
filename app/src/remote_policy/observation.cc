/*
 * Translates between the JSON messages of the policy server protocol and C++ records, and holds
 * the picture and joint arithmetic the server back ends need. Outgoing records become QJsonObject
 * trees through toJson and then text through encode; incoming text goes through decode, which
 * picks a kind from "type" and fills in just the members that kind uses. Camera frames are
 * letterboxed into packed RGB, with black as the last resort. RobotLayout sorts joint indices into
 * arm and fingers once, and the DROID functions rely on that split to turn action rows into
 * targets for the whole robot.
 */
#include "app/remote_policy/observation.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

namespace yarvel::app::remote_policy {
namespace RemotePolicyMessage {
namespace {

// JSON has no NaN or infinity, and QJsonDocument would write them as null, so the first non-finite
// value throws and no partial array gets out.
QJsonArray floatArray(const std::vector<float>& values) {
  QJsonArray out;
  for (float v : values) {
    if (!std::isfinite(v)) {
      throw PolicyServerError(
          "The observation holds a number JSON can't carry (NaN or infinity).", false);
    }
    out.append(static_cast<double>(v));
  }
  return out;
}

}  // namespace

QJsonObject Robot::toJson() const {
  QJsonArray names;
  for (const auto& n : joint_names) names.append(QString::fromStdString(n));
  return {{"name", QString::fromStdString(name)},
          {"joint_names", names},
          {"dofs", dofs},
          {"control_hz", control_hz}};
}

QJsonObject Camera::toJson() const {
  QJsonObject out{{"name", QString::fromStdString(name)}, {"w", w}, {"h", h}};
  if (mount) out.insert("mount", QString::fromStdString(*mount));
  return out;
}

namespace {

// Nested members are passed as a dotted path such as "image.w", so the message shows which level
// of the record was wrong.
[[noreturn]] void badRecord(const char* member) {
  throw PolicyServerError(std::string("the policy's \"") + member + "\" is missing or malformed",
                          false);
}

std::string requiredString(const QJsonObject& o, const char* key) {
  if (!o.value(key).isString()) badRecord(key);
  return o.value(key).toString().toStdString();
}

// Absent for a missing or null member; a member of another type fails the read.
bool present(const QJsonObject& o, const char* key) {
  // An explicit null counts as missing, so a policy that sends "hz": null leaves hz at its initial
  // value instead of failing.
  return o.contains(key) && !o.value(key).isNull();
}

std::vector<std::string> stringList(const QJsonValue& v, const char* key) {
  if (!v.isArray()) badRecord(key);
  std::vector<std::string> out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) badRecord(key);
    out.push_back(e.toString().toStdString());
  }
  return out;
}

double number(const QJsonValue& v, const char* key) {
  if (!v.isDouble()) badRecord(key);
  return v.toDouble();
}

}  // namespace

// Only name and action_space are required. The other members keep their initial values when
// absent, but one that is there with the wrong type throws through badRecord, so a half-read
// policy is never returned. Casts to integer drop the fraction: a chunk of 8.9 becomes 8.
Policy Policy::fromJson(const QJsonObject& o) {
  Policy p;
  p.name = requiredString(o, "name");
  p.action_space = requiredString(o, "action_space");
  if (present(o, "joint_names")) p.joint_names = stringList(o.value("joint_names"), "joint_names");
  if (present(o, "chunk")) p.chunk = static_cast<std::int64_t>(number(o.value("chunk"), "chunk"));
  if (present(o, "hz")) p.hz = number(o.value("hz"), "hz");
  if (present(o, "obs_hz")) p.obs_hz = number(o.value("obs_hz"), "obs_hz");
  if (present(o, "image")) {
    if (!o.value("image").isObject()) badRecord("image");
    const QJsonObject i = o.value("image").toObject();
    // Once an image object is given, its w, h and cameras are no longer optional: a missing member
    // reads as an undefined value, which number and stringList reject.
    Image image;
    image.w = static_cast<int>(number(i.value("w"), "image.w"));
    image.h = static_cast<int>(number(i.value("h"), "image.h"));
    image.cameras = stringList(i.value("cameras"), "image.cameras");
    if (present(i, "sizes")) {
      if (!i.value("sizes").isObject()) badRecord("image.sizes");
      std::map<std::string, std::vector<int>> sizes;
      const QJsonObject s = i.value("sizes").toObject();
      // The keys are free-form, and each value must be an array of numbers. The array's length
      // isn't checked here, so code that reads the sizes can't assume two entries.
      for (auto it = s.begin(); it != s.end(); ++it) {
        if (!it.value().isArray()) badRecord("image.sizes");
        std::vector<int> dims;
        for (const QJsonValue& d : it.value().toArray()) dims.push_back(static_cast<int>(number(d, "image.sizes")));
        sizes[it.key().toStdString()] = dims;
      }
      image.sizes = sizes;
    }
    p.image = image;
  }
  return p;
}

std::string Policy::unsupportedReason() const {
  // Lowercasing first makes the substring search ignore case: "EEF_delta" contains "ee" and gets
  // the end-effector explanation, while a name with none of these parts gets the general one.
  QString lower = QString::fromStdString(action_space).toLower();
  for (const char* part : {"ee", "eef", "cartesian", "pose", "tcp"}) {
    if (lower.contains(QLatin1String(part))) {
      return name + " outputs end-effector actions (" + action_space +
             "): Yarvel drives joints and has no IK for this robot yet, so nothing is played.";
    }
  }
  return name + " uses action space \"" + action_space +
         "\", which Yarvel doesn't know (joint_targets, joint_deltas, joint_velocities, "
         "velocity_command).";
}

// Throws for text that isn't a JSON object with a string "type", and for a ready message whose
// policy can't be read. Beyond that it is lenient: odd members in the other kinds fall back to
// defaults, and a type it doesn't know is still returned.
Incoming decode(const std::string& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  if (error.error != QJsonParseError::NoError) {
    throw PolicyServerError("not JSON: " + error.errorString().toStdString(), false);
  }
  if (!document.isObject()) throw PolicyServerError("not a JSON object", false);
  const QJsonObject o = document.object();
  if (!o.value("type").isString()) throw PolicyServerError("a message without a type", false);
  const QString type = o.value("type").toString();
  Incoming in;
  // Booleans count as 1 and 0; strings, null and missing members give no value, which leaves the
  // fallback to the caller.
  auto asNumber = [](const QJsonValue& v) -> std::optional<double> {
    if (v.isDouble()) return v.toDouble();
    if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
    return std::nullopt;
  };
  if (type == "ready") {
    // A missing policy becomes an empty object, so the error then comes from Policy::fromJson and
    // names the first required member. A policy that is null or of another type stops at the check
    // below.
    const QJsonValue policy = o.contains("policy") ? o.value("policy") : QJsonValue(QJsonObject());
    if (!policy.isObject()) throw PolicyServerError("a ready message without a policy", false);
    in.kind = Incoming::Kind::ready;
    in.policy = Policy::fromJson(policy.toObject());
  } else if (type == "action") {
    in.kind = Incoming::Kind::action;
    const QJsonArray rows = o.value("actions").toArray();
    // One entry that isn't an array discards the whole chunk, leaving actions empty, because
    // skipping just that row would shift the later steps in time.
    const bool allRows = o.value("actions").isArray() &&
                         std::all_of(rows.begin(), rows.end(), [](const QJsonValue& r) { return r.isArray(); });
    if (allRows) {
      for (const QJsonValue& r : rows) {
        std::vector<float> row;
        // An unreadable value becomes 0 rather than being dropped, so the values after it keep
        // their column and still belong to the right joint.
        for (const QJsonValue& v : r.toArray()) row.push_back(static_cast<float>(asNumber(v).value_or(0.0)));
        in.actions.push_back(std::move(row));
      }
    }
    if (auto t = asNumber(o.value("t"))) in.t = static_cast<std::int64_t>(*t);
  } else if (type == "status") {
    in.kind = Incoming::Kind::status;
    in.text = o.value("message").isString() ? o.value("message").toString().toStdString() : "";
  } else if (type == "error") {
    in.kind = Incoming::Kind::error;
    in.text = o.value("message").isString() ? o.value("message").toString().toStdString() : "error";
  } else if (type == "peer") {
    in.kind = Incoming::Kind::peer;
    const QJsonValue c = o.value("connected");
    // Takes true or the number 1 as connected; a missing member or any other value means not
    // connected.
    in.connected = c.isBool() ? c.toBool() : (c.isDouble() && c.toDouble() == 1.0);
  } else {
    // The unrecognised type name is kept in text so the caller can report or ignore it.
    in.kind = Incoming::Kind::unknown;
    in.text = type.toStdString();
  }
  return in;
}

// Each vector passes through floatArray, so a single non-finite reading makes this, and the
// Obs::toJson that calls it, throw.
QJsonObject Proprio::toJson() const {
  return {{"q", floatArray(q)},
          {"qd", floatArray(qd)},
          {"base_pos", floatArray(base_pos)},
          {"base_quat", floatArray(base_quat)},
          {"base_lin_vel", floatArray(base_lin_vel)},
          {"base_ang_vel", floatArray(base_ang_vel)},
          {"gravity_body", floatArray(gravity_body)}};
}

QJsonObject Hello::toJson() const {
  QJsonArray cams;
  for (const auto& c : cameras) cams.append(c.toJson());
  return {{"type", QString::fromStdString(type)},
          {"protocol", protocol},
          {"robot", robot.toJson()},
          {"cameras", cams},
          {"instruction", QString::fromStdString(instruction)}};
}

QJsonObject Obs::toJson() const {
  QJsonObject imageObject;
  for (const auto& [name, data] : images) {
    imageObject.insert(QString::fromStdString(name), QString::fromStdString(data));
  }
  QJsonObject out{{"type", QString::fromStdString(type)},
                  {"t", static_cast<qint64>(t)},
                  {"time", time},
                  {"proprio", proprio.toJson()},
                  {"images", imageObject},
                  {"instruction", QString::fromStdString(instruction)}};
  // The member is left out entirely, not sent as null, when there is no capture.
  if (capture) out.insert("capture", capture->json);
  return out;
}

std::string encode(const QJsonObject& message) {
  // QJsonObject keeps its members sorted by name and QJsonDocument never escapes "/".
  return QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace RemotePolicyMessage

// Negative sizes count as 0 for the allocation, which gives an empty buffer instead of a huge
// unsigned size; w and h themselves are stored as passed.
RGBImage RGBImage::black(int w, int h) {
  return RGBImage{w, h, Bytes(static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0) * 3, 0)};
}

// The bitmap must hold w * h * 4 bytes with no padding between rows. The fourth byte of each pixel
// is dropped.
Bytes packRGB(const std::uint8_t* bitmap, int w, int h) {
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  Bytes rgb(pixels * 3, 0);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = bitmap[4 * i];
    rgb[3 * i + 1] = bitmap[4 * i + 1];
    rgb[3 * i + 2] = bitmap[4 * i + 2];
  }
  return rgb;
}

// Fits the picture inside w by h without changing its proportions and leaves the rest black. A
// 320x180 frame into 224x224 has scale min(0.7, 1.24) = 0.7, is drawn at 224x126, and gets 49
// black rows above and below. Returns nothing for a non-positive size or data Qt can't read, so
// callers can choose a fallback.
std::optional<RGBImage> RGBImage::decode(const QByteArray& compressed, int w, int h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  const QImage source = QImage::fromData(compressed);
  if (source.isNull() || source.width() <= 0 || source.height() <= 0) return std::nullopt;
  const double scale = std::min(static_cast<double>(w) / source.width(),
                                static_cast<double>(h) / source.height());
  // Very thin sources could round to nothing: 1000x1 into 224x224 gives a height of 0.224, which
  // rounds to 0 and is raised to 1. The upper bound keeps the row copy below inside the bitmap.
  const int drawnW = std::clamp(static_cast<int>(std::lround(scale * source.width())), 1, w);
  const int drawnH = std::clamp(static_cast<int>(std::lround(scale * source.height())), 1, h);
  const int left = static_cast<int>(std::floor((w - drawnW) * 0.5));
  // Measured from the bottom edge, so an odd spare row goes to the top margin.
  const int bottom = static_cast<int>(std::floor((h - drawnH) * 0.5));
  const int top = h - drawnH - bottom;
  // RGBX8888 stores bytes in the order R, G, B, X on all platforms, which is the layout packRGB
  // reads. The aspect ratio is ignored because drawnW and drawnH already respect it.
  const QImage drawn = source.scaled(drawnW, drawnH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGBX8888);
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(w) * h * 4, 0);
  for (int y = 0; y < drawnH; ++y) {
    const uchar* row = drawn.constScanLine(y);
    std::copy(row, row + drawnW * 4, bitmap.begin() + ((top + y) * w + left) * 4);
  }
  return RGBImage{w, h, packRGB(bitmap.data(), w, h)};
}

// Regroups interleaved pixels into three planes: two pixels stored as R0 G0 B0 R1 G1 B1 come out
// as R0 R1 G0 G1 B0 B1.
Bytes RGBImage::chw() const {
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  Bytes out(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i] = rgb[3 * i];
    out[pixels + i] = rgb[3 * i + 1];
    out[2 * pixels + i] = rgb[3 * i + 2];
  }
  return out;
}

// A joint is a finger if its name contains "finger" or "gripper" in any case, and otherwise
// belongs to the arm. Both lists hold indices into names in ascending order, which is how
// positions in an arm vector map back to the robot's joints.
RobotLayout::RobotLayout(std::vector<std::string> jointNames,
                         std::vector<std::optional<std::pair<float, float>>> jointLimits)
    : names(std::move(jointNames)), limits(std::move(jointLimits)) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string lower = names[i];
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool finger = lower.find("finger") != std::string::npos ||
                        lower.find("gripper") != std::string::npos;
    (finger ? fingers : arm).push_back(static_cast<int>(i));
  }
  // Pads with empty limits so that indexing by joint is valid even when fewer limits than names
  // were given.
  limits.resize(names.size());
  if (!fingers.empty()) {
    // The first finger's upper limit stands for all fingers; without a positive one, fingerOpen
    // keeps its initial value.
    const auto& first = limits[fingers.front()];
    if (first && first->second > 0) fingerOpen = first->second;
  }
}

// Always returns count values. Arm joints that don't exist, or that q is too short to hold, read
// as 0.
std::vector<float> RobotLayout::armQ(const std::vector<float>& q, int count) const {
  std::vector<float> out(std::max(count, 0), 0.0f);
  for (int i = 0; i < count; ++i) {
    if (i < static_cast<int>(arm.size()) && arm[i] < static_cast<int>(q.size())) out[i] = q[arm[i]];
  }
  return out;
}

// Returns 0 for open and 1 for closed, from the mean finger position. With fingerOpen 0.04 and
// fingers at 0.01 and 0.03, the mean is 0.02 and the result 1 - 0.02 / 0.04 = 0.5. NaN is caught
// separately because clamp would let it through.
float RobotLayout::gripper(const std::vector<float>& q) const {
  double sum = 0;
  int count = 0;
  for (int f : fingers) {
    if (f < static_cast<int>(q.size())) sum += q[f], ++count;
  }
  if (count == 0) return 0;
  const float closure = 1.0f - static_cast<float>(sum / count) / fingerOpen;
  if (std::isnan(closure)) return 0;
  return std::clamp(closure, 0.0f, 1.0f);
}

// Overwrites a copy of q, so joints without a command hold the position given. The gripper command
// is a switch, not a position: above 0.5 sends the fingers to 0, and 0.5 or less opens them to
// fingerOpen.
std::vector<float> RobotLayout::targets(std::vector<float> q, const std::vector<float>& armValues,
                                        std::optional<float> gripperCommand) const {
  for (std::size_t i = 0; i < arm.size() && i < armValues.size(); ++i) {
    if (arm[i] < static_cast<int>(q.size())) q[arm[i]] = armValues[i];
  }
  if (gripperCommand) {
    for (int f : fingers) {
      if (f < static_cast<int>(q.size())) q[f] = *gripperCommand > 0.5f ? 0.0f : fingerOpen;
    }
  }
  return q;
}

namespace DROID {

// Matched by position with the arm list: home[i] belongs to joint layout.arm[i].
const std::array<float, 7> home = {0.0f, -0.6283185f, 0.0f, -2.513274f, 0.0f, 1.8849556f, 0.0f};

// Turns velocity rows into positions by adding up steps of at most 0.2 per row. From 0, velocities
// of 0.5 and then 2.0 give 0.1 and then 0.3, since 2.0 is limited to 1. Values missing from a
// short row leave their joint where it is.
std::vector<std::vector<float>> integrate(const std::vector<std::vector<float>>& velocities,
                                          std::vector<float> start) {
  std::vector<std::vector<float>> out;
  out.reserve(velocities.size());
  for (const auto& row : velocities) {
    for (std::size_t j = 0; j < start.size(); ++j) {
      const float v = j < row.size() ? row[j] : 0.0f;
      start[j] += v < -1.0f || std::isnan(v) ? -0.2f : v < 1.0f ? 0.2f * v : 0.2f;
    }
    out.push_back(start);
  }
  return out;
}

// Produces one full joint vector per row. Velocities are integrated from the current arm pose;
// positions are cut to their first 7 values. An eighth value, if there is one, commands the
// gripper. Each output starts from the same q, so only arm and finger joints change along the
// chunk.
std::vector<std::vector<float>> targets(const std::vector<std::vector<float>>& rows,
                                        const std::vector<float>& q, const RobotLayout& layout,
                                        bool velocities) {
  std::vector<std::vector<float>> armRows;
  if (velocities) {
    armRows = integrate(rows, layout.armQ(q, 7));
  } else {
    for (const auto& row : rows) {
      armRows.emplace_back(row.begin(), row.begin() + std::min<std::size_t>(row.size(), 7));
    }
  }
  std::vector<std::vector<float>> out;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::optional<float> gripperCommand;
    if (rows[k].size() > 7) gripperCommand = rows[k][7];
    out.push_back(layout.targets(q, armRows[k], gripperCommand));
  }
  return out;
}

}  // namespace DROID

RGBImage ServerObservation::image(int w, int h) const {
  if (jpeg) {
    if (auto decoded = RGBImage::decode(*jpeg, w, h)) return *decoded;
  }
  return RGBImage::black(w, h);
}

// Falls back in steps: the named frame, then the general jpeg, then black. The result therefore
// has the requested size even when no frame can be decoded.
RGBImage ServerObservation::image(const std::string& name, int w, int h) const {
  if (auto it = named.find(name); it != named.end()) {
    if (auto decoded = RGBImage::decode(it->second, w, h)) return *decoded;
  }
  return image(w, h);
}

}  // namespace yarvel::app::remote_policy
