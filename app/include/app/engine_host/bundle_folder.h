#pragma once
// The bundle the running program belongs to: the parent of the bin/ folder that holds it.

#include <filesystem>

namespace yarvel::app::engine_host {

std::filesystem::path bundleFolder();

}  // namespace yarvel::app::engine_host
