#pragma once
// The upload walk: an upload folder's files in a fixed depth-first order.

#include <functional>
#include <string>
#include <vector>

namespace yarvel::engine::import {

// Visits every kept file below `folder` as a "/"-separated path relative to it: files of a
// folder (sorted by code point) before its subfolders (sorted), hidden names and "__MACOSX"
// folders left out, links to folders not entered. `visit` returns false to stop the walk.
void walk(const std::string& folder, const std::function<bool(const std::string&)>& visit);
std::vector<std::string> walk(const std::string& folder);

}  // namespace yarvel::engine::import
