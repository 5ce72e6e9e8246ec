/*
 * Chooses the main model file in an unpacked upload and describes a URDF or MJCF robot as JSON.
 * The choice starts from a root list if there is one, then looks at USD files, and goes to the
 * robot XML rules when there are no USDs or a robot XML lies above them. It yields one path, or no
 * path and the tied candidates. The inspection then scans the chosen XML, refuses models with
 * nothing to move, and gathers stats, warnings, a name and a thumbnail. Candidate paths are
 * relative to the folder with "/" separators, because ranking by depth counts slashes. Refusals
 * are thrown through fail().
 */
#include "import/inspect.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/json_helpers.h"
#include "common/text.h"
#include "import/constants.h"
#include "import/errors.h"
#include "import/robot_xml.h"
#include "import/walk.h"
#include "import/xml_tree.h"
#include "text.h"
#include "usd/utils.h"

namespace fs = std::filesystem;

namespace yarvel::engine::import {

namespace {

// "robot.urdf" has depth 0 and "a/robot.urdf" depth 1; the choosers below prefer the smallest.
std::size_t depth(const std::string& rel) { return std::count(rel.begin(), rel.end(), '/'); }
bool is_regular_file(const std::string& path) {
  struct stat info {};
  // stat() follows links, so a link to a regular file counts. A missing path or a folder gives
  // false.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
// The text must already be lower-cased by the caller.
bool ends_with_any(const std::string& lower, auto exts) {
  for (auto ext : exts)
    if (ends_with(lower, ext)) return true;
  return false;
}
std::string plural(std::size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}
std::string joined(const std::vector<std::string>& items, const std::string& separator,
                   std::size_t limit = std::string::npos) {
  std::string out;
  // Items past the limit are left out without a mark, unlike in shown().
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? separator : "") + items[i];
  return out;
}
// The package name: lower-cased, runs outside [a-z0-9] as one "_", no "_" at either end.
std::string package_key(const std::string& text) {
  std::string out;
  bool run = false;
  for (unsigned char c : py_lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The "_" is written only when another letter or digit follows, which drops runs at either
      // end: "My Robot (2)" gives "my_robot_2".
      if (run && !out.empty()) out += '_';
      run = false;
      out += static_cast<char>(c);
    } else {
      run = true;
    }
  }
  return out;
}
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  // An item that isn't a string becomes "", so counts taken from the result still match the list.
  for (const auto& item : list) out.push_back(item.is_string() ? item.get<std::string>() : "");
  return out;
}

}  // namespace

bool is_render_preview(const std::string& path) {
  const std::string lower = py_lower(path);
  const auto slash = lower.rfind('/');
  if (slash == std::string::npos) return false;
  bool in_folder = false;
  std::stringstream folders(lower.substr(0, slash));
  for (std::string part; std::getline(folders, part, '/');)
    in_folder = in_folder || part == "render" || part == "renders" || part == "preview" ||
                part == "previews";
  const std::string stem = stem_of(lower.substr(slash + 1));
  // Both the folder and the name must fit: "renders/preview_1.usd" does, while "renders/robot.usd"
  // and a top-level "preview.usd" don't.
  return in_folder && (stem == "preview" || starts_with(stem, "preview_") || starts_with(stem, "preview-"));
}

// Returns the candidates that another candidate pulls in as a sublayer, reference or payload. A
// file that is skipped or can't be read adds no dependencies but may still be named as one.
std::vector<std::string> usd_candidate_dependencies(const std::string& folder,
                                                    const std::vector<std::string>& usds) {
  const std::set<std::string> candidates(usds.begin(), usds.end());
  std::set<std::string> deps;
  for (const auto& u : usds) {
    const std::string p = join(folder, u);
    if (ends_with(py_lower(p), ".usdz")) continue;
    // Files over 256 MiB are not parsed, so what they refer to goes unseen here.
    if (fs::file_size(p) > 268435456ULL) continue;
    usd::Layer::ExternalReferences refs;
    try {
      refs = usd::utils::extract_external_references(p);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto* list : {&refs.sublayers, &refs.references, &refs.payloads})
      for (const auto& arc : *list) {
        // An arc is taken relative to the layer that holds it, then normalised to match the
        // candidates' spelling: "./parts/arm.usd" in "robot/main.usd" becomes
        // "robot/parts/arm.usd".
        std::string target = fs::path(join(dirname(u), arc)).lexically_normal().generic_string();
        // A file that refers to itself must not count, or it would rule itself out as a main file.
        if (target != u && candidates.count(target)) deps.insert(target);
      }
  }
  return {deps.begin(), deps.end()};
}

// Looks only at this file's own tree, without following includes; a file that isn't valid XML
// counts as having no bodies.
bool mjcf_has_bodies(const std::string& path) {
  ElementPtr root;
  try {
    root = parse_xml_file(path);
  } catch (const XmlSyntaxError&) {
    return false;
  }
  for (const auto& child : root->children)
    if (child->tag == "worldbody" && !child->iter(child, "body").empty())
      return true;
  return false;
}

// Follows includes of includes with a stack. The result may hold repeats and paths that don't
// exist, so the caller tests each one.
std::vector<std::string> mjcf_includes(const std::string& path) {
  std::vector<std::string> out, todo = {path};
  std::set<std::string> seen;
  while (!todo.empty()) {
    const std::string p = todo.back();
    todo.pop_back();
    // `seen` ends include cycles, and missing files are passed over without being parsed.
    if (seen.count(p) || !is_regular_file(p)) continue;
    seen.insert(p);
    ElementPtr root;
    try {
      root = parse_xml_file(p);
    } catch (const XmlSyntaxError&) {
      continue;
    }
    for (const auto& inc : root->iter(root, "include")) {
      const std::string* file = inc->get("file");
      if (!file || file->empty()) continue;
      // Relative to the file that holds the include, not to the file the walk began with.
      const std::string target = fs::path(join(dirname(p), *file)).lexically_normal().string();
      out.push_back(target);
      todo.push_back(target);
    }
  }
  return out;
}

// Gathers URDFs and MJCFs, drops MJCFs that are only parts of others, and keeps the shallowest of
// what is left. With neither format present it always throws, with the most specific reason it can
// find.
MainChoice robot_xml_candidates(const std::string& folder, const std::vector<std::string>& files) {
  std::vector<std::string> xmls, urdfs, mjcfs;
  for (const auto& f : files)
    if (ends_with_any(py_lower(f), ROBOT_XML_EXTS) &&
        py_lower(basename(f)).find(".yarvel.") == std::string::npos)
      xmls.push_back(f);
  for (const auto& f : xmls) {
    const auto fmt = robot_format(join(folder, f));
    if (fmt == "urdf") urdfs.push_back(f);
    if (fmt == "mjcf") mjcfs.push_back(f);
  }
  if (urdfs.empty() && mjcfs.empty()) {
    // Distinct lower-cased extensions of all the files, used only to pick the message. The order
    // of the tests below decides which reason the user sees when several apply.
    std::set<std::string> others;
    for (const auto& f : files) {
      const std::string ext = py_lower(extension_of(basename(f)));
      if (!ext.empty()) others.insert(ext);
    }
    for (const auto& f : xmls) {
      const auto root = xml_root(join(folder, f));
      if (root && starts_with(*root, "error: "))
        fail("unsupported_format", basename(f) + " isn't valid XML (" + root->substr(7) +
                                       "). Fix the tag it names, or tap Fix with AI.");
    }
    if (others.count(".xacro"))
      fail("xacro_requires_expansion",
           "This package contains Xacro templates. Import an expanded URDF with its matching "
           "meshes, or use a complete USD or MJCF export.");
    if (others.count(".sdf") || others.count(".world"))
      fail("unsupported_format",
           "This is a Gazebo SDF model, which Rirura can't load. Upload the robot as USD, URDF "
           "or MJCF (with its mesh files).");
    if (!xmls.empty())
      fail("unsupported_format", basename(xmls[0]) +
                                     " is XML, but not a robot: a URDF starts with <robot>, a "
                                     "MuJoCo MJCF with <mujoco>.");
    std::vector<std::string> meshes;
    for (const auto& ext : others)
      if (ext == ".obj" || ext == ".stl" || ext == ".glb" || ext == ".gltf" || ext == ".dae" ||
          ext == ".fbx" || ext == ".ply")
        meshes.push_back(ext);
    if (!meshes.empty())
      fail("unsupported_format",
           "No USD, URDF or MJCF file found: only mesh files (" + joined(meshes, ", ") +
               "). Yarvel needs a robot or asset description that places them: a "
               ".usd/.usda/.usdc/.usdz, a .urdf or a MuJoCo .xml.");
    fail("unsupported_format",
         "No USD, URDF or MJCF file found (.usd, .usda, .usdc, .usdz, .urdf, or a MuJoCo .xml).");
  }
  std::vector<std::string> cands = urdfs;
  if (!mjcfs.empty()) {
    std::vector<std::string> with_bodies;
    for (const auto& f : mjcfs)
      if (mjcf_has_bodies(join(folder, f))) with_bodies.push_back(f);
    std::set<std::string> included;
    // Include paths are resolved and made relative to the resolved folder, so that they can be
    // compared with the relative names in `with_bodies`.
    const fs::path real_folder = fs::weakly_canonical(folder);
    for (const auto& f : with_bodies)
      for (const auto& inc : mjcf_includes(join(folder, f)))
        if (is_regular_file(inc))
          included.insert(fs::weakly_canonical(inc).lexically_relative(real_folder).generic_string());
    std::vector<std::string> tops;
    for (const auto& f : with_bodies)
      if (!included.count(f)) tops.push_back(f);
    // If each file with bodies is included by another, as in a cycle, all of them stay. If none
    // has bodies, all MJCFs stay, so the list is never empty here.
    if (tops.empty()) tops = with_bodies.empty() ? mjcfs : with_bodies;
    std::vector<std::string> plain;
    for (const auto& f : tops)
      if (py_lower(basename(f)).find("mjx") == std::string::npos) plain.push_back(f);
    // Files with "mjx" in the name give way only when another top file remains.
    const auto& chosen = plain.empty() ? tops : plain;
    cands.insert(cands.end(), chosen.begin(), chosen.end());
  }
  // "robot.urdf" beside "sub/arm.xml" wins alone at depth 0. Two files at the same least depth
  // leave the choice open.
  std::size_t least = std::string::npos;
  for (const auto& c : cands) least = std::min(least, depth(c));
  std::vector<std::string> top;
  for (const auto& c : cands)
    if (depth(c) == least) top.push_back(c);
  if (top.size() == 1) return {top[0], top};
  return {std::nullopt, top};
}

// The picked name only helps to settle a tie between USD files at the same depth.
MainChoice main_candidates(const std::string& folder, const std::optional<std::string>& picked_name) {
  // A SimReady root list answers without a walk.
  try {
    const std::string meta = join(folder, ".metadata/com.vadivu.simready.root_usds.json");
    if (is_regular_file(meta)) {
      std::ifstream in(meta, std::ios::binary);
      const Json doc = Json::parse(in);
      std::vector<std::string> ok;
      if (doc.is_object() && doc.contains("entries") && common::truthy(doc["entries"]) &&
          doc["entries"].is_array())
        for (const auto& entry : doc["entries"]) {
          const std::string rel = entry.get<std::string>();
          // Listed paths must stay in the folder: empty and absolute ones are dropped here, and
          // "a/../../x", which normalises to "../x", just below.
          if (rel.empty() || rel[0] == '/') continue;
          const std::string normal = fs::path(rel).lexically_normal().generic_string();
          if (normal == ".." || starts_with(normal, "../")) continue;
          if (is_regular_file(join(folder, rel))) ok.push_back(rel);
        }
      // The first listed file that exists wins whatever its depth, and the other existing ones are
      // kept as candidates.
      if (!ok.empty()) return {ok[0], ok};
    }
  } catch (const std::exception&) {
  }
  // Reached as well when the root list is malformed or names no usable file, since errors while
  // reading it are swallowed.
  const std::vector<std::string> files = walk(folder);
  std::vector<std::string> usds;
  for (const auto& f : files)
    if (ends_with_any(py_lower(f), USD_EXTS)) usds.push_back(f);
  if (usds.empty()) return robot_xml_candidates(folder, files);
  std::vector<std::string> models;
  for (const auto& u : usds)
    if (!is_render_preview(u)) models.push_back(u);
  // Render previews are set aside only if another USD remains; an upload of previews alone still
  // gets candidates.
  if (!models.empty()) usds = models;
  std::size_t least = std::string::npos;
  for (const auto& u : usds) least = std::min(least, depth(u));
  // A URDF or MJCF above all the USDs takes over, as when "robot.urdf" sits beside
  // "meshes/arm.usd". Other XML files at that level don't.
  for (const auto& f : files)
    if (depth(f) < least && ends_with_any(py_lower(f), ROBOT_XML_EXTS)) {
      const auto fmt = robot_format(join(folder, f));
      if (fmt == "urdf" || fmt == "mjcf") return robot_xml_candidates(folder, files);
    }
  std::vector<std::string> top;
  for (const auto& u : usds)
    if (depth(u) == least) top.push_back(u);
  if (top.size() > 1 && picked_name && !picked_name->empty()) {
    const std::string package = package_key(*picked_name);
    std::vector<std::string> matches;
    // Stays true only while each other file is the package name plus one of the known suffixes. A
    // picked "Carter v1" beside "carter_v1.usd" and "carter_v1_sensors.usd" settles on the first.
    bool all_variants = true;
    for (const auto& t : top) {
      const std::string key = package_key(stem_of(basename(t)));
      if (key == package) matches.push_back(t);
      else if (key != package + "_basic" && key != package + "_sensor" &&
               key != package + "_sensors" && key != package + "_ogn_gamepad")
        all_variants = false;
    }
    // Two exact matches, such as "arm.usd" and "arm.usda", settle nothing and go on to the
    // dependency test.
    if (matches.size() == 1 && all_variants) {
      std::vector<std::string> ordered = {matches[0]};
      for (const auto& t : top)
        if (t != matches[0]) ordered.push_back(t);
      return {matches[0], ordered};
    }
  }
  if (top.size() >= 2) {
    const auto deps = usd_candidate_dependencies(folder, top);
    std::vector<std::string> kept;
    for (const auto& t : top)
      if (std::find(deps.begin(), deps.end(), t) == deps.end()) kept.push_back(t);
    // When the candidates all refer to one another nothing would be left, so the list stays as it
    // was.
    if (!kept.empty()) top = kept;
  }
  if (top.size() == 1) return {top[0], top};
  return {std::nullopt, top};
}

// Counts what is in the tree that mjcf_expand returns, adding up all the worldbody elements
// directly under the root.
Json mjcf_scan(const std::string& folder, const std::string& main) {
  MjcfExpansion x = mjcf_expand(folder, main);
  const ElementPtr& root = x.root;
  Json joint_types = Json::object();
  std::int64_t free = 0, bodies = 0;
  for (const auto& wb : root->children) {
    if (wb->tag != "worldbody") continue;
    for (const auto& e : wb->iter(wb)) {
      // iter() yields the element it starts from as well, which is not part of the count.
      if (e == wb) continue;
      if (e->tag == "body") ++bodies;
      // A <freejoint> adds to `free` but not to `joint_types`, while a <joint type="free"> adds to
      // both.
      if (e->tag == "freejoint") ++free;
      if (e->tag == "joint") {
        const std::string* type = e->get("type");
        // MuJoCo treats a joint without a type as a hinge.
        const std::string key = type ? *type : "hinge";
        joint_types[key] = joint_types.value(key, 0) + 1;
        if (key == "free") ++free;
      }
    }
  }
  std::int64_t joints = 0, movable = 0;
  for (auto it = joint_types.begin(); it != joint_types.end(); ++it) {
    joints += it->get<std::int64_t>();
    // Free joints don't make a robot movable. One type="free" joint and 12 hinges give 13 joints
    // and 12 movable; with a <freejoint> instead, both are 12.
    if (it.key() != "free") movable += it->get<std::int64_t>();
  }
  Json keyframes = Json::array();
  for (const auto& key : root->iter(root, "key")) {
    const std::string* name = key->get("name");
    keyframes.push_back(name ? *name : "");
  }
  Json unsupported = Json::array();
  for (const char* tag : {"attach", "composite", "flex", "flexcomp", "plugin", "replicate", "skin"}) {
    const auto found = root->iter(root, tag);
    // The search can return the root itself, and a match on that alone doesn't count.
    if (!found.empty() && !(found.size() == 1 && found[0] == root)) unsupported.push_back(tag);
  }
  std::int64_t meshes = 0;
  for (const auto& mesh : root->iter(root, "mesh")) {
    const std::string* file = mesh->get("file");
    // Meshes without a file attribute are left out of the count.
    if (file && !file->empty()) ++meshes;
  }
  Json resolved = Json::object();
  for (const auto& [k, v] : x.resolved) resolved[k] = v;
  const std::string* model = root->get("model");
  Json out = Json::object();
  out["bodies"] = bodies;
  out["joints"] = joints;
  out["joint_types"] = joint_types;
  out["free"] = free;
  out["meshes"] = meshes;
  out["missing"] = x.missing_mesh;
  out["missing_includes"] = x.missing_inc;
  out["keyframes"] = keyframes;
  out["unsupported"] = unsupported;
  out["name"] = model ? *model : "";
  out["floating"] = free > 0;
  out["resolved"] = resolved;
  out["movable_joints"] = movable;
  return out;
}

std::string shown(const std::vector<std::string>& paths, std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < paths.size() && i < n; ++i) {
    const std::string base = basename(paths[i]);
    // A path ending in "/" has no base name, so it is shown whole.
    names.push_back(base.empty() ? paths[i] : base);
  }
  // The ellipsis tells the reader that names were cut, so callers can put the full count in front.
  return joined(names, ", ") + (paths.size() > n ? " …" : "");
}

// True for a name that tells nothing about the model: empty, just a counter, or in GENERIC_NAMES
// once a trailing counter is removed.
bool generic(const std::optional<std::string>& name) {
  std::string s = common::strip_blanks(name.value_or(""));
  // The trailing counter: digits, bare or in parentheses, with blanks, "_" and "-" before them.
  std::size_t end = s.size();
  bool counter = false;
  if (end > 0 && s[end - 1] == ')') {
    std::size_t i = end - 1;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    // Needs at least one digit and the opening bracket, so "arm ()" and "arm 2)" keep their
    // endings.
    if (i < end - 1 && i > 0 && s[i - 1] == '(') {
      end = i - 1;
      counter = true;
    }
  }
  // At most one counter is removed: "model 3 (2)" becomes "model 3".
  if (!counter) {
    std::size_t i = end;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    if (i < end) {
      end = i;
      counter = true;
    }
  }
  if (counter) {
    // Separators go only together with a counter, so "robot_2" becomes "robot" but "robot_" is
    // left alone.
    while (end > 0 && (std::isspace(static_cast<unsigned char>(s[end - 1])) || s[end - 1] == '_' ||
                       s[end - 1] == '-'))
      --end;
    s = s.substr(0, end);
  }
  s = py_lower(common::strip_blanks(s));
  if (s.empty()) return true;
  return std::find(GENERIC_NAMES.begin(), GENERIC_NAMES.end(), s) != GENERIC_NAMES.end();
}

std::optional<std::string> thumbnail(const std::string& folder, const std::string& main) {
  const std::string d = dirname(join(folder, main));
  const std::string n = basename(main);
  // The first file that exists wins, from the one made for this model to the general one. For
  // "a/arm.usd" the order starts with "a/.thumbs/256x256/arm.usd.png", then "a/arm.png".
  for (const std::string& c : {join(d, ".thumbs/256x256/" + n + ".png"), join(d, stem_of(n) + ".png"),
                               join(d, "thumbnail.png"), join(folder, "thumbnail.png")})
    if (is_regular_file(c)) return relative_path(c, folder);
  std::vector<std::string> pngs;
  walk(folder, [&](const std::string& rel) {
    if (ends_with(py_lower(rel), ".png") && rel.find('/') == std::string::npos) pngs.push_back(rel);
    return true;
  });
  // A lone PNG at the top of the folder is taken as the picture; with two or more there is no
  // telling which, so none is.
  if (pngs.size() == 1) return pngs[0];
  return std::nullopt;
}

namespace {

// Title case as the interpreter's str.title() gives it.
std::string title(const std::string& text) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(text), out;
  bool previous_cased = false;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    const bool cased = u_hasBinaryProperty(c, UCHAR_CASED);
    out.append(cased ? (previous_cased ? u_tolower(c) : u_totitle(c)) : c);
    // A case-ignorable character such as an apostrophe keeps the word going, so "don't" gives
    // "Don't". A digit ends it, so "r2d2" gives "R2D2".
    previous_cased = cased || (previous_cased && u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE));
    i += U16_LENGTH(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string display_name(const std::string& raw) {
  std::string spaced;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A space goes in only between an ASCII lower-case letter and a capital: "leftArm_v2" ends as
    // "Left Arm V2", while "UR5Robot" isn't split and becomes "Ur5Robot".
    if (i > 0 && raw[i] >= 'A' && raw[i] <= 'Z' && raw[i - 1] >= 'a' && raw[i - 1] <= 'z') spaced += ' ';
    spaced += raw[i];
  }
  std::string collapsed;
  bool run = false;
  for (char c : spaced) {
    if (c == '_' || std::isspace(static_cast<unsigned char>(c))) {
      run = true;
      continue;
    }
    if (run) collapsed += ' ';
    run = false;
    collapsed += c;
  }
  if (run) collapsed += ' ';
  const auto b = collapsed.find_first_not_of(' ');
  // Nothing but blanks and underscores was left, and the name must not be empty.
  if (b == std::string::npos) return "Upload";
  collapsed = collapsed.substr(b, collapsed.find_last_not_of(' ') - b + 1);
  return title(collapsed);
}

}  // namespace

// Any format other than "urdf" is handled as MJCF. Problems that leave no usable robot throw;
// missing meshes, massless links and unsupported elements only add warnings.
Json inspect_xml(const std::string& folder, const std::string& main,
                 const std::vector<std::string>& cands, const std::string& fmt,
                 const std::optional<std::string>& picked) {
  const bool urdf = fmt == "urdf";
  const std::string word = urdf ? "URDF" : "MJCF";
  const std::string base = basename(main);
  Json scan;
  if (urdf) {
    scan = urdf_scan(folder, main).fields;
  } else {
    scan = mjcf_scan(folder, main);
  }
  std::int64_t body_count;
  if (urdf) {
    if (scan["links"].get<std::int64_t>() == 0)
      fail("no_robot", base + " has no links, so there is nothing to simulate: a URDF describes a "
                              "robot as <link> and <joint> elements. Tap Fix with AI to look at it.");
    if (!scan["bad_links"].empty())
      fail("rirura_error", base + " has joints that name links that aren't in the file (" +
                               joined(strings(scan["bad_links"]), ", ", 4) +
                               "). Fix the names, or tap Fix with AI.");
    body_count = scan["links"].get<std::int64_t>();
  } else {
    // Checked before the body count, since the bodies may be in the very file that is missing.
    const auto missing_inc = strings(scan["missing_includes"]);
    if (!missing_inc.empty()) {
      const std::size_t n = missing_inc.size();
      fail("missing_files", base + " includes " + plural(n, "file") + " that " +
                                (n == 1 ? "is" : "are") + " not in the upload (" +
                                joined(missing_inc, ", ", 4) +
                                "). Upload the whole folder (or a .zip of it), or tap Fix with AI.");
    }
    if (scan["bodies"].get<std::int64_t>() == 0)
      fail("no_robot", base + " has no bodies, so there is nothing to simulate: a MuJoCo model "
                              "puts its robot in <worldbody> as <body> elements with <joint>s. Tap "
                              "Fix with AI to look at it.");
    body_count = scan["bodies"].get<std::int64_t>();
  }
  const std::int64_t movable = scan["movable_joints"].get<std::int64_t>();
  // For MJCF, free joints are not in this number, so a model that can only float about as a rigid
  // body is refused here.
  if (movable == 0)
    fail("no_robot", base + " has no movable joints (" + std::to_string(body_count) + " " +
                         (urdf ? "links" : "bodies") + ", only fixed ones), so it can't move as a robot. A " +
                         word + " robot needs at least one revolute, prismatic or continuous joint; a "
                                "rigid object is better uploaded as USD, or tap Fix with AI.");
  const std::vector<std::string> missing_files = strings(scan["missing"]);
  Json warnings = Json::array();
  if (!missing_files.empty()) {
    const std::size_t n = missing_files.size();
    warnings.push_back(plural(n, "mesh file") + " missing, loaded without " +
                       (n == 1 ? "it" : "them") + ": " + shown(missing_files));
  }
  // The MJCF scan sets no "massless" field, so its presence is tested first.
  if (scan.contains("massless") && !scan["massless"].empty()) {
    const auto massless = strings(scan["massless"]);
    const std::size_t n = massless.size();
    warnings.push_back(plural(n, "link") + " with no mass (" + shown(massless, 4) +
                       "): given 1 g so the physics accepts " + (n == 1 ? "it" : "them"));
  }
  if (!scan["unsupported"].empty()) {
    const auto items = strings(scan["unsupported"]);
    // The separator closes one tag and opens the next: "flex" and "skin" give "<flex>, <skin>".
    warnings.push_back("Not simulated by Rirura: <" + joined(items, ">, <") + "> (" +
                       (items.size() == 1 ? "this element is" : "these elements are") +
                       " skipped; the rigid robot still loads)");
  }
  Json stats = Json::object();
  stats["format"] = fmt;
  stats["bodies"] = body_count;
  stats["joints"] = scan["joints"];
  stats["one_dof_joints"] = movable;
  stats["joint_types"] = scan["joint_types"];
  stats["meshes"] = scan["meshes"];
  stats["missing_meshes"] = missing_files.size();
  stats["articulations"] = 1;
  stats["driven_joints"] = movable;
  stats["rigid_bodies"] = body_count;
  // From here to "span" the values are constants, not measurements of the model; a null size and
  // zero spans say nothing about its dimensions.
  stats["colliders"] = 0;
  stats["static_colliders"] = 0;
  stats["size"] = nullptr;
  stats["static_span"] = 0.0;
  stats["span"] = 0.0;
  if (!urdf) stats["keyframes"] = scan["keyframes"];
  std::vector<std::pair<std::string, std::int64_t>> types;
  for (auto it = scan["joint_types"].begin(); it != scan["joint_types"].end(); ++it)
    types.emplace_back(it.key(), it->get<std::int64_t>());
  // Sorting fixes the order of the types in the text by name, as in "12 hinge, 1 slide".
  std::sort(types.begin(), types.end());
  std::vector<std::string> type_texts;
  for (const auto& [name, count] : types) type_texts.push_back(std::to_string(count) + " " + name);
  // The count leaves out an MJCF's free joints but the list in brackets shows them, so "12 joints
  // (1 free, 12 hinge)" is consistent.
  std::string reason = word + " robot, " + plural(static_cast<std::size_t>(movable), "joint");
  if (!type_texts.empty()) reason += " (" + joined(type_texts, ", ") + ")";
  std::string name;
  // A telling picked name is used as typed, only trimmed, and goes before the name inside the
  // file.
  if (picked && !picked->empty() && !generic(picked)) {
    name = common::strip_blanks(*picked);
  }
  if (name.empty()) {
    const std::string scanned = scan["name"].get<std::string>();
    // The model's own name comes next, then the file's stem, both tidied: "my_arm.xml" with no
    // model name gives "My Arm".
    name = display_name(scanned.empty() ? stem_of(base) : scanned);
  }
  const auto thumb = thumbnail(folder, main);
  Json out = Json::object();
  out["main"] = main;
  out["candidates"] = cands;
  out["kind"] = "robot";
  out["kind_reason"] = reason;
  out["name"] = name;
  out["format"] = fmt;
  out["thumbnail"] = thumb ? Json(*thumb) : Json(nullptr);
  out["stats"] = stats;
  out["warnings"] = warnings;
  out["missing_files"] = missing_files;
  out["deformable"] = nullptr;
  out["floating"] = scan["floating"];
  return out;
}

}  // namespace yarvel::engine::import
