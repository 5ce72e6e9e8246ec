/*
 * Turns an import folder into a JSON report. diagnose settles on a main file, lists the USD and
 * robot files in the folder, summarises the main file or a few candidates, then runs the caller's
 * inspect and analyze steps in that order. Summaries go to a USD reader or an XML reader, chosen
 * by extension. Failures in a step are recorded as fields of the report, next to whatever was
 * gathered before them, and the stage field is moved on before a step runs so that it names the
 * one that stopped.
 */
#include "import/summary.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <tuple>

#include "common/text.h"
#include "import/constants.h"
#include "import/errors.h"
#include "import/inspect.h"
#include "import/robot_xml.h"
#include "import/usd_checks.h"
#include "import/walk.h"
#include "text.h"
#include "usd/geom.h"
#include "usd/physics.h"
#include "usd/stage.h"
#include "usd/utils.h"

namespace fs = std::filesystem;

namespace yarvel::engine::import {

namespace {

constexpr std::int64_t kMaxCountedPrims = 200000;

// Cuts after n characters, not bytes. Bytes of the form 10xxxxxx continue a UTF-8 character and
// are not counted, so the cut falls on the first byte of a character and never splits one. For n =
// 2, "aéb" is cut at index 3, giving "aé"; text of n characters or fewer comes back whole.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n)
      return text.substr(0, i);
  return text;
}

Json head(const Json& list, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

// nearbyint follows the current rounding mode, by default half to even. 1.23456 becomes 12345.6,
// then 12346, then 1.2346.
double rounded4(double x) { return std::nearbyint(x * 10000.0) / 10000.0; }

}  // namespace

// A stage that can't be opened ends the report early with just file and error. Later on, the
// dependency and bounds blocks each have their own try, so a failure there costs only the fields
// of that block.
Json usd_summary(const std::string& path) {
  Json out = Json::object();
  out["file"] = basename(path);
  usd::Stage::Ptr stage;
  try {
    stage = usd::Stage::open(path);
  } catch (const std::exception& error) {
    out["error"] = "couldn't open: " + first_chars(common::strip_blanks(error.what()), 300);
    return out;
  }
  if (!stage) {
    out["error"] = "couldn't open";
    return out;
  }
  // Read before ensure_default_prim, which may set a default prim on this same stage. The two
  // fields together show whether the file named one itself or one was picked here.
  const std::string authored = stage->get_root_layer()->get_default_prim();
  out["default_prim"] = authored.empty() ? Json(nullptr) : Json(authored);
  ensure_default_prim(stage);
  const usd::Prim used = stage->get_default_prim();
  out["default_prim_used"] = used.is_valid() ? Json(used.get_path().str()) : Json(nullptr);

  Json tops = Json::array();
  // Every child, "over" and "class" prims included, so an upload's stray overs show.
  for (const auto& top : stage->get_pseudo_root().get_all_children()) {
    if (tops.size() >= 30) break;
    Json entry = Json::object();
    entry["name"] = top.get_name();
    entry["type"] = top.get_type_name();
    entry["specifier"] = top.get_specifier();
    entry["has_geometry"] = has_geometry(top);
    tops.push_back(std::move(entry));
  }
  out["top_level_prims"] = std::move(tops);
  out["up_axis"] = usd::geom::get_stage_up_axis(*stage);
  out["meters_per_unit"] = usd::geom::get_stage_meters_per_unit(*stage);
  out["kilograms_per_unit"] = usd::physics::get_stage_kilograms_per_unit(*stage);

  try {
    const usd::utils::Dependencies deps = usd::utils::compute_all_dependencies(path);
    const fs::path base = fs::path(path).parent_path();
    Json layers = Json::array();
    for (const auto& layer : deps.layers) {
      if (!layer || layer->real_path().empty() || layers.size() >= 40) continue;
      // lexically_relative works on the path text alone. With base /up/arm, the layer
      // /up/arm/parts/hand.usd becomes parts/hand.usd, and a layer beside the folder shows as a
      // path starting with "..".
      layers.push_back(fs::path(layer->real_path()).lexically_relative(base).generic_string());
    }
    out["layers"] = std::move(layers);
    Json missing = Json::array();
    for (const auto& p : deps.unresolved_paths)
      if (missing.size() < 40) missing.push_back(p);
    out["missing_files"] = std::move(missing);
    out["asset_files"] = deps.assets.size();
  } catch (const std::exception& error) {
    // If the dependency call itself throws, the layers, missing_files and asset_files fields are
    // absent and this message takes their place.
    out["dependencies_error"] = first_chars(error.what(), 200);
  }

  Json counts = Json::object();
  // Starting every key at 0 reports absent kinds as 0 and gives bump a number to read back and
  // raise.
  for (const char* key : {"prims", "meshes", "gprims", "rigid_bodies", "colliders", "joints",
                          "articulation_roots", "materials", "over_only_prims"})
    counts[key] = 0;
  std::int64_t n = 0;
  for (const auto& p : stage->traverse_all()) {
    counts["prims"] = ++n;
    if (!p.is_defined()) {
      // Such a prim adds to prims and to this count but to none of the typed ones, since the
      // continue skips every bump.
      counts["over_only_prims"] = counts["over_only_prims"].get<std::int64_t>() + 1;
      continue;
    }
    auto bump = [&](const char* key, bool yes) {
      if (yes) counts[key] = counts[key].get<std::int64_t>() + 1;
    };
    // is_a also accepts derived schema types, so a Mesh adds to both meshes and gprims, and a
    // revolute joint adds to joints. The counts overlap and can't be summed.
    bump("meshes", p.is_a("Mesh"));
    bump("gprims", p.is_a("Gprim"));
    bump("rigid_bodies", p.has_api("PhysicsRigidBodyAPI"));
    bump("colliders", p.has_api("PhysicsCollisionAPI"));
    bump("joints", p.is_a("PhysicsJoint"));
    bump("articulation_roots", p.has_api("PhysicsArticulationRootAPI"));
    bump("materials", p.is_a("Material"));
    // The test comes after the counting, so a truncated report has at least 200001 under prims,
    // and its counts are lower bounds.
    if (n > kMaxCountedPrims) {
      counts["truncated"] = true;
      break;
    }
  }
  out["counts"] = std::move(counts);

  try {
    // Without a default prim the pseudo-root is measured, which takes in the whole stage.
    const usd::Prim root = used.is_valid() ? used : stage->get_pseudo_root();
    usd::geom::BBoxCache cache({"default", "render"});
    const auto range = serial_bound(cache, root).compute_aligned_range();
    if (!range.is_empty()) {
      double mpu = out["meters_per_unit"].get<double>();
      // A scale of 0 would turn every side into 0, so it is read as one metre per unit. With 0.01,
      // a side of 250 units gives 2.5.
      if (mpu == 0) mpu = 1.0;
      const auto size = range.size();
      out["size_m"] = {rounded4(size[0] * mpu), rounded4(size[1] * mpu), rounded4(size[2] * mpu)};
    }
  } catch (const std::exception&) {
    // A stage whose bounds cannot be computed is described without a size.
  }
  return out;
}

// The scan's fields are gathered in add and merged into out in one go. If the scan throws or lacks
// a key that at() asks for, out holds just file, format and the error, with no half-filled set.
Json xml_summary(const std::string& folder, const std::string& rel) {
  const std::string path = join(folder, rel);
  Json out = Json::object();
  out["file"] = basename(rel);
  const std::optional<std::string> fmt = robot_format(path);
  const bool robot = fmt && (*fmt == "urdf" || *fmt == "mjcf");
  out["format"] = robot ? Json(*fmt) : Json(nullptr);
  try {
    if (robot && *fmt == "urdf") {
      const Json s = urdf_scan(folder, rel).fields;
      Json add = Json::object();
      add["name"] = s.at("name");
      add["links"] = s.at("links");
      add["joints"] = s.at("joints");
      add["joint_types"] = s.at("joint_types");
      add["movable_joints"] = s.at("movable_joints");
      // The shortened lists carry no mark that they were cut, so 10 root links here means 10 or
      // more.
      add["root_links"] = head(s.at("roots"), 10);
      add["leaf_links"] = head(s.at("leaves"), 20);
      add["meshes"] = s.at("meshes");
      add["missing_files"] = head(s.at("missing"), 40);
      add["massless_links"] = head(s.at("massless"), 40);
      add["links_not_defined"] = head(s.at("bad_links"), 20);
      add["floating"] = s.at("floating");
      add["unsupported"] = s.at("unsupported");
      out.update(add);
    } else if (robot) {
      const Json s = mjcf_scan(folder, rel);
      Json add = Json::object();
      add["name"] = s.at("name");
      add["bodies"] = s.at("bodies");
      add["joints"] = s.at("joints");
      add["joint_types"] = s.at("joint_types");
      add["free_joints"] = s.at("free");
      add["meshes"] = s.at("meshes");
      add["missing_files"] = head(s.at("missing"), 40);
      add["missing_includes"] = s.at("missing_includes");
      add["keyframes"] = s.at("keyframes");
      add["floating"] = s.at("floating");
      add["unsupported"] = s.at("unsupported");
      out.update(add);
    } else {
      const std::optional<std::string> root = xml_root(path);
      out["error"] =
          root && !root->empty() ? *root : "not a URDF (<robot>) or MJCF (<mujoco>) file";
    }
  } catch (const RobotImportError& error) {
    out["error"] = error.message();
  } catch (const std::exception& error) {
    out["error"] = "RuntimeError: " + first_chars(error.what(), 300);
  }
  return out;
}

Json file_summary(const std::string& folder, const std::string& rel) {
  // The extension is compared in lower case, so ARM.USDA goes to the USD reader. A name with no
  // USD extension goes to xml_summary, which reports an error when the file is neither robot
  // format.
  const std::string lower = py_lower(rel);
  for (const auto ext : USD_EXTS)
    if (ends_with(lower, ext)) return usd_summary(join(folder, rel));
  return xml_summary(folder, rel);
}

// A request without a folder throws to the caller, because that check stands outside the try.
// Exceptions from the steps inside it become error and error_kind.
Json diagnose(const Json& arg, const DiagnosisSteps& steps) {
  if (!arg.contains("folder")) throw MissingKey("folder");
  const std::string folder = arg["folder"].get<std::string>();
  Json out = Json::object();
  out["ok"] = false;
  out["stage"] = "find_main";
  try {
    std::optional<std::string> main;
    std::vector<std::string> cands;
    if (arg.contains("main") && arg["main"].is_string() &&
        !arg["main"].get<std::string>().empty()) {
      // A main named by the caller is taken as given and becomes the sole candidate; an empty
      // string counts as no name, and the search runs.
      main = arg["main"].get<std::string>();
      cands = {*main};
    } else {
      std::tie(main, cands) = main_candidates(folder);
    }
    out["candidates"] = cands;

    std::vector<std::string> usds;
    std::error_code ec;
    // The error_code overloads end the walk instead of throwing, so a folder that can't be read
    // through still yields the names found so far.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string ext = py_lower(it->path().extension().string());
      if (ext == ".usd" || ext == ".usda" || ext == ".usdc")
        usds.push_back(it->path().lexically_relative(folder).generic_string());
    }
    // Directory order is unspecified, so sorting has to come before the cut for the same folder to
    // give the same 60 names.
    std::sort(usds.begin(), usds.end());
    if (usds.size() > 60) usds.resize(60);
    out["usd_files"] = usds;

    Json robots = Json::array();
    for (const auto& rel : walk(folder)) {
      if (robots.size() >= 60) break;
      if (basename(rel).find(".yarvel.") != std::string::npos) continue;
      const auto fmt = robot_format(join(folder, rel));
      if (fmt && (*fmt == "urdf" || *fmt == "mjcf")) robots.push_back(rel);
    }
    out["robot_files"] = std::move(robots);

    Json files = Json::array();
    if (main) {
      files.push_back(file_summary(folder, *main));
    } else {
      // With no single main file, up to three candidates are described so that they can be told
      // apart.
      for (std::size_t i = 0; i < cands.size() && i < 3; ++i)
        files.push_back(file_summary(folder, cands[i]));
    }
    out["files"] = std::move(files);

    if (!main) {
      out["error"] = cands.empty() ? "No USD, URDF or MJCF file found"
                                   : "Several files could be the main one: pass main";
      // Returning here leaves ok false and stage at find_main, with the candidates and their
      // summaries already in the report.
      out["error_kind"] = cands.empty() ? "unsupported_format" : "ambiguous";
      return out;
    }
    out["main"] = *main;
    out["stage"] = "inspect";
    const Json ins = steps.inspect(Json{{"folder", folder}, {"main", *main}});
    // A key that inspect didn't give becomes null, so these four are present in the report once
    // inspect has returned.
    for (const char* key : {"kind", "kind_reason", "name", "deformable"})
      out[key] = ins.contains(key) ? ins[key] : Json(nullptr);
    const bool has_warnings =
        ins.contains("warnings") && !ins["warnings"].is_null() && !ins["warnings"].empty();
    out["warnings"] = has_warnings ? ins["warnings"] : Json::array();

    auto nonempty = [](const Json& obj, const char* key) {
      return obj.contains(key) && !obj[key].is_null() &&
             !(obj[key].is_string() && obj[key].get<std::string>().empty());
    };
    // The caller's kind wins over the inspected one. With "" in arg and "robot" from inspect, the
    // request says robot; with neither, it says asset.
    const Json kind = nonempty(arg, "kind")   ? arg["kind"]
                      : nonempty(ins, "kind") ? ins["kind"]
                                              : Json("asset");
    out["stage"] = "analyze";
    Json request{{"folder", folder}, {"main", *main}, {"kind", kind}};
    if (arg.contains("simulate_as")) request["simulate_as"] = arg["simulate_as"];
    const Json result = steps.analyze(request);
    out["ok"] = true;
    out["stage"] = "done";
    out["checked_as"] = kind;
    // Null results are skipped, so a null warnings from analyze keeps the list taken from inspect,
    // while any other value replaces it.
    for (const char* key : {"warnings", "stats", "check", "mass", "bodies", "hulls", "points",
                            "tets", "triangles", "dofs", "joint_names", "floating",
                            "floating_reason", "height", "simulate_as", "format", "pose_source"})
      if (result.contains(key) && !result[key].is_null()) out[key] = result[key];
  } catch (const RobotImportError& error) {
    out["error"] = error.message();
    out["error_kind"] = error.kind();
  } catch (const StepFailure& error) {
    // Handlers are tried in order, so the two specific types must stay above std::exception, or
    // their kind or type name could be lost to the general handler.
    out["error"] = error.type_name() + ": " + first_chars(error.what(), 400);
    out["error_kind"] = "internal";
  } catch (const std::exception& error) {
    out["error"] = "RuntimeError: " + first_chars(error.what(), 400);
    out["error_kind"] = "internal";
  }
  return out;
}

}  // namespace yarvel::engine::import
