// The deployment YAML beside every converted ONNX graph: written from a built-in robot preset or
// from a deployment YAML the caller supplies, with the height-scan and recipe blocks appended
// where they apply. These build text only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pt/tables.h"

namespace yarvel::engine::pt {

// "[0.1, -1.5, 0, 60]": every element as a float in "%g" form.
std::string yaml_list(const std::vector<double>& values);
// The same for JSON numbers or numeric texts (InvalidValue for anything else).
std::string yaml_list(const Json& values);

std::string yaml_from_preset(const Json& preset, long long n_in, long long n_out,
                             const std::string& src);
// PtError when the supplied file's joint count differs from `n_out`.
std::string yaml_from_fallback(const std::string& path, long long n_in, long long n_out,
                               const std::string& src);
std::string height_scan_yaml(const std::string& stem,
                             const std::optional<std::string>& robot = std::nullopt);
std::string recipe_yaml(const Json& recipe);

// A single number as the YAML writers print it: integers in decimal, floats by repr.
std::string number_text(const Json& value);

// The text of a UTF-8 file; FileSystemError when it can't be read, InvalidValue when it isn't
// UTF-8.
std::string read_text_file(const std::string& path);
// int(value) as the interpreter converts a JSON value.
long long int_of(const Json& value);

}  // namespace yarvel::engine::pt
