/*
 * Reads an MJCF model from XML text or a file into a tree of Node values with includes already
 * spliced in, then answers attribute queries on it. Document::load parses the XML, lets Loader
 * convert it, and walks the root's children once to collect compiler settings and default classes.
 * The attribute queries and orientation draw on those classes and settings, so load has to finish
 * first. Malformed input raises ImportError.
 */
#include "mjcf_document.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rirura/importers/errors.h"

namespace rirura::mjcf {

namespace fs = std::filesystem;

namespace {

// Deep enough for any hand-written model, shallow enough that a damaged file cannot exhaust
// the stack.
constexpr int kMaxDepth = 200;
// Compared with the include stack, which already holds the main file when loading from a path:
// that leaves room for 31 nested includes, against 32 when loading from XML text.
constexpr int kMaxIncludeDepth = 32;

std::string read_file(const std::string& path, const std::string& context) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImportError(context + "cannot open '" + path + "'");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// State shared by the mutual recursion of convert and include. include_stack holds the chain of
// files being expanded, not every file seen, so one file may be included twice side by side.
// resolver is a reference and must outlive the Loader.
struct Loader {
  const PathResolver& resolver;
  std::string base_dir;
  std::vector<std::string> include_stack;

  Node convert(const tinyxml2::XMLElement* e, const std::string& file, int depth) {
    if (depth > kMaxDepth) {
      throw ImportError(file + ":" + std::to_string(e->GetLineNum()) +
                        ": elements nested more than " + std::to_string(kMaxDepth) + " deep");
    }
    Node n;
    n.tag = e->Name();
    n.file = file;
    n.line = e->GetLineNum();
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
      // Keeps names unique within attrs, so the first match in Node::get is the only one.
      for (const auto& [k, v] : n.attrs)
        if (k == a->Name()) Document::fail(n, std::string("repeated attribute '") + a->Name() + "'");
      n.attrs.emplace_back(a->Name(), a->Value());
    }
    for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
      if (std::string_view(c->Name()) == "include") {
        // The <include> element is converted only to obtain its attributes and position for
        // messages. What lands in the tree, at the same place among the siblings, is the content
        // of the file it names.
        Node inc = convert(c, file, depth + 1);
        for (Node& child : include(inc, depth)) n.children.push_back(std::move(child));
      } else {
        n.children.push_back(convert(c, file, depth + 1));
      }
    }
    return n;
  }

  // Returns the nodes that replace an <include>. depth carries on from the including element, so
  // the nesting limit in convert counts across files rather than starting again in each one.
  std::vector<Node> include(const Node& inc, int depth) {
    const std::string* name = inc.get("file");
    if (!name || name->empty()) Document::fail(inc, "<include> needs a 'file' attribute");
    std::string path;
    if (resolver) {
      path = resolver(base_dir.empty() ? std::nullopt : std::optional<std::string>(base_dir), *name);
    } else {
      fs::path p(*name);
      if (p.is_relative()) {
        // MuJoCo resolves includes against the main file's folder; the including file's folder
        // is tried first so nested folders of includes work too.
        const fs::path own = fs::path(inc.file).parent_path() / p;
        p = fs::exists(own) ? own : fs::path(base_dir) / p;
      }
      path = p.string();
    }
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    // The canonical form lets different spellings of one path, such as 'a.xml' and 'sub/../a.xml',
    // match in the loop check.
    const std::string key = ec ? path : canonical.string();
    if (std::find(include_stack.begin(), include_stack.end(), key) != include_stack.end())
      Document::fail(inc, "<include> loop: '" + *name + "' includes itself");
    if (include_stack.size() >= size_t(kMaxIncludeDepth))
      Document::fail(inc, "<include> nested too deep");
    if (!fs::is_regular_file(path, ec)) Document::fail(inc, "included file '" + path + "' not found");
    include_stack.push_back(key);
    tinyxml2::XMLDocument doc;
    const std::string text = read_file(path, Document::where(inc) + ": ");
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
      throw ImportError(path + ":" + std::to_string(doc.ErrorLineNum()) + ": " +
                        doc.ErrorStr());
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) throw ImportError(path + ": no root element");
    // The file's key must stay on the stack during this call, since nested includes are checked
    // against it. The pop is skipped when something throws, which does no harm because the
    // exception also ends the load that owns this Loader.
    Node top = convert(root, path, depth + 1);
    include_stack.pop_back();
    // An included file holds a <mujoco> element whose children are spliced in; anything else
    // is spliced as it stands.
    if (top.tag == "mujoco") return std::move(top.children);
    std::vector<Node> one;
    one.push_back(std::move(top));
    return one;
  }
};

bool parse_bool_text(const Node& n, const std::string& name, const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  Document::fail(n, "attribute '" + name + "' must be 'true' or 'false', got '" + v + "'");
}

// Changes only the settings whose attributes are present, so several <compiler> elements add up in
// document order. Attribute names not listed here are ignored.
void read_compiler(const Node& n, Compiler& c) {
  for (const auto& [k, v] : n.attrs) {
    if (k == "angle") {
      if (v != "degree" && v != "radian") Document::fail(n, "angle must be 'degree' or 'radian'");
      c.degrees = v == "degree";
    } else if (k == "eulerseq") {
      if (v.size() != 3 || v.find_first_not_of("xyzXYZ") != std::string::npos)
        Document::fail(n, "eulerseq must be three of x, y, z, X, Y, Z, got '" + v + "'");
      c.eulerseq = v;
    } else if (k == "meshdir") {
      c.meshdir = v;
    } else if (k == "texturedir") {
      c.texturedir = v;
    } else if (k == "assetdir") {
      // assetdir only fills folders that are still empty: meshdir='m' with assetdir='a' gives 'm'
      // for meshes and 'a' for textures.
      if (c.meshdir.empty()) c.meshdir = v;
      if (c.texturedir.empty()) c.texturedir = v;
    } else if (k == "autolimits") {
      c.autolimits = parse_bool_text(n, k, v);
      c.autolimits_given = true;
    } else if (k == "inertiafromgeom") {
      if (v == "auto") c.inertiafromgeom = Compiler::InertiaFromGeom::AUTO;
      else c.inertiafromgeom = parse_bool_text(n, k, v) ? Compiler::InertiaFromGeom::TRUE
                                                        : Compiler::InertiaFromGeom::FALSE;
    } else if (k == "coordinate") {
      if (v != "local") Document::fail(n, "coordinate='" + v + "' is not supported; use 'local'");
    } else if (k == "boundmass" || k == "boundinertia") {
      char* end = nullptr;
      const double x = std::strtod(v.c_str(), &end);
      // A non-null character at end means trailing text, so '1kg' is refused rather than read as
      // 1.
      if (!end || *end || !std::isfinite(x) || x < 0)
        Document::fail(n, k + " must be a non-negative number");
      (k == "boundmass" ? c.boundmass : c.boundinertia) = x;
    }
  }
}

// Stores each class fully merged with its ancestors, so a later lookup needs one class entry and
// no walk up a parent chain.
void read_defaults(Document& doc, const Node& n, const ClassDefaults& inherited,
                   const std::string& name) {
  if (doc.classes.count(name)) Document::fail(n, "default class '" + name + "' defined twice");
  ClassDefaults own = inherited;
  // Settings are merged in a first pass and nested classes read in a second, so a nested class
  // inherits all of its parent's settings even when it is written before them.
  for (const Node& c : n.children) {
    if (c.tag == "default") continue;
    auto& slot = own[c.tag];
    for (const auto& [k, v] : c.attrs) slot[k] = v;
  }
  // Must be stored before the recursion, so that a nested class reusing this name is caught as a
  // duplicate.
  doc.classes[name] = own;
  for (const Node& c : n.children) {
    if (c.tag != "default") continue;
    const std::string* child = c.get("class");
    if (!child || child->empty()) Document::fail(c, "a nested <default> needs a 'class'");
    read_defaults(doc, c, own, *child);
  }
}

}  // namespace

// Looks at the node's own attributes only; Document::attr adds class defaults. The pointer refers
// into this node and is valid only while its attrs stay unchanged.
const std::string* Node::get(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

std::string Document::where(const Node& node) {
  std::string s = node.file + ":" + std::to_string(node.line) + " <" + node.tag;
  if (const std::string* name = node.get("name")) s += " name='" + *name + "'";
  return s + ">";
}

// Does not return. Callers such as parse_bool_text rely on that and have no code for the case
// after it.
void Document::fail(const Node& node, const std::string& message) {
  throw ImportError(where(node) + ": " + message);
}

Document Document::load(const std::string& source, const PathResolver& resolver) {
  Document doc;
  doc.resolver_ = resolver;
  std::string text;
  size_t first = source.find_first_not_of(" \t\r\n");
  // A first non-blank character of '<' marks the source as XML text; otherwise it is taken as a
  // path. With text, base_dir is left unset, so there is no model folder to resolve relative names
  // against.
  if (first != std::string::npos && source[first] == '<') {
    doc.main_file = "<string>";
    text = source;
  } else {
    doc.main_file = source;
    doc.base_dir = fs::path(source).parent_path().string();
    text = read_file(source, "");
  }
  tinyxml2::XMLDocument xml;
  if (xml.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    throw ImportError(doc.main_file + ":" + std::to_string(xml.ErrorLineNum()) + ": " +
                      xml.ErrorStr());
  }
  const tinyxml2::XMLElement* root = xml.RootElement();
  if (!root) throw ImportError(doc.main_file + ": no root element");
  Loader loader{resolver, doc.base_dir, {}};
  if (doc.main_file != "<string>") {
    std::error_code ec;
    // Seeding the stack with the main file makes an include that leads back to it count as a loop.
    loader.include_stack.push_back(fs::weakly_canonical(doc.main_file, ec).string());
  }
  doc.root = loader.convert(root, doc.main_file, 0);
  if (doc.root.tag != "mujoco")
    fail(doc.root, "the root element must be <mujoco>, got <" + doc.root.tag + ">");
  // Creates an empty 'main', so that class exists even in a model without a <default>.
  doc.classes["main"];
  bool seen_main = false;
  for (const Node& c : doc.root.children) {
    if (c.tag == "compiler") read_compiler(c, doc.compiler);
    if (c.tag == "default") {
      const std::string* name = c.get("class");
      const std::string cls = name ? *name : "main";
      // The placeholder has to go before the first real 'main' is read, or read_defaults would
      // report it as a duplicate. A second top-level 'main' is not erased and does fail there.
      if (cls == "main" && !seen_main) {
        doc.classes.erase("main");
        seen_main = true;
      }
      read_defaults(doc, c, doc.classes.count("main") ? doc.classes["main"] : ClassDefaults{}, cls);
    }
  }
  return doc;
}

// Searches the node itself, then its class's settings for the node's tag, then those for
// fallback_tag. Returns null if none has the attribute or the class is unknown. The pointer may
// refer into the node or into classes, so changing either can invalidate it.
const std::string* Document::attr(const Node& node, const std::string& cls, std::string_view name,
                                  std::string_view fallback_tag) const {
  if (const std::string* v = node.get(name)) return v;
  const auto c = classes.find(cls);
  if (c == classes.end()) return nullptr;
  for (std::string_view tag : {std::string_view(node.tag), fallback_tag}) {
    if (tag.empty()) continue;
    const auto t = c->second.find(std::string(tag));
    if (t == c->second.end()) continue;
    const auto a = t->second.find(std::string(name));
    if (a != t->second.end()) return &a->second;
  }
  return nullptr;
}

std::string Document::class_of(const Node& node, const std::string& inherited) const {
  const std::string* own = node.get("class");
  const std::string cls = own ? *own : inherited;
  if (!classes.count(cls)) fail(node, "unknown default class '" + cls + "'");
  return cls;
}

// Gives nullopt when the attribute is absent, and fails when it is present but malformed. A count
// of 0 accepts any length, and a min_count of 0 demands exactly count. With count 3 and min_count
// 1, '0.5 0.1' is accepted and four numbers are not.
std::optional<std::vector<double>> Document::reals(const Node& node, const std::string& cls,
                                                   std::string_view name, size_t count,
                                                   size_t min_count,
                                                   std::string_view fallback_tag) const {
  const std::string* text = attr(node, cls, name, fallback_tag);
  if (!text) return std::nullopt;
  std::vector<double> out;
  const char* p = text->c_str();
  while (true) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(p, &end);
    // end stays at p when no number starts there, which catches commas and words. The finite test
    // also refuses 'nan' and values too large for a double, such as 1e999, which strtod turns into
    // infinity.
    if (end == p || !std::isfinite(x)) {
      fail(node, "attribute '" + std::string(name) + "' holds '" + *text +
                     "', which is not a list of finite numbers");
    }
    out.push_back(x);
    p = end;
  }
  const size_t low = min_count ? min_count : count;
  if (count && (out.size() < low || out.size() > count)) {
    fail(node, "attribute '" + std::string(name) + "' needs " +
                   (low == count ? std::to_string(count)
                                 : std::to_string(low) + " to " + std::to_string(count)) +
                   " numbers, got " + std::to_string(out.size()));
  }
  return out;
}

std::optional<double> Document::real(const Node& node, const std::string& cls,
                                     std::string_view name, std::string_view fallback_tag) const {
  const auto v = reals(node, cls, name, 1, 0, fallback_tag);
  if (!v) return std::nullopt;
  // Element 0 exists because a count of 1 with a min_count of 0 makes reals refuse any other
  // length.
  return (*v)[0];
}

Eigen::Quaterniond Document::orientation(const Node& node, const std::string& cls) const {
  using Q = Eigen::Quaterniond;
  using V = Eigen::Vector3d;
  int own = 0;
  for (const char* k : {"quat", "axisangle", "euler", "xyaxes", "zaxis"})
    if (node.get(k)) ++own;
  if (own > 1) fail(node, "more than one orientation given (quat, axisangle, euler, xyaxes, zaxis)");
  // The element's own form wins over one its class gives.
  const std::string from = own ? std::string() : cls;
  Q q = Q::Identity();
  const auto unit = [&](V v, const char* what) {
    if (v.norm() < 1e-12) fail(node, std::string(what) + " must not be zero");
    return V(v.normalized());
  };
  if (const auto v = reals(node, from, "quat", 4)) {
    // Eigen's constructor takes w first, so the text is read in the order w x y z.
    q = Q((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
    if (q.norm() < 1e-12) fail(node, "quat must not be zero");
    q.normalize();
  }
  if (const auto v = reals(node, from, "axisangle", 4)) {
    q = Q(Eigen::AngleAxisd(angle((*v)[3]), unit(V((*v)[0], (*v)[1], (*v)[2]), "axisangle axis")));
  }
  if (const auto v = reals(node, from, "euler", 3)) {
    q = Q::Identity();
    for (int i = 0; i < 3; ++i) {
      const char c = compiler.eulerseq[size_t(i)];
      V axis = V::Zero();
      // Maps the letter to an index: 'x' gives 0, 'y' 1 and 'z' 2. read_compiler lets no other
      // letters through, which keeps the index inside the vector.
      axis[std::tolower(c) - 'x'] = 1.0;
      const Q r(Eigen::AngleAxisd(angle((*v)[size_t(i)]), axis));
      // Multiplying on the right turns about axes already rotated, on the left about fixed ones.
      // So 'xyz' builds Rx*Ry*Rz, while 'XYZ' builds Rz*Ry*Rx.
      q = std::islower(c) ? Q(q * r) : Q(r * q);  // lower case: moving axes
    }
  }
  if (const auto v = reals(node, from, "xyaxes", 6)) {
    const V x = unit(V((*v)[0], (*v)[1], (*v)[2]), "xyaxes x axis");
    V y(V((*v)[3], (*v)[4], (*v)[5]));
    // Removes the part of y that lies along x. With x = (1,0,0) and y = (1,1,0) the dot product is
    // 1, leaving (0,1,0). Parallel axes leave nothing, and unit reports that as an error.
    y = unit(y - x * x.dot(y), "xyaxes y axis (orthogonal part)");
    Eigen::Matrix3d r;
    r.col(0) = x;
    r.col(1) = y;
    // The cross product completes a right-handed frame, so r is a pure rotation, as the conversion
    // to a quaternion requires.
    r.col(2) = x.cross(y);
    q = Q(r);
  }
  if (const auto v = reals(node, from, "zaxis", 3)) {
    // A z axis alone leaves the spin about it open; this takes the shortest turn from (0,0,1) to
    // the given direction.
    q = Q::FromTwoVectors(V::UnitZ(), unit(V((*v)[0], (*v)[1], (*v)[2]), "zaxis"));
  }
  return q.normalized();
}

// Turns an asset path into one to open: base_dir 'models', dir 'meshes' and path 'a.stl' give
// 'models/meshes/a.stl'. An absolute dir replaces base_dir. A resolver, when set, gets the joined
// folder and the untouched path, and decides the result, even for an absolute path.
std::string Document::resolve(const std::string& path, const std::string& dir) const {
  if (resolver_) {
    const fs::path folder = fs::path(base_dir) / dir;
    return resolver_(folder.empty() ? std::nullopt : std::optional<std::string>(folder.string()),
                     path);
  }
  const fs::path p(path);
  if (p.is_absolute()) return p.string();
  fs::path d(dir);
  if (d.is_relative()) d = fs::path(base_dir) / d;
  return (d / p).string();
}

}  // namespace rirura::mjcf
