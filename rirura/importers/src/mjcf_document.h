// The MJCF file as the importer reads it: one element tree with every <include> spliced in,
// the <compiler> settings, the <default> classes with their inheritance resolved, and typed
// attribute reads that name the file, line and element when a value is malformed.
#pragma once

#include <Eigen/Geometry>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rirura/sim/import_context.h"

namespace rirura::mjcf {

// Value transformers see the element through its ImportElement part.
struct Node : ImportElement {
  std::vector<Node> children;
  const std::string* get(std::string_view name) const;
};

struct Compiler {
  bool degrees = true;
  std::string eulerseq = "xyz";
  std::string meshdir, texturedir;
  enum class InertiaFromGeom { FALSE, TRUE, AUTO } inertiafromgeom = InertiaFromGeom::AUTO;
  bool autolimits = true;  // a range alone limits a joint
  bool autolimits_given = false;
  double boundmass = 0.0, boundinertia = 0.0;
};

// Element defaults of one class: element tag to attribute name to value.
using ClassDefaults = std::map<std::string, std::map<std::string, std::string>>;

using PathResolver = std::function<std::string(const std::optional<std::string>&, const std::string&)>;

class Document {
 public:
  // `source` is a path or MJCF text. Throws ImportError.
  static Document load(const std::string& source, const PathResolver& resolver = {});

  Node root;
  std::string main_file;  // "<string>" for text
  std::string base_dir;   // folder of the main file ("" for text: the working folder)
  Compiler compiler;
  std::map<std::string, ClassDefaults> classes;

  // "file:line <tag name='n'>" for messages.
  static std::string where(const Node& node);
  [[noreturn]] static void fail(const Node& node, const std::string& message);

  // The attribute on the element, else in the defaults of `cls` for the tag (and `fallback_tag`).
  const std::string* attr(const Node& node, const std::string& cls, std::string_view name,
                          std::string_view fallback_tag = {}) const;
  // The class of an element: its own "class", else the inherited childclass; checked to exist.
  std::string class_of(const Node& node, const std::string& inherited) const;

  // Whitespace-separated finite reals of the attribute (none when absent); exactly `count`
  // values unless count is 0 (any number), or between min_count and count.
  std::optional<std::vector<double>> reals(const Node& node, const std::string& cls,
                                           std::string_view name, size_t count,
                                           size_t min_count = 0,
                                           std::string_view fallback_tag = {}) const;
  std::optional<double> real(const Node& node, const std::string& cls, std::string_view name,
                             std::string_view fallback_tag = {}) const;
  // The orientation of a frame element from quat, axisangle, euler, xyaxes or zaxis (at most
  // one), identity when none is given.
  Eigen::Quaterniond orientation(const Node& node, const std::string& cls) const;
  double angle(double value) const { return compiler.degrees ? value * M_PI / 180.0 : value; }
  // A path the file names, resolved against `dir` (meshdir etc.) and the main file's folder.
  std::string resolve(const std::string& path, const std::string& dir) const;

 private:
  PathResolver resolver_;
};

}  // namespace rirura::mjcf
