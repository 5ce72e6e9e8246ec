#pragma once
// Choosing an upload's main file and inspecting URDF/MJCF robot uploads.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/archive.h"

namespace yarvel::engine::import {

using MainChoice = std::pair<std::optional<std::string>, std::vector<std::string>>;

bool is_render_preview(const std::string& path);
MainChoice main_candidates(const std::string& folder,
                           const std::optional<std::string>& picked_name = std::nullopt);
MainChoice robot_xml_candidates(const std::string& folder, const std::vector<std::string>& files);
bool mjcf_has_bodies(const std::string& path);
std::vector<std::string> mjcf_includes(const std::string& path);
// The USD files among `usds` that another of them brings in; nullptr-free stand-in until the
// USD checks land: reads sublayers, references and payloads through the USD library.
std::vector<std::string> usd_candidate_dependencies(const std::string& folder,
                                                    const std::vector<std::string>& usds);

Json mjcf_scan(const std::string& folder, const std::string& main);
Json inspect_xml(const std::string& folder, const std::string& main,
                 const std::vector<std::string>& cands, const std::string& fmt,
                 const std::optional<std::string>& picked = std::nullopt);

std::string shown(const std::vector<std::string>& paths, std::size_t n = 6);
bool generic(const std::optional<std::string>& name);
std::optional<std::string> thumbnail(const std::string& folder, const std::string& main);

}  // namespace yarvel::engine::import
