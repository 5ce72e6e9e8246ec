/*
 * Finds a robot's tool and camera frames in a stage, writes them as tiny invisible site spheres
 * into its session layer, and later turns the builder's matching site shapes into JSON records.
 * semantic_name decides in both directions which names count, and the name prefixes carry a
 * frame's origin from the stage through the shape label to the report. prepare_usd_frames
 * therefore has to run before the import and robot_reference_frames after it.
 */
#include "frames/reference_frames.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "assets/calibration_source.h"
#include "common/json_helpers.h"
#include "usd/geom.h"

namespace yarvel::engine::frames {

namespace {

constexpr const char* FRAME_PREFIX = "_yarvel_frame_";
// Starts with FRAME_PREFIX as well, so a test for that prefix catches both kinds of authored site.
constexpr const char* CALIBRATED_PREFIX = "_yarvel_frame_calibrated_";

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool has_site_schema(const usd::Prim& prim) {
  const auto schemas = prim.get_applied_schemas();
  for (const char* name : {"RiruraSiteAPI", "MjcSiteAPI"})
    if (std::find(schemas.begin(), schemas.end(), name) != schemas.end()) return true;
  return false;
}

// The units, six significant digits with trailing zeros removed, as the message shows them.
std::string general_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Writes to the stage's current edit target, so the caller must have the session layer selected.
// Without a local matrix the sphere sits at its parent's origin; with one, older transform ops are
// cleared first so that a second run does not stack another on top.
void define_site(const usd::Stage::Ptr& stage, const usd::Path& path, const usd::gf::Matrix4d* local) {
  usd::Prim sphere = stage->define_prim(path, "Sphere");
  sphere.create_attribute("radius", "double", false).set(usd::Value(0.001));
  sphere.create_attribute("visibility", "token", false, true).set(usd::Value(usd::Token{"invisible"}));
  if (local) {
    usd::geom::clear_xform_op_order(sphere);
    usd::geom::add_xform_op(sphere, usd::geom::XformOpType::Transform).set(usd::Value(*local));
  }
  sphere.apply_api("RiruraSiteAPI");
}

// An entry that is not an object counts as lacking the key. The result refers into the entry,
// which must outlive it.
const Json& required(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) throw MissingKey(key);
  return entry[key];
}

}  // namespace

// Takes the last path component in lower case and strips each prefix at most once, in this order:
// "_yarvel_frame_calibrated_front_camera" becomes "front_camera", but
// "calibrated_calibrated_wrist_camera" keeps one prefix and names nothing. The "_tcp" ending is
// tested before the cameras, so "exterior2_camera_tcp" is a tcp.
std::optional<std::string> semantic_name(const std::string& label) {
  std::string name = label.substr(label.rfind('/') == std::string::npos ? 0 : label.rfind('/') + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (starts_with(name, FRAME_PREFIX)) name.erase(0, std::string(FRAME_PREFIX).size());
  if (starts_with(name, "calibrated_")) name.erase(0, std::string("calibrated_").size());
  if (name == "tcp" || name == "grasp_center" || name == "tool_center_point" || ends_with(name, "_tcp"))
    return "tcp";
  for (const char* camera : {"front_camera", "wrist_camera", "exterior_camera", "exterior2_camera"})
    if (name == camera) return name;
  return std::nullopt;
}

void prepare_usd_frames(const usd::Stage::Ptr& stage, const Json& calibrated_frames) {
  // Collected before anything is written, because authoring adds prims to the tree being walked
  // and the unit check must come before the first edit.
  std::vector<usd::Prim> candidates;
  for (const usd::Prim& prim : usd::PrimRange(stage->get_pseudo_root(), usd::traverse_instance_proxies())) {
    if (prim.is_pseudo_root() || !prim.is_active() || !semantic_name(prim.get_name())) continue;
    if (!prim.is_a("Xform") && !prim.is_a("Camera")) continue;
    // Sites from an earlier run and prims that already are sites need no sphere of their own.
    if (starts_with(prim.get_name(), FRAME_PREFIX) || has_site_schema(prim)) continue;
    candidates.push_back(prim);
  }
  // Existing sites get nothing authored, but they are enough to make the unit check apply.
  bool native_sites = false;
  for (const usd::Prim& prim : stage->traverse())
    if (semantic_name(prim.get_name()) && has_site_schema(prim)) native_sites = true;
  // A stage that does not state its units counts as metres.
  const double units =
      usd::geom::stage_has_authored_meters_per_unit(*stage) ? usd::geom::get_stage_meters_per_unit(*stage) : 1.0;
  const bool calibrated = calibrated_frames.is_array() && !calibrated_frames.empty();
  if ((!candidates.empty() || native_sites || calibrated) &&
      std::abs(units - 1.0) > 1e-9 * std::max(std::abs(units), 1.0))
    throw FrameError(
        "Robot TCP/camera frames require metersPerUnit=1 with this Rirura build; normalize the USD to SI units "
        "first (found " + general_number(units) + ")");

  // Edits go to the session layer while this object lives, which is to the end of the function, so
  // the root layer stays as it was.
  const usd::EditContext session(stage, stage->get_session_layer());
  std::set<std::optional<std::string>> authored;
  for (usd::Prim prim : candidates) {
    authored.insert(semantic_name(prim.get_name()));
    // USD does not allow edits on instance proxies. The nearest enclosing instance is made an
    // ordinary prim, and the prim is fetched again by its path because the old handle still refers
    // to the proxy.
    if (prim.is_instance_proxy()) {
      usd::Prim up = prim.get_parent();
      while (up.is_valid() && !up.is_instance()) up = up.get_parent();
      if (up.is_valid()) {
        up.set_instanceable(false);
        prim = stage->get_prim_at_path(prim.get_path());
      }
    }
    if (!prim.is_valid() || prim.is_instance_proxy()) continue;
    // An instance cannot be given children of its own, and the site is added as a child.
    if (prim.is_instance()) prim.set_instanceable(false);
    define_site(stage, prim.get_path().append_child(FRAME_PREFIX + *semantic_name(prim.get_name())), nullptr);
  }
  // Adds native sites and calibrated ones left by an earlier run, so a second call does not place
  // those again. Sites with other names add an empty optional, which no calibration name equals.
  for (const usd::Prim& prim : stage->traverse())
    if (has_site_schema(prim)) authored.insert(semantic_name(prim.get_name()));

  if (!calibrated) return;
  for (const Json& entry : calibrated_frames) {
    const std::string name = required(entry, "name").get<std::string>();
    if (authored.count(name)) continue;  // a frame the asset provides wins over the calibration
    const std::string body_name = required(entry, "body").get<std::string>();
    std::vector<usd::Prim> bodies;
    for (const usd::Prim& prim : stage->traverse())
      if (prim.get_name() == body_name) bodies.push_back(prim);
    // The body is looked up by name alone; if no prim or more than one has it, the entry is
    // skipped before its pose is checked.
    if (bodies.size() != 1) continue;
    const Json& position = required(entry, "position");
    const Json& orientation = required(entry, "orientation");
    const bool sourced = entry.contains("source") && common::truthy(entry["source"]);
    bool finite = position.is_array() && position.size() == 3 && orientation.is_array() &&
                  orientation.size() == 4 && sourced;
    std::vector<double> pose;
    if (finite)
      for (const Json* part : {&position, &orientation})
        for (const Json& v : *part) {
          pose.push_back(v.get<double>());
          finite = finite && std::isfinite(pose.back());
        }
    if (!finite) throw FrameError("Reference-frame calibration needs a finite pose and a source");
    // The entry lists x, y, z, w, while the constructor takes w first, hence pose[6] in front.
    const usd::gf::Quatd q(pose[6], pose[3], pose[4], pose[5]);
    if (q.norm() <= 1e-10) throw FrameError("Reference-frame calibration has a zero quaternion");
    usd::gf::Matrix4d relative;
    relative.set_rotate(q.normalized());
    // The unit check has already refused other scales when there is a calibration, so units is 1
    // here to within the tolerance.
    relative.set_translate_only(usd::gf::Vec3d(pose[0], pose[1], pose[2]) / units);
    usd::geom::XformCache cache;
    // The local matrix must cancel the body's scale, since the body's full transform is applied to
    // it again. With a body scaled by 2, a position of 0.1 becomes 0.05 locally and 0.1 in the
    // world.
    const usd::gf::Matrix4d body = cache.get_local_to_world_transform(bodies[0]);
    // Posed in the body's world frame without its scale, so positions stay in metres.
    const usd::gf::Matrix4d local = relative * body.remove_scale_shear() * body.get_inverse();
    define_site(stage, bodies[0].get_path().append_child(CALIBRATED_PREFIX + name), &local);
  }
}

Json robot_reference_frames(const rirura::ModelBuilder& builder, int first, int end, int site_flag) {
  // The builder keeps one entry per shape in each of these lists; the shortest bounds the loop, so
  // no index runs past an end.
  Json out = Json::array();
  const size_t n = std::min({builder.shape_body.size(), builder.shape_flags.size(), builder.shape_label.size(),
                             builder.shape_transform.size()});
  for (size_t s = 0; s < n; ++s) {
    const std::string& label = builder.shape_label[s];
    const auto name = semantic_name(label);
    // Name, flag and body are tested before the pose, so a bad pose on a shape that is not
    // reported raises nothing.
    if (!name || (builder.shape_flags[s] & site_flag) == 0) continue;
    const int body = builder.shape_body[s];
    if (!(first <= body && body < end)) continue;
    const rz::transformf& x = builder.shape_transform[s];
    std::array<double, 7> v;
    // The first three numbers are the position, the other four the rotation as x, y, z, w.
    for (unsigned i = 0; i < 7; ++i) v[i] = x[i];
    if (!std::all_of(v.begin(), v.end(), [](double c) { return std::isfinite(c); }))
      throw FrameError("Invalid reference-frame transform: " + label);
    // The rotation is reported with unit length, so 0, 0, 0, 2 comes out as 0, 0, 0, 1; a length
    // too close to zero cannot be divided by.
    const double norm = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6]);
    if (norm <= 1e-10) throw FrameError("Zero reference-frame quaternion: " + label);
    // The slash is part of the test: a label that begins with the prefix, without a path before
    // it, is reported as an authored site.
    const bool calibrated = label.find(std::string("/") + CALIBRATED_PREFIX) != std::string::npos;
    out.push_back({{"name", *name},
                   {"body", body},
                   {"position", {v[0], v[1], v[2]}},
                   {"orientation", {v[3] / norm, v[4] / norm, v[5] / norm, v[6] / norm}},
                   {"source", (calibrated ? "configured calibration: " : "authored site: ") + label}});
  }
  return out;
}

void install_reference_frames() {
  // The hook passes a stage reference and plain json. shared_from_this needs a stage that is
  // already held by a shared pointer, and the trip through text turns the list into the ordered
  // type.
  assets::set_reference_frames_author([](usd::Stage& stage, const nlohmann::json& calibrated) {
    prepare_usd_frames(stage.shared_from_this(), Json::parse(calibrated.dump()));
  });
}

}  // namespace yarvel::engine::frames
