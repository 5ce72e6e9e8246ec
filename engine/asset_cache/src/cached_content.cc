/*
 * Shifts the indices in an asset's metadata from the template's own numbering to that of a target
 * builder. The function form of _remap does the work and calls itself for nested rows; the offset
 * forms wrap it, and the Metadata form also moves the shape numbers of the render meshes. Indices
 * are overwritten, and a second call would shift them again, so a copy of a record must be
 * remapped just once.
 */
#include "asset_cache/cached_content.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace yarvel::engine::asset_cache {

namespace {

// An index as the interpreter's int() takes it: integers, digit text, floats truncated.
int64_t index_of(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return int64_t(std::trunc(v.get<double>()));
  if (v.is_string()) return std::stoll(v.get<std::string>());
  throw std::invalid_argument("an index must be a number, not " + v.dump());
}

Json shifted_list(const Json& list, const std::function<int64_t(int64_t)>& map) {
  Json out = Json::array();
  for (const Json& v : list) out.push_back(map(index_of(v)));
  return out;
}

}  // namespace

void _remap(Json& row, const std::function<int64_t(int64_t)>& shapes, int64_t bodies, int64_t joints) {
  for (const char* key : {"shapes", "static_shapes", "colliders", "floors", "shell_shapes", "cones"})
    if (row.contains(key)) row[key] = shifted_list(row[key], shapes);
  if (row.contains("bodies")) row["bodies"] = shifted_list(row["bodies"], [&](int64_t b) { return b + bodies; });
  // With an offset of 2, (0, 1) becomes (2, 3).
  if (row.contains("joints") && row["joints"] != Json({0, 0}))
    row["joints"] = shifted_list(row["joints"], [&](int64_t j) { return j + joints; });
  for (const char* key : {"boxes", "materials", "render_meshes"}) {
    if (!row.contains(key)) continue;
    // Built as a new object, because renaming in place could hit a key not yet moved: with an
    // offset of 1, "0" would land on "1".
    Json moved = Json::object();
    for (const auto& item : row[key].items()) moved[std::to_string(shapes(index_of(Json(item.key()))))] = item.value();
    row[key] = std::move(moved);
  }
  // The keys stay here; only the lists under them hold shape indices.
  for (const char* key : {"shell_surfaces", "_wall_slots"})
    if (row.contains(key))
      for (auto& item : row[key].items()) item.value() = shifted_list(item.value(), shapes);
  for (const char* key : {"objects", "editable_furniture", "editable_walls"})
    if (row.contains(key))
      for (Json& nested : row[key]) _remap(nested, shapes, bodies, joints);
}

void _remap(Json& row, int64_t shapes, int64_t bodies, int64_t joints) {
  _remap(row, [shapes](int64_t s) { return s + shapes; }, bodies, joints);
}

void _remap(Metadata& metadata, int64_t shapes, int64_t bodies, int64_t joints) {
  _remap(metadata.row, shapes, bodies, joints);
  for (auto& [shape, parts] : metadata.render_meshes) shape = int(shape + shapes);
}

}  // namespace yarvel::engine::asset_cache
