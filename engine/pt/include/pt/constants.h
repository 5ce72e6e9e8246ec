// The module's scalar constants and activation tables.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace yarvel::engine::pt {

inline constexpr int HEIGHT_SCAN_RAYS = 187;
inline constexpr double FEATHERSTONE_MIN_ARMATURE = 0.05;
inline constexpr std::array<std::string_view, 2> PT_EXTS = {".pt", ".pth"};

// The supported activations, lower case, in table order, with their ONNX operator (_ACT_OP).
struct Activation {
  std::string_view name;
  std::string_view onnx_op;
};
inline constexpr std::array<Activation, 3> kActivations = {{
    {"elu", "Elu"},
    {"relu", "Relu"},
    {"tanh", "Tanh"},
}};
// The ONNX operator of an activation name, or none for a name outside the table.
std::optional<std::string_view> activation_op(std::string_view name);

}  // namespace yarvel::engine::pt
