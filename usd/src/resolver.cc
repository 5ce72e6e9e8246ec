#include "usd/resolver.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "usd/errors.h"
#include "usd/zip_package.h"

namespace fs = std::filesystem;

namespace usd::ar {

namespace {

std::mutex& search_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& search_paths() {
  static std::vector<std::string> paths;
  return paths;
}

bool is_file_relative(const std::string& p) {
  return p.rfind("./", 0) == 0 || p.rfind("../", 0) == 0;
}

std::string normal(const fs::path& p) { return p.lexically_normal().generic_string(); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AssetNotFound("cannot open the file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool is_package_relative_path(const std::string& path) {
  return !path.empty() && path.back() == ']' && path.find('[') != std::string::npos;
}

std::pair<std::string, std::string> split_package_relative_path_outer(const std::string& path) {
  if (!is_package_relative_path(path)) return {path, ""};
  size_t open = path.find('[');
  return {path.substr(0, open), path.substr(open + 1, path.size() - open - 2)};
}

std::pair<std::string, std::string> split_package_relative_path_inner(const std::string& path) {
  if (!is_package_relative_path(path)) return {path, ""};
  // The innermost "[...]" that closes at the end.
  int depth = 0;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == ']') ++depth;
    if (path[i] == '[' && --depth == 0) {
      std::string package = path.substr(0, i);
      std::string inner = path.substr(i + 1, path.size() - i - 2);
      if (!is_package_relative_path(inner)) return {package, inner};
      auto [p, rest] = split_package_relative_path_inner(inner);
      return {package + "[" + p + "]", rest};
    }
  }
  return {path, ""};
}

std::string join_package_relative_path(const std::string& package, const std::string& packaged) {
  if (packaged.empty()) return package;
  if (is_package_relative_path(package)) {
    auto [outer, inner] = split_package_relative_path_outer(package);
    return outer + "[" + join_package_relative_path(inner, packaged) + "]";
  }
  return package + "[" + packaged + "]";
}

void set_default_search_path(const std::vector<std::string>& folders) {
  std::lock_guard lock(search_mutex());
  search_paths() = folders;
}

const std::vector<std::string>& get_default_search_path() { return search_paths(); }

std::string create_identifier(const std::string& asset_path, const std::string& anchor) {
  if (asset_path.empty()) return "";
  if (is_package_relative_path(anchor)) {
    // Inside a package: anchor to the packaged layer's folder within the package.
    auto [package, inner] = split_package_relative_path_outer(anchor);
    if (fs::path(asset_path).is_absolute() || is_package_relative_path(asset_path))
      return asset_path;
    fs::path inner_dir = fs::path(inner).parent_path();
    return join_package_relative_path(package, normal(inner_dir / asset_path));
  }
  if (fs::path(asset_path).is_absolute()) return normal(asset_path);
  if (is_package_relative_path(asset_path)) {
    auto [outer, inner] = split_package_relative_path_outer(asset_path);
    return join_package_relative_path(create_identifier(outer, anchor), inner);
  }
  fs::path base = anchor.empty() || anchor.rfind("anon:", 0) == 0 ? fs::current_path()
                                                                  : fs::path(anchor).parent_path();
  if (base.is_relative()) base = fs::current_path() / base;
  return normal(base / asset_path);
}

bool exists(const std::string& resolved_path) {
  if (resolved_path.empty()) return false;
  if (!is_package_relative_path(resolved_path)) return fs::is_regular_file(resolved_path);
  try {
    auto [package, inner] = split_package_relative_path_inner(resolved_path);
    ZipPackage zip(open_asset(package), package);
    return zip.find(inner) != nullptr;
  } catch (const Error&) {
    return false;
  }
}

std::string resolve(const std::string& asset_path, const std::string& anchor) {
  if (asset_path.empty()) return "";
  std::string anchored = create_identifier(asset_path, anchor);
  if (exists(anchored)) return anchored;
  bool searchable = !fs::path(asset_path).is_absolute() && !is_file_relative(asset_path) &&
                    !is_package_relative_path(anchor);
  if (searchable) {
    std::vector<std::string> folders;
    {
      std::lock_guard lock(search_mutex());
      folders = search_paths();
    }
    for (const std::string& folder : folders) {
      std::string candidate = create_identifier(asset_path, (fs::path(folder) / "x").string());
      if (exists(candidate)) return candidate;
    }
  }
  return "";
}

std::string open_asset(const std::string& resolved_path) {
  if (!is_package_relative_path(resolved_path)) return read_file(resolved_path);
  auto [package, inner] = split_package_relative_path_inner(resolved_path);
  ZipPackage zip(open_asset(package), package);
  const ZipPackage::Entry* e = zip.find(inner);
  if (!e) throw AssetNotFound("the package " + package + " holds no " + inner);
  return std::string(zip.read(*e));
}

}  // namespace usd::ar
