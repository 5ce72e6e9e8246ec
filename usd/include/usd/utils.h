// Dependency listing: the external assets a layer names and everything a stage needs.
#pragma once

#include <string>
#include <vector>

#include "usd/layer.h"

namespace usd::utils {

// The sublayers, references and payloads a layer file names, as written and unresolved.
// Throws MalformedLayer or AssetNotFound when the file cannot be read.
Layer::ExternalReferences extract_external_references(const std::string& layer_path);

struct Dependencies {
  std::vector<Layer::Ptr> layers;             // the root layer and every layer it reaches
  std::vector<std::string> assets;            // other resolved files (textures, ...)
  std::vector<std::string> unresolved_paths;  // asset paths that resolve to nothing
};
// Walks sublayers, references, payloads, variants and asset-valued attributes recursively.
Dependencies compute_all_dependencies(const std::string& path);

}  // namespace usd::utils
