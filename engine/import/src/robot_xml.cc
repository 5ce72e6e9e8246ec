/*
 * Prepares uploaded robot descriptions in URDF or MJCF form: it tells the formats apart, matches
 * mesh references to files under the upload folder and writes a rewritten copy beside the main
 * file. On the URDF side urdf_scan comes first, because write_prepared_urdf reuses its element
 * tree and its resolved map. On the MJCF side write_prepared_mjcf runs the whole chain itself:
 * mjcf_expand inlines includes and rewrites asset paths, then mjcf_drop_missing removes what could
 * not be found. Element trees are shared through ElementPtr and edited in place. Direct path hits
 * must be regular files that pass inside_upload; otherwise find_in_upload searches by file name.
 */
#include "import/robot_xml.h"

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "import/constants.h"
#include "import/errors.h"
#include "import/walk.h"
#include "text.h"

namespace fs = std::filesystem;

namespace yarvel::engine::import {

namespace {





// Works on the text alone, so symlinks are not followed and the path need not exist. For example
// "a/./b/../c/" becomes "a/c". The loop drops the trailing slash that lexically_normal keeps, but
// leaves a bare "/" alone.
std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  std::string normal = fs::path(path).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// stat follows symlinks, so a link to a file outside the folder passes here; callers pair this
// with inside_upload for that reason.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Symlinks are resolved for the part of the path that exists and the rest is normalised as text,
// so a path that does not exist yet still gets an answer. If resolving fails, the purely textual
// form is used.
std::string real_path(const std::string& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? normpath(fs::absolute(path).string()) : resolved.string();
}

// Callers depend on this not returning: urdf_scan uses root straight after its catch block, and
// Expander::parse ends on this call without a return value.
[[noreturn]] void not_valid_xml(const std::string& file, const XmlSyntaxError& error) {
  fail("unsupported_format", basename(file) + " isn't valid XML (" + error.what() +
                                 "). Fix the tag it names, or tap Fix with AI.");
}

// Accepts the whole trimmed string or nothing, and leaves value untouched when it returns false.
// For example "1_000.5e-3" is copied to text as "1000.5e-3" and gives 1.0005.
bool parse_float(const std::string& raw, double& value) {
  // The interpreter's float(): white space, sign, digits with single underscores, inf/nan.
  std::string text;
  const std::string body = common::strip_blanks(raw);
  if (body.empty()) return false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // An underscore must stand between two digits and is then dropped, because strtod would stop
    // at it. "1_0" passes; "_1", "1_" and "1__0" fail.
    if (body[i] == '_') {
      if (i == 0 || i + 1 == body.size() || !std::isdigit(static_cast<unsigned char>(body[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(body[i + 1])))
        return false;
      continue;
    }
    text += body[i];
  }
  const std::string lower = py_lower(text);
  std::string unsigned_part = lower;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-'))
    unsigned_part = unsigned_part.substr(1);
  if (unsigned_part == "inf" || unsigned_part == "infinity" || unsigned_part == "nan") {
    value = std::strtod(lower.c_str(), nullptr);
    return true;
  }
  // Digits, optional fraction, optional exponent; nothing else.
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone
  // fails.
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters reject the value, so "1.5kg" fails. So does "0x10": the scan stops at the
  // x, although strtod by itself would read it as hexadecimal.
  if (i != text.size()) return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

// Accepts a null element, so the result of a find_child that found nothing can be passed straight
// in.
const std::string* attr(const ElementPtr& e, const char* name) { return e ? e->get(name) : nullptr; }

}  // namespace

// Both paths are made absolute against the working directory and compared as text, without
// following symlinks. "/u/a/m.stl" from "/u/b" gives "../a/m.stl", and a path equal to start gives
// ".".
std::string relative_path(const std::string& path, const std::string& start) {
  const fs::path p = fs::absolute(path).lexically_normal();
  const fs::path s = fs::absolute(start).lexically_normal();
  std::string rel = p.lexically_relative(s).generic_string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  return rel.empty() ? "." : rel;
}

// Both sides are resolved first, so a symlink inside the folder that points out of it is refused.
// The added slash stops "/up2/x" from matching the folder "/up"; it also means the folder itself
// does not count as inside.
bool inside_upload(const std::string& path, const std::string& folder) {
  return starts_with(real_path(path), real_path(folder) + "/");
}

// Returns the root tag in lower case without its namespace, so "{ns}Robot" gives "robot". Parse
// and file errors come back as text starting with "error: " instead of being thrown, so callers
// must not take every value for a tag name.
std::optional<std::string> xml_root(const std::string& path) {
  try {
    std::optional<std::string> tag = parse_xml_root_tag(path);
    if (!tag) return std::nullopt;
    const auto close = tag->rfind('}');
    return py_lower(close == std::string::npos ? *tag : tag->substr(close + 1));
  } catch (const XmlSyntaxError& error) {
    return std::string("error: ") + error.what();
  } catch (const FileError& error) {
    return std::string("error: ") + error.what();
  }
}

// A USD extension is enough by itself, while an XML extension also needs a known root tag. A file
// that cannot be parsed yields an "error: " text from xml_root, which matches neither tag and ends
// as nullopt.
std::optional<std::string> robot_format(const std::string& path) {
  const std::string lower = py_lower(path);
  for (auto ext : USD_EXTS)
    if (ends_with(lower, ext)) return "usd";
  for (auto ext : ROBOT_XML_EXTS)
    if (ends_with(lower, ext)) {
      const auto root = xml_root(path);
      if (root == "robot") return "urdf";
      if (root == "mujoco") return "mjcf";
      return std::nullopt;
    }
  return std::nullopt;
}

// Tries the exact path first, then falls back to the file name alone, ignoring directories:
// "meshes/arm.stl" can match "other/arm.stl". The result is relative to folder.
std::optional<std::string> find_in_upload(const std::string& folder, const std::string& rel_or_name) {
  const std::string p = join(folder, rel_or_name);
  if (is_regular_file(p) && inside_upload(p, folder)) return relative_path(p, folder);
  const std::string base = basename(rel_or_name);
  std::optional<std::string> hit;
  int hits = 0;
  walk(folder, [&](const std::string& rel) {
    if (basename(rel) == base) {
      hit = rel;
      // A second file of the same name makes the reference ambiguous, and the hits == 1 test below
      // then returns nullopt rather than picking one.
      if (++hits > 1) return false;
    }
    return true;
  });
  return hits == 1 ? hit : std::nullopt;
}

// Finds a directory named pkg by depth-first search, or returns folder itself when there is none.
// An empty pkg matches nothing and so also gives folder.
std::string package_root(const std::string& folder, const std::string& pkg) {
  std::optional<std::string> found;
  // Returning true ends the whole search through every level of recursion; false lets the parent
  // try its next subfolder. A directory that cannot be opened counts as holding no match.
  std::function<bool(const std::string&)> visit = [&](const std::string& dir) {
    std::vector<std::string> subfolders;
    std::error_code error;
    fs::directory_iterator it(dir, error), end;
    if (error) return false;
    for (; it != end; it.increment(error)) {
      if (error) break;
      const std::string name = it->path().filename().string();
      std::error_code kind_error;
      if (it->is_directory(kind_error) && name[0] != '.') subfolders.push_back(name);
    }
    // Directory iteration has no fixed order, so sorting makes the choice repeatable when several
    // packages share a name. All direct children are compared before any is entered, so a match
    // here beats one deeper down the same branch.
    std::sort(subfolders.begin(), subfolders.end());
    if (std::find(subfolders.begin(), subfolders.end(), pkg) != subfolders.end()) {
      found = join(dir, pkg);
      return true;
    }
    for (const auto& name : subfolders) {
      const std::string child = join(dir, name);
      // A link to a parent directory would lead visit back over the same folders, so links are not
      // descended into. A linked directory can still be the match itself.
      std::error_code link_error;
      if (fs::is_symlink(child, link_error)) continue;  // listed, never entered
      if (visit(child)) return true;
    }
    return false;
  };
  visit(folder);
  return found.value_or(folder);
}

// Maps a mesh reference as written in the robot file to a path relative to folder, or nullopt when
// nothing fits or the name is ambiguous. Backslashes are turned into slashes first, so
// Windows-style references go through the same cases.
std::optional<std::string> resolve_mesh(const std::string& folder, const std::string& main_dir,
                                        const std::string& filename) {
  std::string ref = common::strip_blanks(filename);
  for (char& c : ref)
    if (c == '\\') c = '/';
  if (starts_with(ref, "package://") || starts_with(ref, "model://")) {
    const std::string rest = ref.substr(ref.find("://") + 3);
    const auto slash = rest.find('/');
    const std::string pkg = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const std::string p = join(package_root(folder, pkg), tail);
    if (is_regular_file(p) && inside_upload(p, folder)) return relative_path(p, folder);
    if (auto hit = find_in_upload(folder, tail)) return hit;
    return find_in_upload(folder, rest);
  }
  if (starts_with(ref, "file://")) ref = ref.substr(7);
  if (starts_with(ref, "http://") || starts_with(ref, "https://")) return std::nullopt;
  // An absolute path is not opened as given; only its last component is looked for in the upload.
  if (starts_with(ref, "/")) return find_in_upload(folder, basename(ref));
  // Relative references start from the main file's directory, so "../meshes/a.stl" works as long
  // as it stays inside the upload.
  const std::string p = join(main_dir, ref);
  if (is_regular_file(p) && inside_upload(p, folder)) return relative_path(p, folder);
  return find_in_upload(folder, ref);
}

// Guesses whether the base should move freely. A link called "world" in any letter case, or a
// joint already typed "floating", rules it out. Otherwise three or more leaf links are needed:
// four feet give true, a gripper with two fingers gives false.
bool urdf_floating(const Element& root, const std::vector<std::string>& roots, std::size_t leaves,
                   const std::vector<ElementPtr>& joints) {
  for (const auto& name : roots)
    if (py_lower(name) == "world") return false;
  for (const auto& child : root.children)
    if (child->tag == "link") {
      const std::string* name = child->get("name");
      if (py_lower(name ? *name : "") == "world") return false;
    }
  for (const auto& joint : joints) {
    const std::string* type = joint->get("type");
    if (type && *type == "floating") return false;
  }
  return leaves >= 3;
}

// Parses the main file and gathers its facts without changing the tree, which is handed back in
// scan.root for write_prepared_urdf. Only links and joints directly under the root element are
// counted.
UrdfScan urdf_scan(const std::string& folder, const std::string& main) {
  const std::string path = join(folder, main);
  const std::string main_dir = dirname(path);
  ElementPtr root;
  try {
    root = parse_xml_file(path);
  } catch (const XmlSyntaxError& error) {
    not_valid_xml(main, error);
  }
  std::vector<ElementPtr> links, joints;
  for (const auto& child : root->children) {
    if (child->tag == "link") links.push_back(child);
    if (child->tag == "joint") joints.push_back(child);
  }
  // Names are optional: a missing one is kept apart from the empty text.
  using Name = std::optional<std::string>;
  // For parent and child elements, which refer to a link through their link attribute; a link's
  // own name is read from its name attribute instead.
  auto name_of = [](const ElementPtr& e) -> Name {
    const std::string* value = attr(e, "link");
    return value ? Name(*value) : std::nullopt;
  };
  std::set<Name> link_names, children, parents, fixed_children;
  for (const auto& link : links) {
    const std::string* n = link->get("name");
    link_names.insert(n ? Name(*n) : std::nullopt);
  }
  for (const auto& joint : joints) {
    const ElementPtr parent = joint->find_child("parent");
    const ElementPtr child = joint->find_child("child");
    if (child) children.insert(name_of(child));
    if (parent) parents.insert(name_of(parent));
    const std::string* type = joint->get("type");
    if (child && type && *type == "fixed") fixed_children.insert(name_of(child));
  }
  Json roots = Json::array(), leaves = Json::array();
  std::vector<std::string> root_names;
  auto to_json = [](const Name& n) { return n ? Json(*n) : Json(nullptr); };
  // A root is a link that no joint has as child, and a leaf is one that no joint has as parent. In
  // base, arm, tip joined in a chain, base is the root and tip the leaf; a link without joints is
  // both.
  for (const auto& link : links) {
    const std::string* n = link->get("name");
    const Name name = n ? Name(*n) : std::nullopt;
    if (!children.count(name)) {
      roots.push_back(to_json(name));
      if (name) root_names.push_back(*name);
    }
    if (!parents.count(name)) leaves.push_back(to_json(name));
  }
  Json joint_types = Json::object();
  std::int64_t movable = 0;
  for (const auto& joint : joints) {
    const std::string* type = joint->get("type");
    // A joint without a type is tallied under "?" and, not being "fixed", also counts as movable.
    const std::string key = type ? *type : "?";
    joint_types[key] = joint_types.value(key, 0) + 1;
    if (key != "fixed") ++movable;
  }
  std::int64_t meshes = 0;
  Json missing = Json::array(), resolved = Json::object();
  // meshes counts every use, whereas resolved and missing are keyed by the distinct filename text.
  // One file used for both visual and collision adds two to meshes but is looked up once.
  for (const auto& mesh : root->iter(root, "mesh")) {
    const std::string* fn = mesh->get("filename");
    if (!fn || fn->empty()) continue;
    ++meshes;
    if (resolved.contains(*fn)) continue;
    const auto hit = resolve_mesh(folder, main_dir, *fn);
    resolved[*fn] = hit ? Json(*hit) : Json(nullptr);
    if (!hit) missing.push_back(*fn);
  }
  Json massless = Json::array();
  // Lists links moved by a non-fixed joint that have neither a positive mass nor a collision
  // element. Roots and children of fixed joints are skipped; an absent or unreadable mass counts
  // as 0.
  for (const auto& link : links) {
    const std::string* n = link->get("name");
    const Name name = n ? Name(*n) : std::nullopt;
    if (!children.count(name) || fixed_children.count(name)) continue;
    double mass = 0;
    const ElementPtr inertial = link->find_child("inertial");
    const ElementPtr mass_element = inertial ? inertial->find_child("mass") : nullptr;
    if (const std::string* value = attr(mass_element, "value"))
      if (!parse_float(*value, mass)) mass = 0;
    if (mass <= 0 && !link->find_child("collision")) massless.push_back(to_json(name));
  }
  // Collects names that joints refer to but no link declares. The set removes duplicates and sorts
  // them, and bad_none stands in for a reference without a name, which a set of strings cannot
  // hold.
  std::set<std::string> bad;
  bool bad_none = false;
  for (const auto* group : {&children, &parents})
    for (const auto& name : *group)
      if (!link_names.count(name)) {
        if (name) bad.insert(*name);
        else bad_none = true;
      }
  Json bad_links = Json::array();
  for (const auto& name : bad) bad_links.push_back(name);
  if (bad_none) bad_links.push_back(nullptr);  // a nameless reference sorts last
  Json unsupported = Json::array();
  for (const auto& joint : joints) {
    const std::string* type = joint->get("type");
    if (type && *type == "planar") {
      unsupported.push_back("planar");
      break;
    }
  }
  const std::string* robot_name = root->get("name");
  UrdfScan scan;
  scan.root = root;
  scan.fields = Json::object();
  scan.fields["links"] = links.size();
  scan.fields["joints"] = joints.size();
  scan.fields["joint_types"] = joint_types;
  scan.fields["movable_joints"] = movable;
  scan.fields["roots"] = roots;
  scan.fields["leaves"] = leaves;
  scan.fields["meshes"] = meshes;
  scan.fields["missing"] = missing;
  scan.fields["resolved"] = resolved;
  scan.fields["massless"] = massless;
  scan.fields["name"] = robot_name ? *robot_name : "";
  scan.fields["bad_links"] = bad_links;
  scan.fields["unsupported"] = unsupported;
  // root_names leaves out nameless roots, but the leaf count includes nameless leaves.
  scan.fields["floating"] = urdf_floating(*root, root_names, leaves.size(), joints);
  return scan;
}

// Rewrites mesh filenames in scan.root itself, then saves the tree next to the main file.
// Afterwards the tree's filenames need no longer match the keys of resolved, so use a fresh scan
// for another run.
std::string write_prepared_urdf(const std::string& folder, const std::string& main, UrdfScan& scan) {
  const std::string path = join(folder, main);
  const std::string out = join(dirname(path), stem_of(basename(main)) + ".yarvel.urdf");
  const std::string out_dir = dirname(out);
  const Json& resolved = scan.fields.at("resolved");
  for (const auto& mesh : scan.root->iter(scan.root, "mesh")) {
    const std::string* fn = mesh->get("filename");
    // An unresolved mesh has a null entry and keeps its original filename in the output.
    if (!fn || fn->empty() || !resolved.contains(*fn) || !resolved[*fn].is_string()) continue;
    const std::string r = resolved[*fn].get<std::string>();
    if (r.empty()) continue;
    // resolved is relative to folder, but the filename must be relative to the written file. With
    // main "urdf/arm.urdf" and a hit "meshes/a.stl", the attribute becomes "../meshes/a.stl".
    mesh->set("filename", relative_path(join(folder, r), out_dir.empty() ? "." : out_dir));
  }
  write_xml_file(*scan.root, out);
  return relative_path(out, folder);
}

// XML forbids "--" inside a comment and a dash directly before the closing "-->". This blanks such
// dashes and returns the new text, or nullopt if nothing changed, the file exceeds the limit or it
// has a DOCTYPE. A file that cannot be opened throws.
std::optional<std::string> repair_mjcf_comments(const std::string& path) {
  constexpr std::size_t kLimit = 16777216;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    const int code = errno;
    const std::string text = "[Errno " + std::to_string(code) + "] " + std::strerror(code) +
                             ": '" + path + "'";
    if (code == ENOENT) throw FileNotFound(text);
    throw FileError(text);
  }
  // One byte more than the limit is requested, so an oversized file shows up as data.size() >
  // kLimit without reading the rest.
  std::string data(kLimit + 1, '\0');
  data.resize(std::fread(data.data(), 1, data.size(), file));
  std::fclose(file);
  if (data.size() > kLimit || data.find("<!DOCTYPE") != std::string::npos) return std::nullopt;
  std::string repaired = data;
  // Leftmost, non-overlapping sections: CDATA, then processing instructions, then comments.
  bool no_cdata_end = false, no_pi_end = false, no_comment_end = false;
  std::size_t i = 0;
  // The scan reads data and writes to repaired. Each dash is replaced by one space, so the lengths
  // stay equal and an offset found in one is valid in the other.
  while ((i = data.find('<', i)) != std::string::npos) {
    // Gives the offset of the closing mark, or npos if the section does not open at i or never
    // closes. Since i only moves forward, one failed search for a closing mark holds for the rest
    // of the file; none records that and avoids rescanning to the end for each later opening.
    auto section = [&](std::string_view open, std::string_view close, bool& none) -> std::size_t {
      if (none || data.compare(i, open.size(), open) != 0) return std::string::npos;
      const std::size_t end = data.find(close, i + open.size());
      if (end == std::string::npos) none = true;
      return end;
    };
    std::size_t end;
    // CDATA and processing instructions are jumped over whole, so a "<!--" inside them is not
    // mistaken for a comment.
    if ((end = section("<![CDATA[", "]]>", no_cdata_end)) != std::string::npos) {
      i = end + 3;
    } else if ((end = section("<?", "?>", no_pi_end)) != std::string::npos) {
      i = end + 2;
    } else if ((end = section("<!--", "-->", no_comment_end)) != std::string::npos) {
      const std::size_t body = i + 4;
      std::size_t k = body;
      while (k < end) {
        if (data[k] != '-') {
          ++k;
          continue;
        }
        std::size_t run = k;
        while (run < end && data[run] == '-') ++run;
        // In "<!-- left-arm -- old --->" the single dash in left-arm stays, the pair becomes two
        // spaces, and the extra dash touching the closing mark is blanked because its run reaches
        // end.
        if (run - k >= 2 || run == end)
          for (std::size_t h = k; h < run; ++h) repaired[h] = ' ';
        k = run;
      }
      i = end + 3;
    } else {
      // An ordinary tag or an unclosed section: step past this "<" and look for the next.
      ++i;
    }
  }
  if (repaired == data) return std::nullopt;
  return repaired;
}

namespace {

// Holds the state of one expansion. The directory members must be set before load runs, and result
// gathers findings from the main file and every nested include.
struct Expander {
  std::string folder, main, main_dir;
  std::optional<std::string> main_mesh, main_tex;
  MjcfExpansion result;

  // Returns the mesh and texture directories. Meshes use meshdir, then assetdir; textures use
  // texturedir, then assetdir, then meshdir. With only meshdir="m", both are "m". An attribute
  // that is present but empty still wins over the fallback.
  static std::pair<std::optional<std::string>, std::optional<std::string>> dirs(const Element& root) {
    const ElementPtr c = root.find_child("compiler");
    if (!c) return {std::nullopt, std::nullopt};
    const std::string* a = c->get("assetdir");
    const std::string* mesh = c->get("meshdir");
    const std::string* tex = c->get("texturedir");
    std::optional<std::string> asset = a ? std::optional<std::string>(*a) : std::nullopt;
    std::optional<std::string> mesh_dir = mesh ? std::optional<std::string>(*mesh) : asset;
    std::optional<std::string> tex_dir =
        tex ? std::optional<std::string>(*tex)
            : (asset ? asset : (mesh ? std::optional<std::string>(*mesh) : std::nullopt));
    return {mesh_dir, tex_dir};
  }

  // Only an invalid token error, which a bad comment can cause, triggers the repair, and only for
  // files inside the upload. If the repaired text fails too, the first error is the one reported.
  ElementPtr parse(const std::string& p) {
    try {
      return parse_xml_file(p);
    } catch (const XmlSyntaxError& error) {
      if (error.code() == XML_ERROR_INVALID_TOKEN && inside_upload(p, folder)) {
        if (auto repaired = repair_mjcf_comments(p)) {
          try {
            return parse_xml_bytes(*repaired);
          } catch (const XmlSyntaxError&) {
          }
        }
      }
      not_valid_xml(p, error);
    }
  }

  // Keeps entries in the order first seen; a repeated name takes the latest path.
  void set_resolved(const std::string& fn, const std::string& rel) {
    for (auto& [key, value] : result.resolved)
      if (key == fn) {
        value = rel;
        return;
      }
    result.resolved.emplace_back(fn, rel);
  }

  // Edits r in place and returns it. The order matters: read the compiler directories, rewrite
  // asset paths with them, erase them, then expand includes. stack holds the files being expanded
  // from the main file down to this one.
  ElementPtr load(const std::string& p, const ElementPtr& r, const std::set<std::string>& stack) {
    const auto [own_mesh, own_tex] = dirs(*r);
    const std::string p_dir = dirname(p);
    for (const bool is_mesh : {true, false}) {
      const auto& main_d = is_mesh ? main_mesh : main_tex;
      const auto& own_d = is_mesh ? own_mesh : own_tex;
      for (const auto& m : r->iter(r, is_mesh ? "mesh" : "texture")) {
        const std::string* fn_ptr = m->get("file");
        if (!fn_ptr || fn_ptr->empty()) continue;
        const std::string fn = *fn_ptr;
        // Tried in order: the main file's asset directory, beside the current file, then the
        // current file's own asset directory. With main_dir "u", main meshdir "m", and
        // "u/parts/p.xml" declaring meshdir "x", "a.stl" is tried as "u/m/a.stl", "u/parts/a.stl"
        // and "u/parts/x/a.stl".
        const std::vector<std::string> cands = {
            join(join(main_dir, main_d && !main_d->empty() ? *main_d : "."), fn), join(p_dir, fn),
            join(join(p_dir, own_d && !own_d->empty() ? *own_d : "."), fn)};
        std::optional<std::string> hit;
        for (const auto& c : cands)
          if (is_regular_file(c) && inside_upload(c, folder)) {
            hit = c;
            break;
          }
        if (!hit)
          if (auto rel = find_in_upload(folder, fn); rel && !rel->empty()) hit = join(folder, *rel);
        if (!hit) {
          // Only meshes are recorded as missing. The element keeps its original file text, which
          // mjcf_drop_missing later matches against this list.
          auto& missing = result.missing_mesh;
          if (is_mesh && std::find(missing.begin(), missing.end(), fn) == missing.end())
            missing.push_back(fn);
          continue;
        }
        // Relative to the main file's directory even for an included file, because its elements
        // end up in the main document.
        m->set("file", relative_path(*hit, main_dir.empty() ? "." : main_dir));
        set_resolved(fn, relative_path(*hit, folder));
      }
    }
    // The paths now start at main_dir, so a remaining meshdir would be prefixed a second time and
    // strippath would cut their directories off.
    if (const ElementPtr c = r->find_child("compiler"))
      for (const char* name : {"meshdir", "assetdir", "texturedir", "strippath"}) c->erase(name);
    for (const auto& parent : r->iter(r)) {
      // Collected first because the loop below erases from and inserts into parent->children.
      std::vector<ElementPtr> includes;
      for (const auto& child : parent->children)
        if (child->tag == "include") includes.push_back(child);
      for (const auto& inc : includes) {
        const std::string* f = inc->get("file");
        std::optional<std::string> q;
        if (f && !f->empty()) q = normpath(join(p_dir, *f));
        auto& kids = parent->children;
        // Looked up again for each include, since earlier ones may have shifted the positions. The
        // included content goes in at this index, which keeps document order.
        const auto idx = std::find(kids.begin(), kids.end(), inc) - kids.begin();
        kids.erase(kids.begin() + idx);
        if (!q || !is_regular_file(*q) || !inside_upload(*q, folder)) {
          auto& missing = result.missing_inc;
          if (f && !f->empty() &&
              std::find(missing.begin(), missing.end(), basename(*f)) == missing.end())
            missing.push_back(basename(*f));
          continue;
        }
        if (stack.count(*q))
          fail("unsupported_format", basename(main) + " includes itself in a loop (" +
                                         basename(*q) +
                                         "). Tap Fix with AI to untangle it on a copy.");
        // Each include gets its own copy of the chain, so two siblings may include the same file;
        // only a file that is still being expanded counts as a loop.
        std::set<std::string> chain = stack;
        chain.insert(*q);
        const ElementPtr sub = load(*q, parse(*q), chain);
        // Only the children of the included root are spliced in; the root element itself and its
        // attributes are left behind.
        kids.insert(kids.begin() + idx, sub->children.begin(), sub->children.end());
      }
    }
    return r;
  }
};

}  // namespace

MjcfExpansion mjcf_expand(const std::string& folder, const std::string& main) {
  Expander x;
  x.folder = folder;
  x.main = main;
  const std::string path = join(folder, main);
  x.main_dir = dirname(path);
  ElementPtr root = x.parse(path);
  // Must come before load, which erases these attributes from the tree.
  std::tie(x.main_mesh, x.main_tex) = Expander::dirs(*root);
  x.load(path, root, {path});
  x.result.root = root;
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // result would be copied.
  return std::move(x.result);
}

// Removes mesh assets whose file text is in missing, then the geoms that use them, since a geom
// naming an absent mesh would be a dangling reference. Returns the names of the removed meshes.
std::set<std::string> mjcf_drop_missing(Element& root_element, const std::set<std::string>& missing) {
  std::set<std::string> names;
  // A non-owning handle: the caller owns the tree.
  const ElementPtr root(ElementPtr(), &root_element);
  for (const auto& asset : root->iter(root, "asset")) {
    auto& kids = asset->children;
    for (auto it = kids.begin(); it != kids.end();) {
      const std::string* file = (*it)->get("file");
      if ((*it)->tag == "mesh" && file && missing.count(*file)) {
        const std::string* name = (*it)->get("name");
        // A mesh without a name is known by its file stem, so "parts/arm.stl" is removed under the
        // name "arm" and geoms with mesh="arm" go with it.
        names.insert(name && !name->empty() ? *name : stem_of(basename(*file)));
        it = kids.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (names.empty()) return names;
  for (const auto& parent : root->iter(root)) {
    auto& kids = parent->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](const ElementPtr& e) {
                                const std::string* mesh = e->get("mesh");
                                return e->tag == "geom" && mesh && names.count(*mesh);
                              }),
               kids.end());
  }
  return names;
}

// Expands from disk again rather than taking an earlier result. The output must sit in the main
// file's directory, because load made the asset paths relative to it.
std::string write_prepared_mjcf(const std::string& folder, const std::string& main) {
  MjcfExpansion expansion = mjcf_expand(folder, main);
  mjcf_drop_missing(*expansion.root, {expansion.missing_mesh.begin(), expansion.missing_mesh.end()});
  const std::string out = join(dirname(join(folder, main)), stem_of(basename(main)) + ".yarvel.xml");
  write_xml_file(*expansion.root, out);
  return relative_path(out, folder);
}

}  // namespace yarvel::engine::import
