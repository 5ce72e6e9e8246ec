// Describing an ONNX policy without an ONNX library: its graph inputs and outputs with their
// shapes, the observation and action sizes, the producer and metadata, and the joint names, pose
// and action scale the metadata may carry; and the paragraph for an ONNX file that came without
// its deployment YAML.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "onnx/protobuf_reader.h"
#include "pt/tables.h"

namespace yarvel::engine::pt {

// One ValueInfoProto: its name and its dimensions (an integer, a symbolic text, or null).
std::pair<std::string, Json> onnx_value_info(onnx::Bytes buffer, onnx::Span span);

// The model summary of the file at `path`. FileSystemError when it can't be read; InvalidValue
// (" isn't a readable ONNX model (...)") when its bytes aren't a model.
Json onnx_info(const std::string& path);
// The same over a file's bytes, named `name` in the failure message.
Json onnx_info_of(std::span<const std::uint8_t> bytes, const std::string& name);

// A JSON array text or comma-separated names, as a list of texts.
std::vector<std::string> csv(const std::optional<std::string>& text);
// The first `k` names joined with ", ", then " and N more".
std::string names_text(const std::vector<std::string>& names, std::size_t k = 6);

std::string missing_yaml_message(
    const std::string& file, const Json& info,
    const std::optional<std::string>& robot_name = std::nullopt,
    const std::optional<std::vector<std::string>>& robot_joints = std::nullopt);

}  // namespace yarvel::engine::pt
