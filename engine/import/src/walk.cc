/*
 * Lists what lies below a folder as paths relative to it, with "/" between the parts, in an order
 * that doesn't depend on the file system. Each folder is read in full and sorted before anything
 * in it is visited; its files go first, then its subfolders, depth first. A visitor that returns
 * false ends the whole walk, because that false is passed up through every level of the recursion.
 */
#include "import/walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace yarvel::engine::import {

namespace {

// Returns false when the visitor stopped the walk.
bool walk_folder(const fs::path& folder, const std::string& prefix,
                 const std::function<bool(const std::string&)>& visit) {
  std::vector<std::string> files, folders;
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  // A folder that can't be opened counts as empty: true lets the walk go on with its siblings.
  if (error) return true;
  for (; it != end; it.increment(error)) {
    if (error) return true;
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    const bool is_link = it->is_symlink(kind_error);
    const bool is_dir = it->is_directory(kind_error);
    if (is_dir) {
      // A link to a folder counts as a folder that is never entered.
      if (!is_link && name[0] != '.' && name != "__MACOSX") folders.push_back(name);
    } else if (name[0] != '.') {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const auto& name : files)
    if (!visit(prefix + name)) return false;
  for (const auto& name : folders)
    if (!walk_folder(folder / name, prefix + name + "/", visit)) return false;
  return true;
}

}  // namespace

void walk(const std::string& folder, const std::function<bool(const std::string&)>& visit) {
  walk_folder(folder, "", visit);
}

std::vector<std::string> walk(const std::string& folder) {
  std::vector<std::string> paths;
  walk(folder, [&](const std::string& path) {
    paths.push_back(path);
    return true;
  });
  return paths;
}

}  // namespace yarvel::engine::import
