#pragma once
// Checked opening of USD uploads, their content checks, statistics and classification.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "import/archive.h"
#include "usd/geom.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::import {

// The file's size; refuses missing, non-regular, empty and (off the desktop) oversized files.
std::int64_t check_usd_file(const std::string& path, bool is_mac);
// The opened stage with a default prim where one top-level prim holds geometry.
usd::Stage::Ptr open_usd_checked(const std::string& path, bool is_mac);
// Whether the prim or a prim below it (default predicate) is a geometric primitive.
bool has_geometry(const usd::Prim& root);
usd::Stage::Ptr ensure_default_prim(const usd::Stage::Ptr& stage);
// Every prim under `root` (the pseudo-root when invalid), instance proxies included, within the
// depth, count and time limits.
// cache.compute_world_bound(prim), one computation at a time in the process: our USD library has
// no worker-thread limit to lower, so bound computations are serialised instead.
usd::gf::BBox3d serial_bound(usd::geom::BBoxCache& cache, const usd::Prim& prim);
std::vector<usd::Prim> prims(const usd::Stage& stage, const usd::Prim& root, bool is_mac);

// The missing files of a USD upload (textures, then others); refuses layers outside the upload.
std::pair<std::vector<std::string>, std::vector<std::string>> check_files(const std::string& folder,
                                                                          const std::string& main,
                                                                          const usd::Stage& stage,
                                                                          bool is_mac);
std::string missing_hint(const std::string& main, const std::vector<std::string>& missing);
std::vector<std::string> missing_physics(const std::string& folder, const std::vector<std::string>& missing);
void check_content(const std::string& main, const usd::Stage& stage, bool is_mac);
std::set<usd::Path> driven_joint_paths(const std::vector<usd::Prim>& prims);
Json stats(const usd::Stage& stage, bool is_mac);
std::pair<std::string, std::string> classify(const Json& stats);
// Collapses white space runs to one space; longer than n becomes n - 1 characters and "…".
std::string short_text(const std::string& text, std::size_t n = 220);

}  // namespace yarvel::engine::import
