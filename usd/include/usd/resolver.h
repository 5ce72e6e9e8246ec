// Asset resolution: anchoring to the referencing layer, search paths, and package-relative
// paths such as "robot.usdz[textures/t.png]".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace usd::ar {

bool is_package_relative_path(const std::string& path);
// "a.usdz[b.usdz[c.png]]" -> ("a.usdz", "b.usdz[c.png]")
std::pair<std::string, std::string> split_package_relative_path_outer(const std::string& path);
// "a.usdz[b.usdz[c.png]]" -> ("a.usdz[b.usdz]", "c.png")
std::pair<std::string, std::string> split_package_relative_path_inner(const std::string& path);
std::string join_package_relative_path(const std::string& package, const std::string& packaged);

// Folders searched for asset paths that are neither absolute nor "./"/"../" relative and are
// not found beside the referencing layer.
void set_default_search_path(const std::vector<std::string>& folders);
const std::vector<std::string>& get_default_search_path();

// The asset path anchored to the layer at `anchor`, whether or not it exists.
std::string create_identifier(const std::string& asset_path, const std::string& anchor);
// The anchored path when the asset exists (search paths included), else "".
std::string resolve(const std::string& asset_path, const std::string& anchor = "");
bool exists(const std::string& resolved_path);
// The bytes of a resolved asset, reading inside packages. Throws AssetNotFound.
std::string open_asset(const std::string& resolved_path);

}  // namespace usd::ar
