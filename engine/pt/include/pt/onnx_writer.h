// The ONNX records the converter writes (a float tensor, a graph input or output, a node, an
// integer or float attribute) and the whole model of an actor network: IR version 8, opset 17,
// one Gemm per layer with the activation between layers, input "observation", output "action".
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pt/actor.h"
#include "pt/value.h"

namespace yarvel::engine::pt::onnx {

// A dimension: symbolic (dim_param) or fixed (dim_value).
using Dim = std::variant<std::string, std::int64_t>;

std::string tensor(const std::string& name, const Tensor& a);
std::string value_info(const std::string& name, const std::vector<Dim>& dims);
std::string node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const std::string& name,
                 const std::string& attrs = "");
std::string attr_int(const std::string& name, std::int64_t v);
std::string attr_float(const std::string& name, double v);

// The serialised ModelProto. Throws IndexOutOfRange for no layers or a weight without its axes,
// KeyMissing for an activation outside the table when two or more layers need one.
std::string onnx_bytes(const std::vector<Layer>& layers, const std::string& activation = "elu",
                       const std::string& graph_name = "rsl_rl_actor");

}  // namespace yarvel::engine::pt::onnx
