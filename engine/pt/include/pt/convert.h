// Converting a training checkpoint into its deployment pair, an ONNX graph of the actor and a
// deployment YAML, and converting every checkpoint of a folder tree in place. Task recipes are
// found through a lookup the caller provides (the recipe module lives outside this library).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "pt/checkpoint.h"
#include "pt/tables.h"

namespace yarvel::engine::pt {

using Dims = std::pair<long long, long long>;  // (inputs, outputs) of the actor
// The recipe a request names or the recipe folders hold for a name, or none.
using RecipeLookup = std::function<std::optional<Json>(const Json& arg, const std::string& name, std::optional<Dims> dims)>;

// A conversion road this build doesn't have (RuntimeError).
class NotBuilt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The recipe of a verified release (PtError when the recipe folders lack it); none otherwise.
std::optional<Json> release_recipe(const Checkpoint& ckpt, Dims dims, const RecipeLookup& lookup);

// Converts the checkpoint `arg["pt"]` into `arg["out_dir"]`. PtError for every refusal, before
// anything is written; KeyMissing for a request without "pt" or "out_dir".
Json convert(const Json& arg, const LoadOptions& options, const RecipeLookup& lookup);
// Converts every .pt/.pth file under `arg["folder"]` beside itself and deletes it.
Json convert_dir(const Json& arg, const LoadOptions& options, const RecipeLookup& lookup);

// The file name without its last extension (leading dots never start one).
std::string file_stem(const std::string& base);
// repr() of a text.
std::string python_repr(const std::string& text);

}  // namespace yarvel::engine::pt
