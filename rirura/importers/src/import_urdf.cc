/*
 * Turns a URDF robot, given as a file or as text, into bodies, shapes, joints and articulations of
 * a ModelBuilder. The XML is first read into a Robot of plain specs that refer to each other by
 * index, and the checks of names, numbers and tree structure happen there, before the builder is
 * changed. parse_urdf then orders each kinematic tree, computes link poses, and adds the bodies
 * with their shapes before the joints that connect them. Mimic relations, collision filters and
 * the optional collapse come last because they need the finished indices.
 */
#include "rirura/importers/urdf.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <utility>

#include "rirura/geometry/inertia.h"
#include "rirura/importers/errors.h"
#include "rirura/importers/mesh_loader.h"
#include "import_helpers.h"

namespace rirura {
namespace fs = std::filesystem;
namespace {

enum class GeomKind { BOX, SPHERE, CYLINDER, CAPSULE, MESH };

// Dimensions are stored with options.scale already applied, so later code must not scale them
// again. The mesh pointer is set for the MESH kind alone, and there the scale sits in mesh_scale.
struct Geometry {
  GeomKind kind = GeomKind::BOX;
  rz::vec3f size;  // box full size; sphere (r); cylinder/capsule (r, length)
  std::shared_ptr<Mesh> mesh;
  rz::vec3f mesh_scale{1.0f, 1.0f, 1.0f};
};

struct ShapeSpec {
  std::string name;
  rz::transformf origin;
  Geometry geometry;
  // Empty when neither the shape's own material nor a named one gives a colour; the shape options
  // then get no colour or opacity.
  std::optional<rz::vec4f> rgba;
};

struct LinkSpec {
  std::string name;
  int line = 0;
  // Tells a link without <inertial> from one whose mass is really zero, since both leave mass at
  // 0.
  bool has_inertial = false;
  float mass = 0.0f;
  rz::vec3f com;
  rz::mat33f inertia;  // in the link frame
  std::vector<ShapeSpec> visuals, collisions;
};

struct JointSpec {
  std::string name, type;
  int line = 0;
  int parent = -1, child = -1;  // link indices
  rz::transformf origin;
  rz::vec3f axis{1.0f, 0.0f, 0.0f};
  bool has_limit = false;
  // For prismatic joints lower and upper are lengths with options.scale applied; for the other
  // types they stay as written. All four values are 0 when has_limit is false.
  float lower = 0.0f, upper = 0.0f, effort = 0.0f, velocity = 0.0f;
  float damping = 0.0f, friction = 0.0f;
  // Kept as a name while parsing, because a joint may mimic one that appears later in the file.
  std::optional<std::string> mimic_joint;
  double mimic_multiplier = 1.0, mimic_offset = 0.0;
};

// The file, line and element every message starts with.
struct Where {
  std::string file;
  // Builds a prefix such as: robot.urdf:12: <joint name="hip">. A null element gives the file
  // alone, which suits errors that arise before there is an element to point at.
  std::string at(const tinyxml2::XMLElement* element) const {
    std::ostringstream text;
    text << file;
    if (element != nullptr) {
      text << ":" << element->GetLineNum() << ": <" << element->Name();
      if (const char* name = element->Attribute("name")) text << " name=\"" << name << "\"";
      text << ">";
    }
    return text.str();
  }
  [[noreturn]] void fail(const tinyxml2::XMLElement* element, const std::string& why) const {
    throw ImportError(at(element) + ": " + why);
  }
};

// Reads exactly `count` finite numbers separated by whitespace. The fallback replaces an absent
// attribute only: one that is present but empty, or holds two numbers where three are due, is an
// error.
std::vector<double> numbers(const Where& where, const tinyxml2::XMLElement* element,
                            const char* attribute, std::size_t count,
                            std::optional<std::vector<double>> fallback = std::nullopt) {
  const char* text = element == nullptr ? nullptr : element->Attribute(attribute);
  if (text == nullptr) {
    if (fallback) return *fallback;
    where.fail(element, std::string("missing attribute '") + attribute + "'");
  }
  std::vector<double> values;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) {
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    // The whole token must be consumed, so "0.5m" is refused at the "m". The finite test catches
    // "nan", "inf" and values too large for a double, such as "1e999", which strtod returns as
    // infinity.
    if (end == token.c_str() || *end != '\0' || !std::isfinite(value)) {
      where.fail(element, std::string("attribute '") + attribute + "' holds '" + text +
                              "', not " + std::to_string(count) + " finite numbers");
    }
    values.push_back(value);
  }
  if (values.size() != count) {
    where.fail(element, std::string("attribute '") + attribute + "' holds '" + text +
                            "', not " + std::to_string(count) + " finite numbers");
  }
  return values;
}

double number(const Where& where, const tinyxml2::XMLElement* element, const char* attribute,
              std::optional<double> fallback = std::nullopt) {
  std::optional<std::vector<double>> fb;
  if (fallback) fb = std::vector<double>{*fallback};
  return numbers(where, element, attribute, 1, fb)[0];
}

// The scale multiplies the translation and leaves the rotation alone. An absent <origin> is the
// identity, and an absent xyz or rpy counts as zeros.
rz::transformf parse_origin(const Where& where, const tinyxml2::XMLElement* parent, float scale) {
  const tinyxml2::XMLElement* origin = parent->FirstChildElement("origin");
  if (origin == nullptr) return rz::transformf::identity();
  const auto xyz = numbers(where, origin, "xyz", 3, std::vector<double>{0, 0, 0});
  const auto rpy = numbers(where, origin, "rpy", 3, std::vector<double>{0, 0, 0});
  return rz::transformf(rz::vec3f(float(xyz[0]) * scale, float(xyz[1]) * scale, float(xyz[2]) * scale),
                        rz::normalize(rz::quat_rpy(float(rpy[0]), float(rpy[1]), float(rpy[2]))));
}

std::string strip_prefix(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// The <name> of a package.xml, or empty.
std::string package_xml_name(const fs::path& folder) {
  // The error-code overload reports a folder that cannot be examined as "no manifest" where the
  // other one would throw. Together with the empty result for broken XML, this lets the package
  // search move on to the next folder.
  std::error_code ec;
  const fs::path manifest = folder / "package.xml";
  if (!fs::is_regular_file(manifest, ec)) return {};
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(manifest.string().c_str()) != tinyxml2::XML_SUCCESS) return {};
  const tinyxml2::XMLElement* root = doc.RootElement();
  const tinyxml2::XMLElement* name = root ? root->FirstChildElement("name") : nullptr;
  return name && name->GetText() ? std::string(name->GetText()) : std::string();
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Splits the variable at colons and drops empty pieces, so "/a::/b" gives "/a" and "/b". An unset
// variable gives an empty list.
std::vector<std::string> ros_package_path() {
  std::vector<std::string> folders;
  if (const char* value = std::getenv("ROS_PACKAGE_PATH")) {
    std::istringstream in{std::string(value)};
    std::string folder;
    while (std::getline(in, folder, ':')) {
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  return folders;
}

// A package named `name` under or at `folder` that holds `rest`.
std::optional<fs::path> in_package_folder(const fs::path& folder, const std::string& name,
                                          const fs::path& rest) {
  // For name "arm" and rest "meshes/a.stl", the folder /ws is tried as /ws/arm/meshes/a.stl. The
  // second test covers a folder that is the package itself, by its own name or by its manifest.
  // Both need the final path to exist, so a package copy that lacks the file does not end the
  // search.
  if (path_exists(folder / name / rest)) return folder / name / rest;
  if ((folder.filename() == name || package_xml_name(folder) == name) && path_exists(folder / rest)) {
    return folder / rest;
  }
  return std::nullopt;
}

// Parses all of the robot before anything is added to the builder.
struct Robot {
  std::string name;
  std::vector<LinkSpec> links;
  std::vector<JointSpec> joints;
  // Positions in links and joints, which keep the order of the file.
  std::map<std::string, int> link_index, joint_index;
};

// Reads the first element inside <geometry> and applies options.scale to its dimensions. A mesh is
// resolved and loaded right here, so a bad mesh reference stops the import while the builder is
// still unchanged.
Geometry parse_geometry(const Where& where, const tinyxml2::XMLElement* owner,
                        const std::string& robot_file, const UrdfOptions& options,
                        const std::vector<std::string>& package_dirs) {
  const tinyxml2::XMLElement* geometry = owner->FirstChildElement("geometry");
  if (geometry == nullptr) where.fail(owner, "missing <geometry>");
  const tinyxml2::XMLElement* shape = geometry->FirstChildElement();
  if (shape == nullptr) where.fail(geometry, "no shape inside <geometry>");
  const auto s = float(options.scale);
  Geometry out;
  const std::string kind = shape->Name();
  // Checks the value as written and returns it scaled: a radius of 0.05 with scale 2 gives 0.1.
  // The negated comparison would refuse NaN as well as zero and negative values.
  auto positive = [&](double value, const char* what) {
    if (!(value > 0.0)) where.fail(shape, std::string(what) + " must be positive");
    return float(value) * s;
  };
  if (kind == "box") {
    const auto size = numbers(where, shape, "size", 3);
    out.kind = GeomKind::BOX;
    out.size = rz::vec3f(positive(size[0], "size"), positive(size[1], "size"),
                         positive(size[2], "size"));
  } else if (kind == "sphere") {
    out.kind = GeomKind::SPHERE;
    out.size = rz::vec3f(positive(number(where, shape, "radius"), "radius"), 0.0f, 0.0f);
  } else if (kind == "cylinder" || kind == "capsule") {
    out.kind = kind == "cylinder" ? GeomKind::CYLINDER : GeomKind::CAPSULE;
    out.size = rz::vec3f(positive(number(where, shape, "radius"), "radius"),
                         positive(number(where, shape, "length"), "length"), 0.0f);
  } else if (kind == "mesh") {
    const char* filename = shape->Attribute("filename");
    if (filename == nullptr || *filename == '\0') where.fail(shape, "missing attribute 'filename'");
    const auto scale = numbers(where, shape, "scale", 3, std::vector<double>{1, 1, 1});
    out.kind = GeomKind::MESH;
    // The scale is kept beside the mesh and not worked into its vertices, because load_mesh shares
    // one Mesh among its callers. A file scale of 0.001 with options.scale 2 gives 0.002.
    out.mesh_scale = rz::vec3f(float(scale[0]) * s, float(scale[1]) * s, float(scale[2]) * s);
    std::string path;
    try {
      path = resolve_urdf_path(filename, robot_file, package_dirs);
      MeshLoadOptions load;
      if (options.mesh_maxhullvert) load.maxhullvert = *options.mesh_maxhullvert;
      out.mesh = load_mesh(path, load);
    } catch (const MeshLoadError& error) {
      // This handler has to stand before the one for ImportError, the base class, which would
      // otherwise take mesh errors too. Throwing the same type again keeps a mesh failure
      // distinguishable for the caller while adding the line and element.
      throw MeshLoadError(where.at(shape) + ": " + error.what());
    } catch (const ImportError& error) {
      where.fail(shape, error.what());
    }
  } else {
    where.fail(shape, "unknown geometry '" + kind + "'");
  }
  return out;
}

// Tests the matrix in its inertial frame, before rotation. Zero entries pass, which also admits
// attributes that were left out and read as 0.
void check_inertia(const Where& where, const tinyxml2::XMLElement* element, const rz::mat33f& m) {
  for (int i = 0; i < 3; ++i) {
    if (m.data[i][i] < 0.0f) where.fail(element, "inertia has a negative diagonal entry");
  }
}

// Works in passes that depend on one another: named materials first, since shapes look them up,
// then links, since joints turn link names into indices, then joints. Cycles and mimic names are
// checked after that, when every joint is known.
Robot parse_robot(const tinyxml2::XMLDocument& doc, const Where& where,
                  const std::string& robot_file, const UrdfOptions& options) {
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || std::string(root->Name()) != "robot") {
    where.fail(root, "the root element is not <robot>");
  }
  // The caller's folders come before those of ROS_PACKAGE_PATH, and the first match wins in the
  // search, so package_dirs can override the environment.
  std::vector<std::string> package_dirs = options.package_dirs.value_or(std::vector<std::string>{});
  for (const std::string& folder : ros_package_path()) package_dirs.push_back(folder);
  const auto s = float(options.scale);
  Robot robot;
  robot.name = root->Attribute("name") ? root->Attribute("name") : "";

  std::map<std::string, rz::vec4f> materials;
  // Gives no value when there is no material or no <color> in it, which lets the caller fall back
  // to a named material. Components outside [0, 1] are refused.
  auto parse_color = [&](const tinyxml2::XMLElement* material) -> std::optional<rz::vec4f> {
    if (material == nullptr) return std::nullopt;
    if (const tinyxml2::XMLElement* color = material->FirstChildElement("color")) {
      const auto rgba = numbers(where, color, "rgba", 4);
      for (double c : rgba) {
        if (c < 0.0 || c > 1.0) where.fail(color, "rgba components must lie in [0, 1]");
      }
      return rz::vec4f(float(rgba[0]), float(rgba[1]), float(rgba[2]), float(rgba[3]));
    }
    return std::nullopt;
  };
  for (auto* m = root->FirstChildElement("material"); m; m = m->NextSiblingElement("material")) {
    const char* name = m->Attribute("name");
    // Only colours of materials directly under <robot> enter the table. Entries without a name or
    // colour are skipped, and a repeated name takes the later colour.
    if (auto rgba = parse_color(m); rgba && name) materials[name] = *rgba;
  }

  for (auto* l = root->FirstChildElement("link"); l; l = l->NextSiblingElement("link")) {
    LinkSpec link;
    link.line = l->GetLineNum();
    const char* name = l->Attribute("name");
    if (name == nullptr || *name == '\0') where.fail(l, "a link without a name");
    link.name = name;
    if (robot.link_index.count(link.name)) where.fail(l, "a second link of this name");
    if (const tinyxml2::XMLElement* inertial = l->FirstChildElement("inertial")) {
      link.has_inertial = true;
      const rz::transformf origin = parse_origin(where, inertial, s);
      const tinyxml2::XMLElement* mass = inertial->FirstChildElement("mass");
      if (mass == nullptr) where.fail(inertial, "missing <mass>");
      link.mass = float(number(where, mass, "value"));
      if (link.mass < 0.0f) where.fail(mass, "mass must not be negative");
      // The rotation of the inertial origin is not kept; it is worked into the inertia below, so
      // the body needs just the position of its centre of mass.
      link.com = origin.p;
      if (const tinyxml2::XMLElement* inertia = inertial->FirstChildElement("inertia")) {
        // Mass is left unscaled and inertia is mass times length squared, hence the factor s * s:
        // with scale 2 an ixx of 0.1 becomes 0.4.
        auto get = [&](const char* key) { return float(number(where, inertia, key, 0.0)) * s * s; };
        const float ixx = get("ixx"), ixy = get("ixy"), ixz = get("ixz"), iyy = get("iyy"),
                    iyz = get("iyz"), izz = get("izz");
        const rz::mat33f local(ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz);
        check_inertia(where, inertia, local);
        // The inertia is given in the inertial frame; the body keeps it in the link frame.
        const rz::mat33f r = rz::quat_to_matrix(origin.q);
        // As an example, a quarter turn about z takes a diagonal of 1, 2, 3 to 2, 1, 3.
        link.inertia = rz::mul(rz::mul(r, local), rz::transpose(r));
      }
    }
    auto parse_shapes = [&](const char* tag, std::vector<ShapeSpec>& into) {
      for (auto* v = l->FirstChildElement(tag); v; v = v->NextSiblingElement(tag)) {
        ShapeSpec shape;
        shape.name = v->Attribute("name") ? v->Attribute("name") : "";
        shape.origin = parse_origin(where, v, s);
        shape.geometry = parse_geometry(where, v, robot_file, options, package_dirs);
        if (const tinyxml2::XMLElement* material = v->FirstChildElement("material")) {
          shape.rgba = parse_color(material);
          const char* ref = material->Attribute("name");
          // A colour written inside the shape's material wins over the name. A name that is not in
          // the table is no error and leaves the colour unset.
          if (!shape.rgba && ref && materials.count(ref)) shape.rgba = materials[ref];
        }
        into.push_back(std::move(shape));
      }
    };
    parse_shapes("visual", link.visuals);
    parse_shapes("collision", link.collisions);
    // The index is the size before the push, and the name has to be read before the move takes the
    // link's contents.
    robot.link_index[link.name] = int(robot.links.size());
    robot.links.push_back(std::move(link));
  }
  if (robot.links.empty()) where.fail(root, "the robot has no <link>");

  static const std::set<std::string> kTypes{"revolute", "continuous", "prismatic",
                                            "fixed",    "floating",   "planar"};
  // Maps each link to the joint that has it as child, with -1 for a root. One slot per link is
  // what limits a link to a single parent.
  std::vector<int> parent_joint(robot.links.size(), -1);
  for (auto* j = root->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
    JointSpec joint;
    joint.line = j->GetLineNum();
    const char* name = j->Attribute("name");
    if (name == nullptr || *name == '\0') where.fail(j, "a joint without a name");
    joint.name = name;
    if (robot.joint_index.count(joint.name)) where.fail(j, "a second joint of this name");
    joint.type = j->Attribute("type") ? j->Attribute("type") : "";
    if (!kTypes.count(joint.type)) where.fail(j, "unknown joint type '" + joint.type + "'");
    auto link_of = [&](const char* tag) {
      const tinyxml2::XMLElement* e = j->FirstChildElement(tag);
      const char* link = e ? e->Attribute("link") : nullptr;
      if (link == nullptr) where.fail(j, std::string("missing <") + tag + " link=...>");
      auto found = robot.link_index.find(link);
      if (found == robot.link_index.end()) {
        where.fail(j, std::string(tag) + " link '" + link + "' does not exist");
      }
      return found->second;
    };
    joint.parent = link_of("parent");
    joint.child = link_of("child");
    if (joint.parent == joint.child) where.fail(j, "the joint joins a link to itself");
    if (parent_joint[size_t(joint.child)] != -1) {
      where.fail(j, "child link '" + robot.links[size_t(joint.child)].name +
                        "' already has a parent (joint '" +
                        robot.joints[size_t(parent_joint[size_t(joint.child)])].name + "')");
    }
    joint.origin = parse_origin(where, j, s);
    if (const tinyxml2::XMLElement* axis = j->FirstChildElement("axis")) {
      const auto xyz = numbers(where, axis, "xyz", 3, std::vector<double>{1, 0, 0});
      // The axis is stored with unit length, so (0, 0, 2) becomes (0, 0, 1). Lengths under 1e-9
      // are refused before the division.
      const double n = std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]);
      if (n < 1e-9) where.fail(axis, "the axis has zero length");
      joint.axis = rz::vec3f(float(xyz[0] / n), float(xyz[1] / n), float(xyz[2] / n));
    }
    if (const tinyxml2::XMLElement* limit = j->FirstChildElement("limit")) {
      joint.has_limit = true;
      joint.lower = float(number(where, limit, "lower", 0.0));
      joint.upper = float(number(where, limit, "upper", 0.0));
      joint.effort = float(number(where, limit, "effort", 0.0));
      joint.velocity = float(number(where, limit, "velocity", 0.0));
      // Absent bounds read as 0, so a <limit> that gives just lower="0.5" fails here, with 0.5
      // above 0.
      if (joint.lower > joint.upper) where.fail(limit, "lower limit above the upper limit");
      if (joint.effort < 0.0f || joint.velocity < 0.0f) {
        where.fail(limit, "effort and velocity limits must not be negative");
      }
      // Limits of a sliding joint are lengths and follow the scale: an upper limit of 0.5 becomes
      // 1.0 with scale 2. Angles do not change with size.
      if (joint.type == "prismatic") {
        joint.lower *= s;
        joint.upper *= s;
      }
    } else if (joint.type == "revolute" || joint.type == "prismatic") {
      where.fail(j, "a " + joint.type + " joint needs <limit>");
    }
    if (const tinyxml2::XMLElement* dynamics = j->FirstChildElement("dynamics")) {
      joint.damping = float(number(where, dynamics, "damping", 0.0));
      joint.friction = float(number(where, dynamics, "friction", 0.0));
      if (joint.damping < 0.0f || joint.friction < 0.0f) {
        where.fail(dynamics, "damping and friction must not be negative");
      }
    }
    if (const tinyxml2::XMLElement* mimic = j->FirstChildElement("mimic")) {
      const char* other = mimic->Attribute("joint");
      if (other == nullptr) where.fail(mimic, "missing attribute 'joint'");
      joint.mimic_joint = other;
      joint.mimic_multiplier = number(where, mimic, "multiplier", 1.0);
      joint.mimic_offset = number(where, mimic, "offset", 0.0);
    }
    parent_joint[size_t(joint.child)] = int(robot.joints.size());
    robot.joint_index[joint.name] = int(robot.joints.size());
    robot.joints.push_back(std::move(joint));
  }
  // Every link must reach a root; one that does not sits on a cycle.
  for (std::size_t link = 0; link < robot.links.size(); ++link) {
    // Each link has at most one parent, so climbing either ends at a root or comes back to a link
    // already seen. With a above b and b above a, the climb from a reaches a again and fails.
    // Links on a cycle have no root above them, so the traversal in parse_urdf, which starts at
    // roots, would leave them out without a word.
    std::set<std::size_t> seen;
    std::size_t at = link;
    while (parent_joint[at] != -1) {
      if (!seen.insert(at).second) {
        const JointSpec& joint = robot.joints[size_t(parent_joint[at])];
        throw ImportError(where.file + ":" + std::to_string(joint.line) + ": <joint name=\"" +
                          joint.name + "\">: the kinematic tree has a cycle through link '" +
                          robot.links[at].name + "'");
      }
      at = size_t(robot.joints[size_t(parent_joint[at])].parent);
    }
  }
  for (const JointSpec& joint : robot.joints) {
    if (joint.mimic_joint && !robot.joint_index.count(*joint.mimic_joint)) {
      throw ImportError(where.file + ":" + std::to_string(joint.line) + ": <joint name=\"" +
                        joint.name + "\">: mimic joint '" + *joint.mimic_joint +
                        "' does not exist");
    }
  }
  return robot;
}

JointTargetMode actuator_mode_for(const UrdfOptions& options) {
  return options.force_position_velocity_actuation ? JointTargetMode::POSITION_VELOCITY
                                                   : JointTargetMode::POSITION;
}

}  // namespace

// Tries the given package folders in order, then climbs from the robot file's folder. File and
// relative references are only turned into a path; whether that path exists is not tested here. An
// empty robot_file, as with URDF given as text, makes the current directory the base.
std::string resolve_urdf_path(const std::string& uri, const std::string& robot_file,
                              const std::vector<std::string>& package_dirs) {
  const fs::path base = robot_file.empty() ? fs::current_path() : fs::path(robot_file).parent_path();
  if (uri.rfind("package://", 0) == 0) {
    const std::string rest_text = strip_prefix(uri, "package://");
    const std::size_t slash = rest_text.find('/');
    const std::string name = rest_text.substr(0, slash);
    const fs::path rest = slash == std::string::npos ? fs::path() : fs::path(rest_text.substr(slash + 1));
    for (const std::string& folder : package_dirs) {
      if (auto found = in_package_folder(folder, name, rest)) return found->string();
    }
    // The robot file's folders upwards: a package root of that name, or a checkout of the
    // package under another folder name that still holds the rest of the path.
    for (fs::path folder = fs::absolute(base); !folder.empty(); folder = folder.parent_path()) {
      if (auto found = in_package_folder(folder, name, rest)) return found->string();
      if (!rest.empty() && path_exists(folder / rest)) return (folder / rest).string();
      // The parent of the filesystem root is the root itself, so without this exit the loop would
      // not end.
      if (folder == folder.parent_path()) break;
    }
    throw ImportError("package '" + name + "' of '" + uri +
                      "' not found (searched package_dirs, ROS_PACKAGE_PATH and the folders above "
                      "the robot file)");
  }
  fs::path path = uri.rfind("file://", 0) == 0 ? fs::path(strip_prefix(uri, "file://")) : fs::path(uri);
  if (path.is_relative()) path = base / path;
  // Folds "." and ".." by text alone, for example /r/urdf/../meshes/a.stl to /r/meshes/a.stl,
  // without looking at the disk.
  return path.lexically_normal().string();
}

UrdfResult parse_urdf(ModelBuilder& builder, const std::string& source, const UrdfOptions& options) {
  // The negated comparison also refuses NaN, and the second test refuses infinity. Options are
  // checked before the source is opened.
  if (!(options.scale > 0.0) || !std::isfinite(options.scale)) {
    throw rz::InvalidValue("parse_urdf: scale must be a positive finite number");
  }
  if (options.joint_ordering && *options.joint_ordering != "dfs" && *options.joint_ordering != "bfs") {
    throw rz::InvalidValue("parse_urdf: joint_ordering must be 'dfs', 'bfs' or None, got '" +
                           *options.joint_ordering + "'");
  }
  if (options.joint_damping_mode != "passive" && options.joint_damping_mode != "drive") {
    throw rz::InvalidValue("parse_urdf: joint_damping_mode must be 'passive' or 'drive', got '" +
                           options.joint_damping_mode + "'");
  }
  tinyxml2::XMLDocument doc;
  std::string robot_file;
  // Source whose first non-blank character is "<" is URDF text; anything else, a blank string
  // included, is treated as a file name.
  const std::size_t first = source.find_first_not_of(" \t\r\n");
  const bool is_text = first != std::string::npos && source[first] == '<';
  Where where{is_text ? std::string("<URDF text>") : source};
  if (is_text) {
    if (doc.Parse(source.c_str(), source.size()) != tinyxml2::XML_SUCCESS) {
      where.fail(nullptr, std::string("not well-formed XML: ") + doc.ErrorStr());
    }
  } else {
    robot_file = source;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) where.fail(nullptr, "no such file");
    if (doc.LoadFile(source.c_str()) != tinyxml2::XML_SUCCESS) {
      where.fail(nullptr, std::string("not well-formed XML: ") + doc.ErrorStr());
    }
  }
  Robot robot = parse_robot(doc, where, robot_file, options);

  // Roots, then each tree in the chosen order.
  std::vector<std::vector<int>> children(robot.links.size());
  // Both tables are rebuilt from the joints: children lists the joints below each link in file
  // order, and a link whose parent_joint is -1 starts a tree.
  std::vector<int> parent_joint(robot.links.size(), -1);
  for (std::size_t j = 0; j < robot.joints.size(); ++j) {
    children[size_t(robot.joints[j].parent)].push_back(int(j));
    parent_joint[size_t(robot.joints[j].child)] = int(j);
  }
  struct Tree {
    int root;
    std::vector<int> joints;  // URDF joint indices in build order
  };
  std::vector<Tree> trees;
  for (std::size_t link = 0; link < robot.links.size(); ++link) {
    if (parent_joint[link] != -1) continue;
    Tree tree{int(link), {}};
    // An empty joint_ordering compares unequal to "bfs", so it takes the depth-first branch and is
    // sorted afterwards. Suppose the file lists joints 0 and 1 at the root and joint 2 below joint
    // 0: "dfs" gives 0 2 1, "bfs" gives 0 1 2, and no ordering gives the file's 0 1 2.
    if (options.joint_ordering == "bfs") {
      std::deque<int> queue{int(link)};
      while (!queue.empty()) {
        const int at = queue.front();
        queue.pop_front();
        for (int j : children[size_t(at)]) {
          tree.joints.push_back(j);
          queue.push_back(robot.joints[size_t(j)].child);
        }
      }
    } else {
      // A lambda cannot name itself, so it receives itself as an argument in order to recurse.
      auto visit = [&](auto&& self, int at) -> void {
        for (int j : children[size_t(at)]) {
          tree.joints.push_back(j);
          self(self, robot.joints[size_t(j)].child);
        }
      };
      visit(visit, int(link));
      if (!options.joint_ordering) std::sort(tree.joints.begin(), tree.joints.end());
    }
    trees.push_back(std::move(tree));
  }
  // A link called "world" stands for the world itself: its joints hold the robot in place.
  std::set<int> world_links;
  for (const Tree& tree : trees) {
    // A "world" link that has shapes is treated as an ordinary link, since its shapes need a body
    // to sit on. Links in world_links get no body at all.
    if (robot.links[size_t(tree.root)].name == "world" && robot.links[size_t(tree.root)].visuals.empty() &&
        robot.links[size_t(tree.root)].collisions.empty()) {
      world_links.insert(tree.root);
    }
  }
  // A massless root on one fixed joint carries nothing: its child becomes the root.
  std::set<int> collapsed_roots;
  if (options.collapse_massless_fixed_root) {
    for (Tree& tree : trees) {
      const LinkSpec& root = robot.links[size_t(tree.root)];
      const std::vector<int>& out = children[size_t(tree.root)];
      if (world_links.count(tree.root) || root.mass > 0.0f || !root.visuals.empty() ||
          !root.collisions.empty() || out.size() != 1 || robot.joints[size_t(out[0])].type != "fixed") {
        continue;
      }
      // Entering the root here as well gives it no body and sends its joint through the world-link
      // path below. The second set exists to tell the two cases apart when the base joint is
      // chosen.
      world_links.insert(tree.root);
      collapsed_roots.insert(tree.root);
    }
  }

  // Link world poses relative to the robot's frame.
  std::vector<rz::transformf> link_pose(robot.links.size(), rz::transformf::identity());
  for (const Tree& tree : trees) {
    for (int j : tree.joints) {
      const JointSpec& joint = robot.joints[size_t(j)];
      // Poses add up along the tree from a root at the identity: an origin at x = 1 below one at x
      // = 0.5 puts the link at x = 1.5.
      link_pose[size_t(joint.child)] = link_pose[size_t(joint.parent)] * joint.origin;
    }
  }
  const rz::quatf up = up_rotation(options.up_axis, builder.up_axis);
  // Relative to the parent body (or the world), then in the world.
  const rz::transformf local_placement =
      options.xform.value_or(rz::transformf::identity()) * rz::transformf(rz::vec3f(), up);
  // With a parent body at x = 2 and an xform of x = 1, local_placement is x = 1 and placement is x
  // = 3. Bodies are placed with the world value, while joints to the parent use the local one.
  const rz::transformf placement =
      options.parent_body >= 0 ? builder.body_q.at(size_t(options.parent_body)) * local_placement
                               : local_placement;

  // Body order: the traversal or the file.
  std::vector<int> body_order;
  if (options.bodies_follow_joint_ordering) {
    for (const Tree& tree : trees) {
      if (!world_links.count(tree.root)) body_order.push_back(tree.root);
      // A child link has a parent joint and so is never a tree root, which is why only the root is
      // tested against world_links.
      for (int j : tree.joints) body_order.push_back(robot.joints[size_t(j)].child);
    }
  } else {
    for (std::size_t link = 0; link < robot.links.size(); ++link) {
      if (!world_links.count(int(link))) body_order.push_back(int(link));
    }
  }

  UrdfResult result;
  result.robot_name = robot.name;
  // Builder index of each link; world links keep -1, so a lookup has to test world_links first.
  std::vector<int> body_of(robot.links.size(), -1);
  std::vector<int> colliders;
  for (int link_index : body_order) {
    const LinkSpec& link = robot.links[size_t(link_index)];
    rz::transformf pose = link_pose[size_t(link_index)];
    // With override_root_xform a world link's joint origin gives way to xform.
    if (options.override_root_xform && options.xform && parent_joint[size_t(link_index)] != -1 &&
        world_links.count(robot.joints[size_t(parent_joint[size_t(link_index)])].parent)) {
      pose = rz::transformf::identity();
    }
    ModelBuilder::LinkOptions lo;
    lo.xform = placement * pose;
    lo.label = link.name;
    if (link.has_inertial && !options.ignore_inertial_definitions) {
      lo.mass = link.mass;
      lo.com = link.com;
      lo.inertia = link.inertia;
    }
    const int body = builder.add_link(lo);
    body_of[size_t(link_index)] = body;
    result.bodies[link.name] = body;

    const bool inertia_given = link.has_inertial && !options.ignore_inertial_definitions;
    auto add = [&](const ShapeSpec& spec, bool collide, bool visible, const std::string& label) {
      ShapeOptions so;
      so.xform = spec.origin;
      so.label = label;
      ShapeConfig cfg = builder.default_shape_cfg;
      cfg.has_shape_collision = collide;
      cfg.has_particle_collision = collide;
      cfg.is_visible = visible;
      // A link with a given inertial already has its full mass, so its shapes must not add more
      // through their density. Shapes that do not collide are weightless in either case. Otherwise
      // the density of the default shape configuration stays in force.
      if (inertia_given || !collide) cfg.density = 0.0;
      so.cfg = cfg;
      if (spec.rgba) {
        so.color = rz::vec3f((*spec.rgba)[0], (*spec.rgba)[1], (*spec.rgba)[2]);
        so.opacity = (*spec.rgba)[3];
      }
      const Geometry& g = spec.geometry;
      int shape = -1;
      switch (g.kind) {
        case GeomKind::BOX:
          // URDF gives full edge lengths and the builder takes half extents, so a 0.4 x 0.2 x 0.1
          // box is added with 0.2, 0.1 and 0.05. Cylinder and capsule lengths are halved in the
          // same way.
          shape = builder.add_shape_box(body, g.size[0] / 2, g.size[1] / 2, g.size[2] / 2, so);
          break;
        case GeomKind::SPHERE:
          shape = builder.add_shape_sphere(body, g.size[0], so);
          break;
        case GeomKind::CYLINDER:
          shape = builder.add_shape_cylinder(body, g.size[0], g.size[1] / 2, 0.0f, so);
          break;
        case GeomKind::CAPSULE:
          shape = builder.add_shape_capsule(body, g.size[0], g.size[1] / 2, so);
          break;
        case GeomKind::MESH:
          shape = builder.add_shape_mesh(body, g.mesh, g.mesh_scale, so);
          break;
      }
      // Remembered over all links, so that self-collision can be switched off once every body has
      // its shapes.
      if (collide) colliders.push_back(shape);
    };
    // Colliders are drawn on request, or when nothing else would show the link because it has no
    // visuals or they are hidden.
    const bool show_colliders =
        options.force_show_colliders || link.visuals.empty() ||
        (options.hide_visuals && !options.parse_visuals_as_colliders);
    int n = 0;
    auto name_of = [&](const ShapeSpec& spec, const char* kind) {
      // An unnamed shape is called after its link, kind and position, for example "arm_visual_1"
      // for the second visual of "arm". The counter also advances past shapes that are named or
      // hidden, so a shape's number does not depend on them.
      return spec.name.empty() ? link.name + "_" + kind + "_" + std::to_string(n) : spec.name;
    };
    for (const ShapeSpec& spec : link.visuals) {
      if (options.parse_visuals_as_colliders) {
        add(spec, true, !options.hide_visuals, name_of(spec, "collision"));
      } else if (!options.hide_visuals) {
        add(spec, false, true, name_of(spec, "visual"));
      }
      ++n;
    }
    n = 0;
    // When the visuals serve as colliders they replace the <collision> elements, so these are not
    // added as a second set.
    if (!options.parse_visuals_as_colliders) {
      for (const ShapeSpec& spec : link.collisions) {
        add(spec, true, show_colliders, name_of(spec, "collision"));
        ++n;
      }
    }
  }

  // Joints: per tree a base joint, then the tree's joints.
  for (const Tree& tree : trees) {
    std::vector<int> articulation;
    std::vector<int> tree_joints = tree.joints;
    // Attaches a link to the world or to options.parent_body. With a parent body the pose is made
    // relative to it: a parent at x = 2 and a body at x = 3 give x = 1. This reads body_q, so the
    // bodies have to be added first.
    auto add_root = [&](int link, const std::optional<std::string>& label,
                        std::optional<bool> floating) {
      const int body = body_of[size_t(link)];
      std::optional<rz::transformf> parent_xform;
      if (options.parent_body >= 0) {
        parent_xform = rz::transform_inverse(builder.body_q.at(size_t(options.parent_body))) *
                       builder.body_q.at(size_t(body));
      }
      articulation.push_back(builder._add_base_joint(body, floating, options.base_joint,
                                                     label, parent_xform, std::nullopt,
                                                     options.parent_body));
    };
    if (world_links.count(tree.root)) {
      // The world link's own joints become the base joints of its children.
      std::vector<int> rest;
      // A world link may carry several children, and each one joined by a matching fixed or
      // floating joint gets a base joint of its own. The joints collected in rest are built
      // afterwards by the common loop.
      for (int j : tree_joints) {
        const JointSpec& joint = robot.joints[size_t(j)];
        if (joint.parent != tree.root) {
          rest.push_back(j);
          continue;
        }
        // A collapsed root hands its child the base joint the options ask for; a world link's
        // fixed joint stays fixed unless the options say otherwise.
        if (collapsed_roots.count(tree.root)) {
          add_root(joint.child, std::nullopt, options.floating);
        } else if (joint.type == "fixed" && !options.base_joint) {
          // With options.floating unset a fixed joint to the world stays fixed, and the branch
          // below lets a floating one float. The base joint stands in for the URDF joint, so it is
          // recorded under that joint's name.
          add_root(joint.child, joint.name, options.floating.value_or(false));
          result.joints[joint.name] = articulation.back();
        } else if (joint.type == "floating" && !options.base_joint) {
          add_root(joint.child, joint.name, options.floating.value_or(true));
          result.joints[joint.name] = articulation.back();
        } else {
          rest.push_back(j);
        }
      }
      tree_joints = rest;
    } else {
      add_root(tree.root, std::nullopt, options.floating);
    }
    for (int j : tree_joints) {
      const JointSpec& joint = robot.joints[size_t(j)];
      // A world link has no body, so its joints hang from options.parent_body, or from the world
      // when that is -1. Their frames then have to include local_placement themselves, since no
      // parent body carries it.
      const int parent = world_links.count(joint.parent) ? options.parent_body
                                                         : body_of[size_t(joint.parent)];
      const int child = body_of[size_t(joint.child)];
      const rz::transformf parent_xform =
          world_links.count(joint.parent) ? local_placement * joint.origin : joint.origin;
      int index = -1;
      if (joint.type == "revolute" || joint.type == "continuous" || joint.type == "prismatic") {
        ModelBuilder::PrismaticOptions o;
        o.parent_xform = parent_xform;
        o.axis = ModelBuilder::AxisSpec(AxisLike(joint.axis));
        o.label = joint.name;
        // A continuous joint turns without bounds, so lower and upper are ignored even when the
        // file gives them. Its effort and velocity limits still apply, which is why they are
        // handled separately below.
        if (joint.type != "continuous" && joint.has_limit) {
          o.limit_lower = joint.lower;
          o.limit_upper = joint.upper;
        }
        if (joint.has_limit) {
          o.effort_limit = joint.effort;
          o.velocity_limit = joint.velocity;
        }
        // The same URDF damping goes either into the gain of the joint's drive or into the joint's
        // own damping, never into both.
        if (options.joint_damping_mode == "drive") {
          o.target_kd = joint.damping;
        } else {
          o.damping = joint.damping;
        }
        o.friction = joint.friction;
        o.actuator_mode = actuator_mode_for(options);
        index = joint.type == "prismatic" ? builder.add_joint_prismatic(parent, child, o)
                                          : builder.add_joint_revolute(parent, child, o);
      } else if (joint.type == "fixed") {
        ModelBuilder::FixedOptions o;
        o.parent_xform = parent_xform;
        o.label = joint.name;
        index = builder.add_joint_fixed(parent, child, o);
      } else if (joint.type == "floating") {
        ModelBuilder::JointOptions o;
        o.parent_xform = parent_xform;
        o.label = joint.name;
        index = builder.add_joint(JointType::FREE, parent, child, o);
      } else {  // planar: translation in the plane normal to the axis, rotation about it
        const rz::vec3f n = joint.axis;
        // Any vector not parallel to the normal will do as helper; switching to y when n lies
        // close to x keeps the cross product away from zero. For n = (0, 0, 1) this gives u = (0,
        // 1, 0) and v = (-1, 0, 0). v needs no normalizing, as n and u are perpendicular unit
        // vectors.
        const rz::vec3f helper = std::fabs(n[0]) < 0.9f ? rz::vec3f(1, 0, 0) : rz::vec3f(0, 1, 0);
        const rz::vec3f u = rz::normalize(rz::cross(n, helper));
        const rz::vec3f v = rz::cross(n, u);
        ModelBuilder::JointOptions o;
        o.parent_xform = parent_xform;
        o.label = joint.name;
        o.linear_axes = {JointDofConfig::create_unlimited(AxisLike(u)),
                         JointDofConfig::create_unlimited(AxisLike(v))};
        o.angular_axes = {JointDofConfig::create_unlimited(AxisLike(n))};
        index = builder.add_joint_d6(parent, child, o);
      }
      articulation.push_back(index);
      result.joints[joint.name] = index;
    }
    builder._finalize_imported_articulation(articulation, options.parent_body, robot.name);
  }
  for (const JointSpec& joint : robot.joints) {
    if (!joint.mimic_joint) continue;
    // Runs after all trees are built, since the joint followed may belong to a later one. The
    // offset is passed before the multiplier: with offset 0.1 and multiplier 2, a leader at 0.5
    // puts the follower at 1.1.
    builder.set_joint_mimic(result.joints.at(joint.name), result.joints.at(*joint.mimic_joint),
                            {joint.mimic_offset, joint.mimic_multiplier});
  }
  if (!options.enable_self_collisions) {
    for (std::size_t a = 0; a < colliders.size(); ++a) {
      for (std::size_t b = a + 1; b < colliders.size(); ++b) {
        // Pairs on one body are skipped. Four colliders on four bodies give six filter pairs, so
        // the work grows with the square of the collider count. The list holds this robot's shapes
        // alone, so contacts with anything else in the builder are unaffected.
        if (builder.shape_body[size_t(colliders[a])] != builder.shape_body[size_t(colliders[b])]) {
          builder.add_shape_collision_filter_pair(colliders[a], colliders[b]);
        }
      }
    }
  }
  if (options.collapse_fixed_joints) {
    // Must remain the last step, because it renumbers bodies and joints while the code above works
    // with the indices from before the collapse.
    collapse_fixed_joints_and_remap(builder, result.bodies, result.joints);
  }
  return result;
}

}  // namespace rirura
