/*
 * Builds the material JSON for a mesh: numeric factors, texture files and a UV transform. Texture
 * maps come from a table keyed by shape label, which add_robot_texture_maps fills from each
 * robot's USD stage, so it has to run before mesh_material for those maps to be found. A mesh's
 * own texture replaces the table's base colour. Images inside a USD package are copied out to a
 * cache folder on disk.
 */
#include "core/mesh_material.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "common/text.h"
#include "core/corner_layout.h"
#include "core/texture_maps.h"
#include "usd/resolver.h"
#include "usd/stage.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

bool is_image_name(const std::string& name) {
  const std::string l = common::ascii_lower(name);
  return std::any_of(IMAGE_EXTS.begin(), IMAGE_EXTS.end(),
                      [&](std::string_view ext) { return l.size() >= ext.size() && l.ends_with(ext); });
}

fs::path texture_cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "YarvelUSDTextures";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".cache" / "YarvelUSDTextures";
}

// Removes the temporary file on every way out.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Writes to a temporary file and renames it onto the target, so another reader finds either no
// file or a complete one. Each failure gives none and leaves no partial target.
std::optional<std::string> extract(const std::string& path, const fs::path& target) {
  TempFile tmp;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::nullopt;
  std::string bytes;
  try {
    bytes = usd::ar::open_asset(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Made in the target's own folder because rename can't cross file systems.
  std::string name = (target.parent_path() / ".texture-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::nullopt;
  tmp.path = name;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop carries on from the count already written.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  if (::close(fd) != 0 || done != bytes.size()) return std::nullopt;
  if (std::rename(tmp.path.c_str(), target.c_str()) != 0) return std::nullopt;
  // The temporary name no longer exists after the rename; clearing it keeps the destructor from
  // unlinking that name.
  tmp.path.clear();
  return target.string();
}

// Clamps to 0..1, so 1.7 becomes 1. A missing, NaN or infinite value gives none, and the caller
// then omits the key.
std::optional<double> unit_factor(const std::optional<float>& v) {
  if (!v || !std::isfinite(double(*v))) return std::nullopt;
  return std::clamp(double(*v), 0.0, 1.0);
}

}  // namespace

std::optional<std::string> _texture_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_image_name(path)) return path;
  if (!usd::ar::is_package_relative_path(path)) return std::nullopt;
  const auto [package, inner_path] = usd::ar::split_package_relative_path_outer(path);
  // With nested packages the inner path can keep closing brackets; they are stripped so that the
  // extension reads ".png" and not ".png]".
  std::string inner = inner_path;
  while (!inner.empty() && inner.back() == ']') inner.pop_back();
  const size_t dot = inner.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : common::ascii_lower(inner.substr(dot));
  if (std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), ext) == IMAGE_EXTS.end()) return std::nullopt;
  struct stat pkg {};
  if (::stat(package.c_str(), &pkg) != 0) return std::nullopt;
  const long long mtime_ns = (long long)pkg.st_mtim.tv_sec * 1000000000LL + pkg.st_mtim.tv_nsec;
  const long long ctime_ns = (long long)pkg.st_ctim.tv_sec * 1000000000LL + pkg.st_ctim.tv_nsec;
  // Size and both times are part of the hashed key, so a package that is replaced or edited gets a
  // new cache file and the old image is not reused.
  const std::string key = "('" + path + "', " + std::to_string((long long)pkg.st_size) + ", " +
                          std::to_string(mtime_ns) + ", " + std::to_string(ctime_ns) + ")";
  const fs::path target = texture_cache_folder() / (sha256_hex(key) + ext);
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return target.string();
  return extract(path, target);
}

Json mesh_material(const Json& texture_maps, const std::string& label, const rirura::Mesh& m) {
  Json material = Json::object();
  const std::pair<const char*, const std::optional<float>*> factors[] = {
      {"opacity", &m.opacity}, {"roughness", &m.roughness}, {"metallic", &m.metallic}};
  for (const auto& [key, value] : factors)
    if (auto v = unit_factor(*value)) material[key] = *v;

  // A copy, so the base colour set below does not change the shared table.
  Json maps = texture_maps.is_object() && texture_maps.contains(label) ? texture_maps[label] : Json::object();
  if (m.texture)
    if (auto f = _texture_file(*m.texture); f && !f->empty())
      maps["base_color"] = {{"file", *f}, {"channel", "rgb"}};
  // Textures are added only if the UV count fits the vertices and indices; otherwise the material
  // keeps just its factors.
  const bool uvs_fit = !m.uvs().empty() &&
                       _corner_layout(m.uvs().size(), m.vertices().size(), m.indices().size()).has_value();
  if (maps.empty() || !uvs_fit) return material;

  Json textures = Json::object();
  // Base colour and normal maps are used whole; the other kinds must name a channel, and at()
  // throws if it is missing.
  for (const auto& [kind, entry] : maps.items()) {
    if (kind == "base_color" || kind == "normal") textures[kind] = {{"file", entry.at("file")}};
    else textures[kind] = {{"file", entry.at("file")}, {"channel", entry.at("channel")}};
  }
  material["textures"] = textures;
  // The mesh's own transform wins, then the first map that carries one. With neither,
  // _uv_transform is stored as null.
  Json transform;
  if (m.texture && m.texture_transform) transform = *m.texture_transform;
  if (transform.is_null())
    for (const auto& [kind, entry] : maps.items())
      if (entry.contains("uv_transform")) {
        transform = entry["uv_transform"];
        break;
      }
  material["_uv_transform"] = transform;
  // White is the neutral factor when a colour is multiplied with a texture.
  if (maps.contains("base_color")) material["color"] = {1.0, 1.0, 1.0};
  return material;
}

void add_robot_texture_maps(Json& texture_maps, const Json& robots, const rirura::ModelBuilder& b) {
  for (const Json& r : robots) {
    const Json& shapes = r.at("ranges").at("shapes");
    if (!shapes.is_array() || shapes.size() != 2) throw std::invalid_argument("shapes must hold exactly two values");
    // The range is half open: [4, 9] covers shapes 4 to 8.
    const int first = shapes[0].get<int>(), end = shapes[1].get<int>();
    const Json& usd_path = r.at("usd");
    if (!usd_path.is_string() || usd_path.get<std::string>().empty()) continue;
    bool textured = false;
    // Stops at the first textured mesh; a robot without one never has its stage opened.
    for (int s = first; s < end && !textured; ++s) {
      const auto* mesh = dynamic_cast<const rirura::Mesh*>(b.shape_source.at(size_t(s)).get());
      textured = mesh && mesh->texture;
    }
    if (!textured) continue;
    // A stage that can't be read costs only this robot its maps; the loop goes on with the next.
    try {
      const auto stage = usd::Stage::open(usd_path.get<std::string>());
      std::vector<std::string> labels;
      for (int s = first; s < end; ++s) labels.push_back(b.shape_label.at(size_t(s)));
      const Json found = _label_texture_maps(*stage, labels);
      for (const auto& [label, maps] : found.items()) texture_maps[label] = maps;
    } catch (const std::exception& e) {
      engine_log::note("yarvel_engine", std::string("robot materials skipped: ") + e.what());
    }
  }
}

}  // namespace yarvel::engine::core
