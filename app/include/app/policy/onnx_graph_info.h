// What an ONNX file declares, read without a runtime: inputs and outputs with element types and
// shapes, and the operator types. The downloaded-policy mode also checks that the file is one
// self-contained graph with one float vector in and one out. Reads through the project's one
// protobuf reader, wording damage as OnnxPolicyError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace yarvel::app::policy {

struct OnnxGraphInfo {
  struct ValueInfo {
    std::string name;
    std::int64_t elemType = 0;
    // Absent when the type has no shape; an absent entry is a dimension of unknown size.
    std::optional<std::vector<std::optional<std::int64_t>>> dims;
  };

  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  std::vector<std::string> opTypes;
  std::set<std::string> initializerNames;  // downloaded-policy mode only

  // File errors as std::filesystem::filesystem_error; everything else OnnxPolicyError.
  static OnnxGraphInfo read(const std::filesystem::path& contentsOf, bool downloadedPolicy);
  static OnnxGraphInfo parse(const std::vector<std::uint8_t>& bytes, bool downloadedPolicy);
};

// A dims list as the runner's messages show it: "[nil, Optional(48)]".
std::string dims_text(const std::optional<std::vector<std::optional<std::int64_t>>>& dims);

}  // namespace yarvel::app::policy
