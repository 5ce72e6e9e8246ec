#pragma once
// URDF and MJCF uploads: root and format, mesh references, scans and the prepared copies.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import/archive.h"
#include "import/xml_tree.h"

namespace yarvel::engine::import {

// The lower-cased local name of the root element, "error: <reason>" when the file can't be read
// or parsed, nullopt when it holds no element.
std::optional<std::string> xml_root(const std::string& path);
// "usd", "urdf", "mjcf" or nullopt.
std::optional<std::string> robot_format(const std::string& path);

// Mesh references resolved to files inside the upload, relative to `folder`.
std::optional<std::string> find_in_upload(const std::string& folder, const std::string& rel_or_name);
std::string package_root(const std::string& folder, const std::string& pkg);
std::optional<std::string> resolve_mesh(const std::string& folder, const std::string& main_dir,
                                        const std::string& filename);

struct UrdfScan {
  ElementPtr root;
  Json fields;  // links, joints, joint_types, ... in the order callers see them
};
UrdfScan urdf_scan(const std::string& folder, const std::string& main);
bool urdf_floating(const Element& root, const std::vector<std::string>& roots,
                   std::size_t leaves, const std::vector<ElementPtr>& joints);
// Writes <stem>.yarvel.urdf beside the main file; returns its path relative to `folder`.
std::string write_prepared_urdf(const std::string& folder, const std::string& main, UrdfScan& scan);

// The file's bytes with invalid comment hyphens blanked, or nullopt when nothing changed.
std::optional<std::string> repair_mjcf_comments(const std::string& path);

struct MjcfExpansion {
  ElementPtr root;
  std::vector<std::string> missing_inc, missing_mesh;
  std::vector<std::pair<std::string, std::string>> resolved;  // file value -> path in upload
};
MjcfExpansion mjcf_expand(const std::string& folder, const std::string& main);
std::set<std::string> mjcf_drop_missing(Element& root, const std::set<std::string>& missing);
// Writes <stem>.yarvel.xml beside the main file; returns its path relative to `folder`.
std::string write_prepared_mjcf(const std::string& folder, const std::string& main);

// Paths relative to the upload, "/"-separated and lexically normal.
std::string relative_path(const std::string& path, const std::string& start);
bool inside_upload(const std::string& path, const std::string& folder);

}  // namespace yarvel::engine::import
