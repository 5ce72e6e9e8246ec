/*
 * Decides whether a USD asset can be used and what kind of thing it is. A file is checked on disk
 * before it is opened, then given a default prim where there is just one choice; further checks
 * look at its dependencies and its content. Problems are reported through fail(), and the code
 * after each call relies on it not returning. stats measures an opened stage, and classify turns
 * those numbers into robot, scene or asset. The is_mac flag lifts the limits on size, prim count
 * and time, but not the one on depth.
 */
#include "import/usd_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "common/python_json.h"
#include "import/constants.h"
#include "import/errors.h"
#include "import/inspect.h"
#include "text.h"
#include "usd/errors.h"
#include "usd/geom.h"
#include "usd/utils.h"

namespace fs = std::filesystem;

namespace yarvel::engine::import {

// The range includes root itself, so a top-level Mesh counts as holding geometry. The walk ends at
// the first match.
bool has_geometry(const usd::Prim& root) {
  for (const auto& p : usd::PrimRange(root))
    if (p.is_a("Gprim")) return true;
  return false;
}

// Runs of white space become one space. A space is written only when another character follows it,
// which trims both ends. The cut result has n characters with the ellipsis included: for n = 5,
// "abcdefg" is cut at starts[4] and gives "abcd…". n must be at least 1, because the cut reads
// starts[n - 1].
std::string short_text(const std::string& text, std::size_t n) {
  std::string collapsed;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !collapsed.empty();
      continue;
    }
    if (space) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  // Lengths count characters (code points), as the interpreter counts them.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < collapsed.size(); ++i)
    if ((static_cast<unsigned char>(collapsed[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= n) return collapsed;
  return collapsed.substr(0, starts[n - 1]) + "…";
}

// The order of the tests matters: the size is read only once the path is known to be a regular
// file, and zero is refused before the limit is compared. Returns the size in bytes.
std::int64_t check_usd_file(const std::string& path, bool is_mac) {
  const std::string name = basename(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("missing_files", name + " doesn't exist or can't be read");
  if (!S_ISREG(info.st_mode)) fail("unsupported_format", name + " is not a file");
  const std::int64_t size = info.st_size;
  if (size == 0) fail("unsupported_format", name + " is empty");
  // Both numbers in the message are in units of 1048576 bytes, so 209715200 bytes reads as 200 MB.
  if (!is_mac && size > MAX_USD_BYTES)
    fail("unsupported_format", name + " is " + fixed(static_cast<double>(size) / 1048576.0, 0) +
                                   " MB; Yarvel opens USD files up to " +
                                   std::to_string(MAX_USD_BYTES >> 20) + " MB on the phone");
  return size;
}

// The disk check runs first, so an empty or oversized file is never handed to the USD parser. An
// exception from open and a null stage both end as unsupported_format, and the caller gets a stage
// on which ensure_default_prim has already run.
usd::Stage::Ptr open_usd_checked(const std::string& path, bool is_mac) {
  check_usd_file(path, is_mac);
  const std::string name = basename(path);
  usd::Stage::Ptr stage;
  try {
    stage = usd::Stage::open(path);
  } catch (const std::exception& error) {
    fail("unsupported_format",
         name + " isn't a USD file Yarvel can read: it may be damaged or another format saved with "
                "a .usd name. Check it in Isaac Sim or usdview, or tap Fix with AI. (OpenUSD: " +
             short_text(error.what()) + ")");
  }
  if (!stage) fail("unsupported_format", name + " couldn't be opened as USD");
  return ensure_default_prim(stage);
}

// A valid default prim is left alone. Otherwise one is set only when exactly one defined,
// non-abstract top-level prim holds geometry; with none or several the stage stays without one,
// and check_content words the failure. The change is made on the stage passed in, and the same
// pointer is returned.
usd::Stage::Ptr ensure_default_prim(const usd::Stage::Ptr& stage) {
  if (stage->get_default_prim().is_valid()) return stage;
  std::vector<usd::Prim> holding;
  for (const auto& top : stage->get_pseudo_root().get_children())
    if (top.is_defined() && !top.is_abstract() && has_geometry(top)) holding.push_back(top);
  if (holding.size() == 1) stage->set_default_prim(holding[0]);
  return stage;
}

usd::gf::BBox3d serial_bound(usd::geom::BBoxCache& cache, const usd::Prim& prim) {
  // One mutex serves every caller, whichever cache it passes, so only one bound is computed
  // through here at a time in the process. Calling compute_world_bound directly would bypass that.
  static std::mutex serial;
  const std::lock_guard<std::mutex> lock(serial);
  return cache.compute_world_bound(prim);
}

// Lists first and everything the range reaches below it, in traversal order. Instance proxies are
// included, so prims inside instances are counted and measured too. An invalid root means the
// whole stage, and the pseudo-root is then the first entry.
std::vector<usd::Prim> prims(const usd::Stage& stage, const usd::Prim& root, bool is_mac) {
  const auto start = std::chrono::steady_clock::now();
  const usd::Prim first = root.is_valid() ? root : stage.get_pseudo_root();
  std::vector<usd::Prim> out;
  for (const auto& p : usd::PrimRange(first, usd::traverse_instance_proxies())) {
    out.push_back(p);
    if (static_cast<std::int64_t>(p.get_path().get_path_element_count()) > MAX_DEPTH)
      fail("unsupported_format", "prims are nested more than " + std::to_string(MAX_DEPTH) +
                                     " levels deep, too deep to simulate");
    if (!is_mac && static_cast<std::int64_t>(out.size()) > MAX_PRIMS)
      fail("unsupported_format", "the stage has more than " + common::python_grouped(MAX_PRIMS) +
                                     " prims, too many to simulate on the phone");
    // The clock is read only at every 4096th prim, which keeps its cost out of the loop; a stage
    // with fewer prims than that is never timed.
    if (!is_mac && out.size() % 4096 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > MAX_SCAN_SECONDS)
      fail("unsupported_format", "the stage took too long to read (over a minute)");
  }
  return out;
}

// Fails on layers outside the folder, then returns the unresolved paths as two sorted lists
// without duplicates: textures first, everything else second. Unresolved paths don't fail here;
// what to do about them is left to the caller.
std::pair<std::vector<std::string>, std::vector<std::string>> check_files(const std::string& folder,
                                                                          const std::string& main,
                                                                          const usd::Stage&, bool is_mac) {
  usd::utils::Dependencies deps;
  try {
    deps = usd::utils::compute_all_dependencies(join(folder, main));
  } catch (const std::exception& error) {
    fail("unsupported_format", main + ": USD dependencies couldn't be read: " + error.what());
  }
  std::error_code ec;
  // Both sides are made absolute and canonical, so symbolic links and ".." are resolved before the
  // prefix comparison below.
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder), ec);
  std::set<std::string> outside;
  for (const auto& layer : deps.layers) {
    if (!layer || layer->real_path().empty()) continue;
    const std::string real = fs::weakly_canonical(fs::absolute(layer->real_path()), ec).string();
    // The added slash keeps siblings apart: without it, /up/arm2/x.usd would pass as being inside
    // /up/arm.
    if (!starts_with(real, real_folder.string() + "/")) outside.insert(real);
    else if (!is_mac && static_cast<std::int64_t>(fs::file_size(real, ec)) > MAX_USD_BYTES)
      check_usd_file(real, is_mac);
  }
  if (!outside.empty()) {
    std::vector<std::string> first(outside.begin(), outside.end());
    // The set is sorted, so the same upload names the same three files in its message.
    if (first.size() > 3) first.resize(3);
    std::string listed;
    for (std::size_t i = 0; i < first.size(); ++i) listed += (i ? ", " : "") + first[i];
    fail("unsupported_format", basename(main) + " references files outside the upload (" + listed +
                                   "). Upload a folder or .usdz with relative references only.");
  }
  std::set<std::string> textures, others;
  for (const auto& path : deps.unresolved_paths) {
    const std::string lower = py_lower(path);
    // Unresolved .mdl paths are dropped from both lists, so they are never reported as missing.
    if (ends_with(lower, ".mdl")) continue;
    bool texture = false;
    // Only the path is lower-cased, so an entry in TEXTURE_EXTS has to be lower case to match.
    for (auto ext : TEXTURE_EXTS) texture = texture || ends_with(lower, ext);
    (texture ? textures : others).insert(path);
  }
  return {{textures.begin(), textures.end()}, {others.begin(), others.end()}};
}

// The text starts with a space so that it can be appended straight to another message, and it is
// empty when nothing is missing.
std::string missing_hint(const std::string& main, const std::vector<std::string>& missing) {
  if (missing.empty()) return "";
  return " " + basename(main) + " needs " + std::to_string(missing.size()) + " additional file" +
         (missing.size() == 1 ? "" : "s") + " (" + shown(missing) +
         "). Choose the model's full folder or a ZIP of it, with its original subfolders.";
}

// Picks the missing paths that look like physics layers, by file name or by a parent directory
// called physics. "config/arm_physics.usd" matches by its stem and "Physics/joints.usda" by its
// directory. First-seen order is kept and repeats are dropped.
std::vector<std::string> missing_physics(const std::string& folder, const std::vector<std::string>& missing) {
  std::vector<std::string> out;
  for (const auto& path : missing) {
    std::string rel = path;
    // The relative path is worked out from the text alone, which suits files that don't exist.
    if (!path.empty() && path[0] == '/') rel = fs::path(path).lexically_relative(fs::absolute(folder)).string();
    // Backslashes are turned into slashes in a copy used for splitting; rel keeps the original
    // spelling for the result.
    std::string slashed = rel;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto end = slashed.find('/', start);
      parts.push_back(slashed.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // parts has at least one entry even for an empty path, because the loop adds a piece before it
    // tests for the end.
    const std::string file = parts.back();
    const auto dot = file.rfind('.');
    const std::string stem = py_lower(dot == std::string::npos || dot == 0 ? file : file.substr(0, dot));
    bool physics = ends_with(stem, "_physics") || ends_with(stem, "_physx") ||
                   starts_with(stem, "physics_") || starts_with(stem, "physx_");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) physics = physics || py_lower(parts[i]) == "physics";
    if (!physics) continue;
    // A path that leads out of the folder is recorded by file name alone:
    // "../shared/arm_physx.usd" becomes "arm_physx.usd".
    const std::string recorded = starts_with(rel, "..") ? file : rel;
    if (std::find(out.begin(), out.end(), recorded) == out.end()) out.push_back(recorded);
  }
  return out;
}

// The cases run from the most specific advice to the most general: nothing defined, then no
// default prim, then no geometry. Returning normally means there is a defined default prim with at
// least one Gprim in its range.
void check_content(const std::string& main, const usd::Stage& stage, bool is_mac) {
  const std::string name = basename(main);
  const usd::Prim root = stage.get_default_prim();
  std::vector<usd::Prim> defined;
  for (const auto& p : prims(stage, root, is_mac))
    if (p.is_defined() && !p.is_pseudo_root()) defined.push_back(p);
  if ((root.is_valid() && !root.is_defined()) || defined.empty())
    fail("missing_files", name + " only adds settings to a robot or asset defined in another file, "
                                 "which isn't in the upload. Upload the whole folder (or a .zip of "
                                 "it) and pick its main USD.");
  // Once ensure_default_prim has run, a missing default prim means several candidates or none, and
  // the two get different messages. The same filter is applied here so that the names listed are
  // the ones it hesitated between.
  if (!root.is_valid()) {
    std::vector<std::string> names;
    for (const auto& top : stage.get_pseudo_root().get_children())
      if (top.is_defined() && !top.is_abstract() && has_geometry(top)) names.push_back(top.get_name());
    if (!names.empty()) {
      std::string listed;
      // At most six names are listed, followed by an ellipsis, while the count in the message is
      // the full one.
      for (std::size_t i = 0; i < names.size() && i < 6; ++i) listed += (i ? ", " : "") + names[i];
      if (names.size() > 6) listed += " …";
      fail("ambiguous_root",
           name + " holds " + std::to_string(names.size()) + " separate top-level objects (" + listed +
               ") and doesn't say which one is the asset (it has no default prim). Put them under one "
               "parent prim, or set the file's defaultPrim, or tap Fix with AI to do that on a copy.");
    }
    fail("unsupported_format",
         name + " has no default prim and no top-level object with geometry: it is probably a library "
                "of parts that another file references. Upload the whole folder (or a .zip) and pick "
                "its main USD.");
  }
  for (const auto& p : defined)
    if (p.is_a("Gprim")) return;
  fail("unsupported_format",
       name + " has no geometry (no meshes or shapes): it is probably one layer (sensors, materials, "
              "physics settings) of a larger asset. Upload the whole folder and pick its main USD.");
}

// Finds the revolute and prismatic joints that something drives, in two ways: a drive schema
// applied to the joint, or an actuator prim that targets it. Joints are collected first because an
// actuator may come before its joint in the list. The result is a set, so a joint driven both ways
// counts once.
std::set<usd::Path> driven_joint_paths(const std::vector<usd::Prim>& list) {
  std::vector<usd::Prim> drivable;
  std::set<usd::Path> keys, driven;
  for (const auto& p : list) {
    if (!p.is_active()) continue;
    if (!p.is_a("PhysicsRevoluteJoint") && !p.is_a("PhysicsPrismaticJoint")) continue;
    const auto enabled = p.get_attribute("physics:jointEnabled").get<bool>();
    // A joint without a value for this attribute counts as enabled; only an explicit false leaves
    // it out.
    if (enabled && !*enabled) continue;
    drivable.push_back(p);
    keys.insert(p.get_path());
  }
  for (const auto& joint : drivable)
    for (const auto& schema : joint.get_applied_schemas())
      if (starts_with(schema, "PhysicsDriveAPI:") || starts_with(schema, "DriveAPI:")) {
        driven.insert(joint.get_path());
        break;
      }
  for (const auto& p : list) {
    const std::string type = p.get_type_name();
    const char* rel = type == "MjcActuator" ? "mjc:target" : type == "RiruraActuator" ? "rirura:targets" : nullptr;
    if (!rel || !p.is_active()) continue;
    const auto relationship = p.get_relationship(rel);
    if (!relationship.is_valid()) continue;
    for (const auto& target : relationship.get_forwarded_targets())
      if (keys.count(target)) driven.insert(target);
  }
  return driven;
}

// Gathers the numbers that classify reads, all from a single listing below the default prim, or of
// the whole stage if there is none. Lengths are in metres.
Json stats(const usd::Stage& stage, bool is_mac) {
  const usd::Prim default_prim = stage.get_default_prim();
  const usd::Prim root = default_prim.is_valid() ? default_prim : stage.get_pseudo_root();
  const std::vector<usd::Prim> list = prims(stage, root, is_mac);
  std::vector<std::string> bodies;
  std::int64_t articulations = 0, joints = 0, one_dof = 0, meshes = 0;
  std::vector<usd::Prim> colliders, statics;
  for (const auto& p : list) {
    if (p.has_api("PhysicsRigidBodyAPI")) bodies.push_back(p.get_path().str());
    if (p.has_api("PhysicsArticulationRootAPI")) ++articulations;
    if (p.is_a("PhysicsJoint")) ++joints;
    if (p.is_a("PhysicsRevoluteJoint") || p.is_a("PhysicsPrismaticJoint")) ++one_dof;
    if (p.is_a("Mesh")) ++meshes;
    if (p.has_api("PhysicsCollisionAPI")) colliders.push_back(p);
  }
  for (const auto& c : colliders) {
    const std::string path = c.get_path().str();
    bool under_body = false;
    // A collider is static when no rigid body sits on it or above it in the hierarchy. The added
    // slash stops /World/Arm from claiming /World/Arm2.
    for (const auto& b : bodies) under_body = under_body || path == b || starts_with(path, b + "/");
    if (!under_body) statics.push_back(c);
  }
  double mpu = usd::geom::get_stage_meters_per_unit(stage);
  if (mpu == 0) mpu = 1.0;
  const std::string up = usd::geom::get_stage_up_axis(stage);
  // Proxy shapes are measured here as well, unlike in usd_summary, so the two sizes can differ for
  // the same stage.
  usd::geom::BBoxCache cache({"default", "render", "proxy"});
  // Joins the aligned world boxes of the given prims into one and returns its three sides. Prims
  // with empty bounds are skipped; if that leaves nothing, lower is still infinite and there is no
  // extent.
  auto extent = [&](const std::vector<usd::Prim>& ps) -> std::optional<std::array<double, 3>> {
    const double inf = std::numeric_limits<double>::infinity();
    std::array<double, 3> lower = {inf, inf, inf}, upper = {-inf, -inf, -inf};
    for (const auto& p : ps) {
      const auto range = serial_bound(cache, p).compute_aligned_range();
      if (range.is_empty()) continue;
      for (int i = 0; i < 3; ++i) {
        lower[i] = std::min(lower[i], range.min()[i] * mpu);
        upper[i] = std::max(upper[i], range.max()[i] * mpu);
      }
    }
    if (lower[0] == inf) return std::nullopt;
    return std::array<double, 3>{upper[0] - lower[0], upper[1] - lower[1], upper[2] - lower[2]};
  };
  // Takes the shorter of the two sides on the ground plane, which depends on the up axis. Sides of
  // 6, 2 and 5 give min(6, 5) = 5 with Y up and min(6, 2) = 2 otherwise. No extent counts as 0.
  auto horizontal = [&](const std::optional<std::array<double, 3>>& e) {
    if (!e) return 0.0;
    return up == "Y" ? std::min((*e)[0], (*e)[2]) : std::min((*e)[0], (*e)[1]);
  };
  const auto size = extent({root});
  Json out = Json::object();
  out["articulations"] = articulations;
  out["joints"] = joints;
  out["one_dof_joints"] = one_dof;
  out["driven_joints"] = driven_joint_paths(list).size();
  out["rigid_bodies"] = bodies.size();
  out["colliders"] = colliders.size();
  out["static_colliders"] = statics.size();
  out["meshes"] = meshes;
  out["size"] = size ? Json::array({(*size)[0], (*size)[1], (*size)[2]}) : Json(nullptr);
  out["static_span"] = statics.empty() ? 0.0 : horizontal(extent(statics));
  out["span"] = horizontal(size);
  return out;
}

// The first rule that matches wins, so an articulated robot in a large room is still a robot. One
// articulation and 6 one-degree joints give "articulated, 6 joints". A key missing from s throws,
// because at() is used.
std::pair<std::string, std::string> classify(const Json& s) {
  auto n = [&](const char* key) { return s.at(key).get<double>(); };
  if (n("articulations") != 0 && n("one_dof_joints") >= 2)
    return {"robot", "articulated, " + s.at("one_dof_joints").dump() + " joints"};
  if (n("driven_joints") >= 4) return {"robot", s.at("driven_joints").dump() + " driven joints"};
  if (n("static_colliders") != 0 && n("static_span") >= 3.0)
    return {"scene", "static colliders over " + fixed(n("static_span"), 1) + " m"};
  // span is the shorter ground side, so a rail 10 m long and 0.5 m wide doesn't become a scene by
  // this rule.
  if (n("span") >= 4.0) return {"scene", fixed(n("span"), 1) + " m wide"};
  if (n("rigid_bodies") == 0) return {"asset", "no physics in the file: one rigid body with convex colliders"};
  // One body and no joints reads "1 rigid body"; three bodies and two joints read "3 rigid bodies,
  // 2 joints".
  std::string reason = s.at("rigid_bodies").dump() + " rigid bod" + (n("rigid_bodies") == 1 ? "y" : "ies");
  if (n("joints") != 0) reason += ", " + s.at("joints").dump() + " joints";
  return {"asset", reason};
}

}  // namespace yarvel::engine::import
