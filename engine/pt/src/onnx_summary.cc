/*
 * Reads an ONNX model into a JSON summary, and words the message for a model that arrives without
 * its .yaml. onnx_info loads the file and passes the bytes to onnx_info_of, which walks the
 * protobuf fields, collects shapes through onnx_value_info and derives sizes and joint data with
 * last_size and csv. missing_yaml_message looks up that summary by key, so the key names on both
 * sides must agree. Values the model lacks stay null or empty, and the message drops the clauses
 * that need them.
 */
#include "pt/onnx_summary.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include "common/json_helpers.h"
#include "common/text.h"
#include "onnx/decoders.h"
#include "onnx/errors.h"
#include "pt/checkpoint.h"
#include "pt/errors.h"
#include "pt/number_text.h"
#include "pt/yaml_text.h"

namespace yarvel::engine::pt {

using common::truthy;
using onnx::Bytes;
using onnx::FieldWalker;
using onnx::kWireLengthDelimited;
using onnx::read_string;
using onnx::Span;

// Gives the name and a JSON list of dimensions: a number for a fixed size, a string for a symbolic
// one, null otherwise. The cast to unsigned also matters to last_size, which accepts only unsigned
// JSON numbers; signed entries would leave obs_size and action_dim null.
std::pair<std::string, Json> onnx_value_info(Bytes buffer, Span span) {
  auto [name, entries] = onnx::decode_value_info(buffer, span);
  Json dims = Json::array();
  for (const auto& entry : entries) {
    if (const auto* fixed = std::get_if<std::int64_t>(&entry))
      dims.push_back(static_cast<std::uint64_t>(*fixed));  // the varint as written
    else if (const auto* symbol = std::get_if<std::string>(&entry))
      dims.push_back(*symbol);
    else
      dims.push_back(nullptr);
  }
  return {std::move(name), std::move(dims)};
}

namespace {

// Takes the last dimension of the first entry: [["x", ["batch_size", 48]]] gives 48. A symbolic,
// unknown or zero size gives null, as does an empty list or an entry without dimensions.
Json last_size(const Json& ios) {
  if (ios.empty() || ios[0][1].empty()) return nullptr;
  const Json& last = ios[0][1].back();
  if (last.is_number_unsigned() && last.get<std::uint64_t>() > 0) return last;
  return nullptr;
}

}  // namespace

// Accepts a JSON list or comma-separated text. Text that opens with a bracket but isn't a valid
// JSON array gives an empty list; it is not split at commas instead. In the comma form blank
// pieces are dropped, so "a, ,b" gives a and b.
std::vector<std::string> csv(const std::optional<std::string>& text) {
  const std::string s = common::strip_blanks(text.value_or(""));
  std::vector<std::string> out;
  if (s.starts_with("[")) {
    const Json parsed = Json::parse(s, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return out;
    for (const auto& item : parsed) out.push_back(python_str(item));
    return out;
  }
  std::size_t at = 0;
  // The position may equal s.size(), after a trailing comma or for empty text. substr allows that
  // and gives an empty piece, which is dropped before the break.
  while (at <= s.size()) {
    const std::size_t comma = s.find(',', at);
    const std::string piece = common::strip_blanks(
        s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Sets a default for each key first, so the result has the same keys however little the model
// contains. A malformed model throws InvalidValue with the given name in its message, while pose
// or scale metadata that doesn't parse just leaves the default.
Json onnx_info_of(std::span<const std::uint8_t> bytes, const std::string& name) {
  Json info = Json::object();
  info["inputs"] = Json::array();
  info["outputs"] = Json::array();
  info["obs_size"] = nullptr;
  info["action_dim"] = nullptr;
  info["producer"] = "";
  info["metadata"] = Json::object();
  info["joint_names"] = Json::array();
  info["observation_names"] = Json::array();
  info["default_joint_pos"] = Json::array();
  info["action_scale"] = nullptr;
  std::set<std::string> initializers;
  Json inputs = Json::array(), outputs = Json::array();
  try {
    // Protobuf fields may come in any order, so the model loop only notes where the graph lies,
    // and the graph is walked afterwards. If field 7 repeats, the last one is used.
    std::optional<Span> graph;
    FieldWalker model(bytes);
    while (auto f = model.next()) {
      if (f->wire_type != kWireLengthDelimited) continue;
      if (f->number == 2) {
        info["producer"] = read_string(bytes, f->span);
      } else if (f->number == 7) {
        graph = f->span;
      } else if (f->number == 14) {
        // Declared per entry, so a key or value left out reads as empty text instead of carrying
        // over from the previous entry. A repeated key overwrites the earlier value.
        std::string key, value;
        FieldWalker entry(bytes, f->span);
        while (auto e = entry.next()) {
          if (e->wire_type != kWireLengthDelimited) continue;
          if (e->number == 1)
            key = read_string(bytes, e->span);
          else if (e->number == 2)
            value = read_string(bytes, e->span);
        }
        info["metadata"][key] = value;
      }
    }
    // Caught below, so this case gets the file name and the same wording as a decoding failure.
    if (!graph) throw InvalidValue("no graph");
    FieldWalker walker(bytes, *graph);
    while (auto f = walker.next()) {
      if (f->wire_type != kWireLengthDelimited) continue;
      if (f->number == 5) {
        FieldWalker tensor(bytes, f->span);
        while (auto t = tensor.next())
          if (t->number == 8 && t->wire_type == kWireLengthDelimited)
            initializers.insert(read_string(bytes, t->span));
      } else if (f->number == 11 || f->number == 12) {
        auto [value_name, dims] = onnx_value_info(bytes, f->span);
        (f->number == 11 ? inputs : outputs).push_back(Json::array({value_name, dims}));
      }
    }
  } catch (const onnx::OnnxError& e) {
    throw InvalidValue(name + " isn't a readable ONNX model (" + e.what() + ")");
  } catch (const onnx::ReadPastEnd& e) {
    throw InvalidValue(name + " isn't a readable ONNX model (" + e.what() + ")");
  } catch (const InvalidValue& e) {
    throw InvalidValue(name + " isn't a readable ONNX model (" + e.what() + ")");
  }
  // A model may list its weights among the graph inputs too. Inputs that are also initializers are
  // dropped, or last_size could take a weight's shape for the observation's. This waits for the
  // end of the walk because initializers may follow the inputs.
  for (const auto& io : inputs)
    if (!initializers.count(io[0].get<std::string>())) info["inputs"].push_back(io);
  info["outputs"] = outputs;
  info["obs_size"] = last_size(info["inputs"]);
  info["action_dim"] = last_size(info["outputs"]);

  const Json& metadata = info["metadata"];
  auto meta = [&](const char* key) -> std::optional<std::string> {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->get<std::string>();
  };
  info["joint_names"] = csv(meta("joint_names"));
  info["observation_names"] = csv(meta("observation_names"));
  try {
    // Built aside and assigned only once all items have parsed, so an InvalidValue halfway leaves
    // default_joint_pos empty rather than holding part of a pose.
    Json pose = Json::array();
    for (const auto& item : csv(meta("default_joint_pos"))) pose.push_back(float_from_text(item));
    info["default_joint_pos"] = pose;
  } catch (const InvalidValue&) {
  }
  if (auto scale = meta("action_scale"); scale && !scale->empty()) {
    try {
      info["action_scale"] = float_from_text(*scale);
    } catch (const InvalidValue&) {
    }
  }
  return info;
}

Json onnx_info(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The C++ standard doesn't promise that a failed open sets errno, hence the fallback code for
  // zero.
  if (!in) throw_file_error(errno ? errno : ENOENT, path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (in.bad()) throw_file_error(errno ? errno : EIO, path);
  return onnx_info_of(bytes, base_name(path));
}

// Lists at most k names and counts the rest: five names with k = 3 give "a, b, c and 2 more".
std::string names_text(const std::vector<std::string>& names, std::size_t k) {
  std::string out;
  for (std::size_t i = 0; i < std::min(k, names.size()); ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > k) out += " and " + std::to_string(names.size() - k) + " more";
  return out;
}

namespace {

Json key_of(const Json& info, const char* key) { return common::get_or(info, key, Json()); }

// Text is split into single chars, much as Python iterates over a string. A value that is neither
// array nor string gives an empty list.
std::vector<std::string> list_of(const Json& v) {
  std::vector<std::string> out;
  if (!truthy(v)) return out;
  if (v.is_array())
    for (const auto& item : v) out.push_back(python_str(item));
  else if (v.is_string())
    for (char c : v.get<std::string>()) out.push_back(std::string(1, c));
  return out;
}

}  // namespace

std::string missing_yaml_message(const std::string& file, const Json& info,
                                 const std::optional<std::string>& robot_name,
                                 const std::optional<std::vector<std::string>>& robot_joints) {
  const Json obs = key_of(info, "obs_size");
  const Json act = key_of(info, "action_dim");
  const std::vector<std::string> names = list_of(key_of(info, "joint_names"));
  const std::vector<std::string> obs_names = list_of(key_of(info, "observation_names"));
  std::vector<std::string> sentences = {file + " came without its .yaml, so Yarvel can't run it."};

  std::vector<std::string> clauses;
  if (truthy(obs)) {
    std::string a = "it takes " + python_str(obs) + " observations";
    if (!obs_names.empty()) a += " (" + names_text(obs_names, obs_names.size()) + ")";
    clauses.push_back(a);
  }
  // Without a usable action_dim, the number of named joints stands in for it.
  if (truthy(act) || !names.empty()) {
    std::string b =
        "drives " + (truthy(act) ? python_str(act) : std::to_string(names.size())) + " joints";
    if (!names.empty()) b += " (" + names_text(names) + ")";
    clauses.push_back(b);
  }
  if (!clauses.empty()) {
    std::string s = "The .onnx says ";
    for (std::size_t i = 0; i < clauses.size(); ++i) s += (i ? " and " : "") + clauses[i];
    sentences.push_back(s + ".");
  }

  const std::string who = robot_name && !robot_name->empty() ? *robot_name : "this robot";
  const std::vector<std::string> joints = robot_joints.value_or(std::vector<std::string>{});
  // Joint names decide when both sides have them; the bare action count is consulted only when the
  // model names no joints. Absent and empty lists both count as unknown.
  if (!joints.empty() && !names.empty()) {
    std::vector<std::string> missing;
    for (const auto& n : names)
      if (std::find(joints.begin(), joints.end(), n) == joints.end()) missing.push_back(n);
    if (missing.empty()) {
      sentences.push_back("All " + std::to_string(names.size()) + " of its joints are on " + who +
                          " (same names), so the robot fits; only the .yaml is missing.");
    } else {
      sentences.push_back(
          who + " doesn't have " + std::to_string(missing.size()) + " of its joints (" +
          names_text(missing, 3) + "): it was trained for another robot. " + who + " has " +
          std::to_string(joints.size()) + " joints (" + names_text(joints, 3) + ").");
    }
  } else if (!joints.empty() && truthy(act)) {
    // More actions than joints rules the robot out, say 29 against 12. An equal or smaller count
    // settles nothing, because which joints are driven, and in what order, is still unknown.
    if (act.is_number() && act.get<double>() > static_cast<double>(joints.size())) {
      sentences.push_back(who + " has " + std::to_string(joints.size()) + " joints; it drives " +
                          python_str(act) + ": it was trained for another robot.");
    } else {
      sentences.push_back("Its metadata doesn't name its joints, so which " + python_str(act) +
                          " of " + who + "'s " + std::to_string(joints.size()) +
                          " joints it drives, and in which order, only its .yaml can say.");
    }
  }

  std::string yaml =
      "The .yaml (Rirura rl_policies format, beside the .onnx) gives num_dofs, num_observations, "
      "mjrz_joint_names (the order of its actions), mjrz_joint_pos (default pose), action_scale, "
      "the "
      "joints' gains and how each of its " +
      (truthy(obs) ? python_str(obs) : std::string("N")) +
      " observations is built (a recipe: observations, actions, commands)";
  if (!names.empty()) {
    yaml += "; its metadata has the joint order";
    if (truthy(key_of(info, "default_joint_pos"))) yaml += ", default pose";
    if (!key_of(info, "action_scale").is_null()) yaml += " and action scale";
    yaml += ", but not how to build the observations or the gains";
  }
  sentences.push_back(yaml + ". Pick the .onnx together with its .yaml, or a .zip with both.");

  std::string out;
  for (std::size_t i = 0; i < sentences.size(); ++i) out += (i ? " " : "") + sentences[i];
  return out;
}

}  // namespace yarvel::engine::pt
