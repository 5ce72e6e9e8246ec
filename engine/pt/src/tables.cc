/*
 * Holds the built-in robot tables and the lookups that turn checkpoint names into a task kind, a
 * preset and a recipe. preset_for reduces names to a preset key, presets() supplies that key's
 * joint orders, pose and gains, and recipe_for expands its name patterns into one value per joint
 * through match. Where patterns are searched, the first hit wins, so the position of a row is part
 * of its meaning. Tables returned by reference are built on the first call and shared by later
 * callers.
 */
#include "pt/tables.h"

#include "common/text.h"
#include "pt/actor.h"
#include "pt/errors.h"
#include "pt/regex.h"

namespace yarvel::engine::pt {

// Rows are tried from the top against a lower-cased name, and a pattern may hit anywhere in it.
// Specific tasks therefore stand before the row of robot names: "lift-cube-franka" stops at "lift"
// and reaches neither "cube" nor "franka". The last row asks for a separator or an end on both
// sides, so "ant-v0" matches but "plant" doesn't.
const std::array<TaskKind, 12> TASK_KINDS = {{
    {"reach", "manipulation (arm reaching)"},
    {"lift", "manipulation (object lifting)"},
    {"open-drawer|drawer", "manipulation (drawer opening)"},
    {"stack", "manipulation (block stacking)"},
    {"reorient|cube", "manipulation (in-hand object turning)"},
    {"handover", "manipulation (two-hand handover)"},
    {"pour|shoelace|cable|cloth|soft|conveyor|push|keyboard|franka|ur10|allegro|shadow|kuka|so-?"
     "101",
     "manipulation"},
    {"cartpole|fourbar|pole", "balancing (cart-pole)"},
    {"navigation", "navigation (go to a goal)"},
    {"holdpose", "standing / pose holding"},
    {"multitask", "multi-task"},
    {"(^|[-_])(ant|humanoid)([-_]|$)", "benchmark locomotion (Ant / Humanoid)"},
}};

// Returns the same names in two orders. With prefixes FL_, FR_ and parts hip, thigh, the first
// list is FL_hip, FL_thigh, FR_hip, FR_thigh (leg by leg) and the second is FL_hip, FR_hip,
// FL_thigh, FR_thigh (part by part).
std::pair<Names, Names> quad(const Names& prefixes, const Names& parts) {
  std::pair<Names, Names> out;
  for (const auto& p : prefixes)
    for (const auto& j : parts) out.first.push_back(p + j);
  for (const auto& j : parts)
    for (const auto& p : prefixes) out.second.push_back(p + j);
  return out;
}

// Twelve joints in both orders, with the front legs ahead of the rear ones. presets() stores the
// leg-by-leg list as "dfs" and the part-by-part list as "bfs".
const std::pair<Names, Names>& uni_joints() {
  static const auto joints =
      quad({"FL_", "FR_", "RL_", "RR_"}, {"hip_joint", "thigh_joint", "calf_joint"});
  return joints;
}
// Here the two left legs come first, then the right ones, so an index into this list doesn't mean
// the same leg as in uni_joints.
const std::pair<Names, Names>& any_joints() {
  static const auto joints = quad({"LF_", "LH_", "RF_", "RH_"}, {"HAA", "HFE", "KFE"});
  return joints;
}

namespace {
Json table(std::initializer_list<std::pair<const char*, double>> entries) {
  Json out = Json::object();
  for (const auto& [k, v] : entries) out[k] = v;
  return out;
}
Json names_json(const Names& names) { return Json(names); }
}  // namespace

// A dot stands for one character: "F._thigh_joint" covers FL_ and FR_ and gives the front thighs
// 0.8, while the rear ones get 1.0. The hip patterns split by side instead, with opposite signs
// for left and right.
const Json& uni_pose() {
  static const Json pose = table({{".*L_hip_joint", 0.1},
                                  {".*R_hip_joint", -0.1},
                                  {"F._thigh_joint", 0.8},
                                  {"R._thigh_joint", 1.0},
                                  {".*_calf_joint", -1.5}});
  return pose;
}
// The second letter of the leg name separates front from hind, so ".F_HFE" gives LF_HFE and RF_HFE
// 0.4 and the hind legs take the mirrored -0.4.
const Json& any_pose() {
  static const Json pose =
      table({{".*HAA", 0.0}, {".F_HFE", 0.4}, {".H_HFE", -0.4}, {".F_KFE", -0.8}, {".H_KFE", 0.8}});
  return pose;
}
// Limb by limb: five joints for each leg, the torso, then four for each arm, 19 in all. h1_bfs has
// to hold the same 19 names, because both lists describe one robot.
const Names& h1_dfs() {
  static const Names names = {
      "left_hip_yaw",        "left_hip_roll",      "left_hip_pitch", "left_knee",
      "left_ankle",          "right_hip_yaw",      "right_hip_roll", "right_hip_pitch",
      "right_knee",          "right_ankle",        "torso_1",        "left_shoulder_pitch",
      "left_shoulder_roll",  "left_shoulder_yaw",  "left_elbow",     "right_shoulder_pitch",
      "right_shoulder_roll", "right_shoulder_yaw", "right_elbow"};
  return names;
}
// The joints of h1_dfs taken level by level outward from the body, left before right. As an
// example of the shift, left_knee is index 3 there and index 11 here.
const Names& h1_bfs() {
  static const Names names = {"left_hip_yaw",         "right_hip_yaw",       "torso_1",
                              "left_hip_roll",        "right_hip_roll",      "left_shoulder_pitch",
                              "right_shoulder_pitch", "left_hip_pitch",      "right_hip_pitch",
                              "left_shoulder_roll",   "right_shoulder_roll", "left_knee",
                              "right_knee",           "left_shoulder_yaw",   "right_shoulder_yaw",
                              "left_ankle",           "right_ankle",         "left_elbow",
                              "right_elbow"};
  return names;
}
// Fourteen joints, with the neck and head between the two legs. The 14-wide joint terms in this
// robot's observations depend on that count.
const Names& darizedad_joints() {
  static const Names names = {"left_hip_yaw", "left_hip_roll", "left_hip_pitch", "left_knee",
                              "left_ankle",   "neck_pitch",    "head_pitch",     "head_yaw",
                              "head_roll",    "right_hip_yaw", "right_hip_roll", "right_hip_pitch",
                              "right_knee",   "right_ankle"};
  return names;
}

// Pose and gains are keyed by name patterns, to be resolved with match, while armature and action
// scale are single numbers for the whole robot. Just "darizedad" carries observations, commands
// and an effort; for the other four recipe_for returns nothing.
const Json& presets() {
  static const Json table_of_presets = [] {
    Json out = Json::object();
    auto walking = [](const std::pair<Names, Names>& joints, const Json& pose, Json kp, Json kd,
                      double armature, double scale) {
      Json p = Json::object();
      p["dfs"] = names_json(joints.first);
      p["bfs"] = names_json(joints.second);
      p["pose"] = pose;
      p["kp"] = std::move(kp);
      p["kd"] = std::move(kd);
      p["armature"] = armature;
      p["action_scale"] = scale;
      return p;
    };
    out["go1"] =
        walking(uni_joints(), uni_pose(), table({{".*", 60.0}}), table({{".*", 1.5}}), 0.1, 0.25);
    out["go2"] =
        walking(uni_joints(), uni_pose(), table({{".*", 40.0}}), table({{".*", 1.0}}), 0.1, 0.25);
    out["anymal"] =
        walking(any_joints(), any_pose(), table({{".*", 80.0}}), table({{".*", 4.0}}), 0.06, 0.5);
    // The broad ".*" closes both gain tables because match takes the first pattern that fits: a
    // knee gets kp 200, a hip 150, an ankle 20, and the shoulders and elbows fall through to 40.
    out["h1"] = walking({h1_dfs(), h1_bfs()},
                        table({{".*_hip_yaw", 0.0},
                               {".*_hip_roll", 0.0},
                               {".*_hip_pitch", -0.28},
                               {".*_knee", 0.79},
                               {".*_ankle", -0.52},
                               {"torso.*", 0.0},
                               {".*_shoulder_pitch", 0.28},
                               {".*_shoulder_roll", 0.0},
                               {".*_shoulder_yaw", 0.0},
                               {".*_elbow", 0.52}}),
                        table({{".*_hip_.*", 150.0},
                               {".*_knee", 200.0},
                               {"torso.*", 200.0},
                               {".*_ankle", 20.0},
                               {".*", 40.0}}),
                        table({{".*_hip_.*", 5.0},
                               {".*_knee", 5.0},
                               {"torso.*", 5.0},
                               {".*_ankle", 4.0},
                               {".*", 10.0}}),
                        0.01, 0.5);
    // One list serves as both orders, so nothing is reordered between them for this robot. The leg
    // angles are mirrored by sign, which is why left and right have separate rows.
    Json duck = walking({darizedad_joints(), darizedad_joints()},
                        table({{".*hip_yaw", 0.0},
                               {"left_hip_roll", -0.0873},
                               {"right_hip_roll", 0.0873},
                               {"left_hip_pitch", -0.4579},
                               {"right_hip_pitch", 0.4579},
                               {"left_knee", -0.0049},
                               {"right_knee", 0.0049},
                               {"left_ankle", 0.453},
                               {"right_ankle", -0.453},
                               {"neck_pitch", 0.3491},
                               {"head_pitch", 0.3491},
                               {"head_yaw", 0.0},
                               {"head_roll", 0.0}}),
                        table({{".*", 0.554}}), table({{".*", 0.053}}), 0.0018, 1.0);
    duck["effort"] = 0.64;
    auto term = [](const char* name, int dim, Json params) {
      Json t = Json::object();
      t["term"] = name;
      t["dim"] = dim;
      t["params"] = std::move(params);
      return t;
    };
    auto command = [](const char* name) {
      Json p = Json::object();
      p["command_name"] = name;
      return p;
    };
    Json delay = Json::object();
    delay["delay"] = 1;
    // The order of the terms is the layout of the observation vector, and the widths add up to 61:
    // 6 + 14 + 14 + 14 + 3 + 4 + 6. The last three share a term name and are told apart by
    // command_name.
    duck["observations"] =
        Json::array({term("misaligned_imu", 6, Json::object()),
                     term("joint_pos_rel_biased", 14, Json::object()),
                     term("joint_vel_rel", 14, delay), term("last_action", 14, Json::object()),
                     term("generated_commands", 3, command("base_velocity")),
                     term("generated_commands", 4, command("head_pose")),
                     term("generated_commands", 6, command("body_pose"))});
    Json commands = Json::object();
    // A braced pair of numbers becomes a two-element JSON array, lower bound first.
    commands["vx"] = {-0.4, 0.4};
    commands["vy"] = {-0.3, 0.3};
    commands["wz"] = {-1.0, 1.0};
    duck["commands"] = commands;
    out["darizedad"] = duck;
    return out;
  }();
  return table_of_presets;
}

const TextPairs& robot_aliases() {
  static const TextPairs table = {{"unitree_go2", "go2"}, {"unitree_go1", "go1"},
                                  {"unitree_a1", "a1"},   {"h1_minimal", "h1"},
                                  {"anymal", "anymal_c"}, {"darizedad_backlash", "darizedad"},
                                  {"digit_v4", "digit"}};
  return table;
}
const TextPairs& robot_names() {
  static const TextPairs table = {{"go2", "Unitree Go2"},
                                  {"go1", "Unitree Go1"},
                                  {"a1", "Unitree A1"},
                                  {"h1", "Unitree H1"},
                                  {"g1_29dof", "Unitree G1"},
                                  {"g1_23dof", "Unitree G1 (23-DOF)"},
                                  {"g1_minimal", "Unitree G1 (Isaac Lab 37-DOF model)"},
                                  {"anymal_b", "ANYmal B"},
                                  {"anymal_c", "ANYmal C"},
                                  {"anymal_d", "ANYmal D"},
                                  {"spot", "Spot"},
                                  {"cassie", "Cassie"},
                                  {"digit", "Digit"},
                                  {"dr_legs", "Dr. Legs"},
                                  {"darizedad", "DarizEdad"}};
  return table;
}
const TextPairs& backend_labels() {
  static const TextPairs table = {{"rirura", "Rirura"}, {"physx", "PhysX"}};
  return table;
}
const std::vector<std::pair<std::string, Names>>& compatible_robots() {
  static const std::vector<std::pair<std::string, Names>> table = {{"g1minimal", {"g1_23dof"}}};
  return table;
}

// The patterns are written in lower case, so the name is lowered before the search. A name that
// fits no row gets the kNonWalking label.
std::string task_kind(std::string_view stem) {
  const std::string low = common::ascii_lower(std::string(stem));
  for (const auto& row : TASK_KINDS)
    if (regex_search(row.pattern, low)) return std::string(row.label);
  return std::string(kNonWalking);
}

std::string not_walking_message(std::string_view stem, std::string_view details) {
  const std::string kind = task_kind(stem);
  // The choice hangs on how the label begins, so rewording a "manipulation" label in TASK_KINDS
  // also changes which message is shown.
  if (kind.starts_with("manipulation"))
    return "Yarvel can't run this " + kind +
           " checkpoint yet. The arm / hand checkpoints that run are Isaac Lab's Reach (Franka, "
           "UR10), Lift-Cube "
           "(Franka), Open-Drawer (Franka, incl. IK-Rel / IK-Abs) and Reorient-Cube (Allegro "
           "hand).\n" +
           std::string(details);
  return "Yarvel can't run this " + kind +
         " checkpoint yet: it runs walking checkpoints and the arm / hand tasks above.\n" +
         std::string(details);
}

std::string needs_more_message(std::string_view stem, std::string_view details) {
  const std::string kind = task_kind(stem);
  // The table has no row for walking, so an unmatched name is searched once more for walking
  // words: "velocity-flat-go2" reads "This walking checkpoint needs...". If that fails too, the
  // lead is empty and the sentence starts "This checkpoint needs...".
  const std::string what =
      kind == kNonWalking && regex_search("velocity|walk|locomotion", common::ascii_lower(std::string(stem)))
          ? "walking"
          : kind;
  const std::string lead = what == kNonWalking ? "" : what + " ";
  return "This " + lead +
         "checkpoint needs sensors or controls Yarvel can't simulate yet, so it can't run on the "
         "phone.\n" +
         std::string(details);
}

// Candidates are tried in the caller's order, so an earlier name beats a later one whatever key it
// holds. Null names and names without letters or digits are skipped.
std::optional<std::string> preset_for(const std::vector<std::optional<std::string>>& names) {
  static const std::array<std::string_view, 4> kKeys = {"go1", "go2", "anymal", "h1"};
  for (const auto& name : names) {
    // Separators are removed first, so "Unitree_Go2" becomes "unitreego2" and contains "go2".
    const std::string s = regex_remove("[^a-z0-9]", common::ascii_lower(name.value_or("")));
    if (s.empty()) continue;
    // Tested before the short keys, so a name that holds both resolves to this one.
    if (s.find("darizedad") != std::string::npos) return "darizedad";
    for (auto key : kKeys)
      if (s.find(key) != std::string::npos) return std::string(key);
  }
  return std::nullopt;
}

namespace {
const Json& preset_entry(const std::string& preset) {
  const Json& all = presets();
  auto it = all.find(preset);
  if (it == all.end()) throw KeyMissing(preset);
  return *it;
}
const Json& required(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) throw KeyMissing(key);
  return *it;
}
}  // namespace

// Returns nothing for a preset without observations, but throws KeyMissing for an unknown preset.
// Pattern tables are resolved here, so the recipe holds a pose and gains under exact joint names.
std::optional<Json> recipe_for(const std::string& preset, const std::string& stem) {
  const Json& entry = preset_entry(preset);
  auto observations = entry.find("observations");
  if (observations == entry.end() || observations->empty()) return std::nullopt;
  const Json& names = required(entry, "dfs");
  Json recipe = Json::object();
  // Takes the part before the first underscore, or the whole stem when there is none, because
  // substr clamps the npos length.
  recipe["task"] = stem.substr(0, stem.find('_'));
  recipe["robot"] = preset;
  recipe["backend"] = convention_from_name(stem);
  recipe["control_hz"] = 50;
  recipe["joint_order"] = names;
  Json pose = Json::object();
  for (const auto& j : names)
    pose[j.get<std::string>()] = match(required(entry, "pose"), j.get<std::string>());
  recipe["default_joint_pos"] = pose;
  Json action = Json::object();
  action["type"] = "joint_position";
  action["joints"] = names;
  action["scale"] = required(entry, "action_scale");
  action["offset"] = "default";
  recipe["actions"] = Json::array({action});
  Json terms = Json::array();
  for (const auto& term : *observations) {
    // Works on a copy, since the preset table is shared, and adds the fields the table leaves out:
    // unit scale, no clipping and a history of one step.
    Json t = term;
    t["scale"] = 1.0;
    t["clip"] = nullptr;
    t["history"] = 1;
    terms.push_back(t);
  }
  recipe["observations"] = terms;
  Json gains = Json::object();
  for (const auto& j : names) {
    const std::string name = j.get<std::string>();
    Json g = Json::object();
    g["kp"] = match(required(entry, "kp"), name);
    g["kd"] = match(required(entry, "kd"), name);
    g["armature"] = required(entry, "armature");
    // Effort is optional in a preset and becomes an explicit null, while a missing kp, kd or
    // armature throws.
    g["effort"] = entry.contains("effort") ? entry["effort"] : Json(nullptr);
    gains[name] = g;
  }
  recipe["gains"] = gains;
  recipe["commands"] = required(entry, "commands");
  return recipe;
}

// Adds up the term widths, 61 for "darizedad", without building a recipe. A preset without
// observations gives 0, an unknown one throws, and a width may be stored as a number or as its
// text.
long long recipe_obs_size(const std::string& preset) {
  const Json& entry = preset_entry(preset);
  long long total = 0;
  auto terms = entry.find("observations");
  if (terms == entry.end()) return 0;
  for (const auto& term : *terms) {
    const Json& dim = required(term, "dim");
    total += dim.is_string() ? std::stoll(dim.get<std::string>()) : dim.get<long long>();
  }
  return total;
}

// Gives the position of the pattern rather than its text, so callers can index a parallel list
// with it.
std::optional<std::size_t> first_full_match(const std::vector<std::string>& patterns,
                                            std::string_view name) {
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (regex_fullmatch(patterns[i], name)) return i;
  return std::nullopt;
}

// The pattern must cover the whole name, and the first one that does decides: FL_thigh_joint
// passes over both hip patterns of uni_pose and takes 0.8 from "F._thigh_joint". No fit is an
// error rather than a default of zero.
double match(const Json& table, const std::string& name) {
  for (const auto& [pattern, value] : table.items()) {
    if (!regex_fullmatch(pattern, name)) continue;
    if (value.is_string()) return std::stod(value.get<std::string>());
    return value.get<double>();
  }
  throw KeyMissing(name);
}

// "physx" may stand anywhere and in any case; a name without it counts as "mjrz".
std::string convention_from_name(std::string_view name) {
  return common::ascii_lower(std::string(name)).find("physx") != std::string::npos ? "physx" : "mjrz";
}

}  // namespace yarvel::engine::pt
