/*
 * Serializes a multilayer perceptron as an ONNX model, building the protobuf messages from the
 * inside out as byte strings. tensor, value_info, node and the attr helpers each return an encoded
 * piece, and onnx_bytes wraps the pieces in their field numbers and joins them. A nested message
 * must be complete before it is wrapped, since its length is written ahead of its content.
 */
#include "pt/onnx_writer.h"

#include <cstring>

#include "pt/constants.h"
#include "pt/errors.h"
#include "pt/protobuf_writer.h"

namespace yarvel::engine::pt::onnx {

using protobuf::bytes_field;
using protobuf::float_field;
using protobuf::int_field;

// Writes the dimensions, element type 1 (float), the name and the values as raw_data. ONNX defines
// raw_data as little-endian and the copy keeps the host's byte order, so this relies on a
// little-endian host.
std::string tensor(const std::string& name, const Tensor& a) {
  std::string out;
  // A zero-dimensional array is written with one axis, as the contiguous conversion gives it.
  const std::vector<std::int64_t> dims = a.shape.empty() ? std::vector<std::int64_t>{1} : a.shape;
  for (auto d : dims) out += int_field(1, d);
  out += int_field(2, 1);
  out += bytes_field(8, name);
  const std::vector<float> values = a.to_floats();
  std::string raw(values.size() * 4, '\0');
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return out + bytes_field(9, raw);
}

// A string dimension is written as a symbolic size (field 2) and an integer as a fixed one (field
// 1), so {"batch_size", 48} describes any number of rows of 48 floats.
std::string value_info(const std::string& name, const std::vector<Dim>& dims) {
  std::string shape;
  for (const auto& d : dims) {
    const std::string dim = std::holds_alternative<std::string>(d)
                                ? bytes_field(2, std::get<std::string>(d))
                                : int_field(1, std::get<std::int64_t>(d));
    shape += bytes_field(1, dim);
  }
  const std::string tensor_type = int_field(1, 1) + bytes_field(2, shape);
  return bytes_field(1, name) + bytes_field(2, bytes_field(1, tensor_type));
}

// attrs must already be encoded by attr_int or attr_float, which include the field 5 wrapper; it
// is appended as it stands.
std::string node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const std::string& name,
                 const std::string& attrs) {
  std::string out;
  for (const auto& i : inputs) out += bytes_field(1, i);
  for (const auto& o : outputs) out += bytes_field(2, o);
  return out + bytes_field(3, name) + bytes_field(4, op) + attrs;
}

std::string attr_int(const std::string& name, std::int64_t v) {
  return bytes_field(5, bytes_field(1, name) + int_field(3, v) + int_field(20, 2));
}

std::string attr_float(const std::string& name, double v) {
  return bytes_field(5, bytes_field(1, name) + float_field(2, v) + int_field(20, 1));
}

// Layers take even numbers and the activations between them odd ones. Two layers with Elu give
// observation, /mlp/0/Gemm, /mlp/1/Elu, /mlp/2/Gemm, action. The last layer has no activation, so
// with a single layer the activation name is never looked up; otherwise an unknown one throws
// KeyMissing.
std::string onnx_bytes(const std::vector<Layer>& layers, const std::string& activation,
                       const std::string& graph_name) {
  std::vector<std::string> nodes, inits;
  std::string x = "observation";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string k = std::to_string(2 * i);
    const bool last = i + 1 == layers.size();
    const std::string y = last ? "action" : "/mlp/" + k + "/Gemm_output_0";
    inits.push_back(tensor("mlp." + k + ".weight", layers[i].weight));
    inits.push_back(tensor("mlp." + k + ".bias", layers[i].bias));
    // transB = 1 because weights are stored as outputs by inputs, which is also why the input
    // width below is first[1] and the output width last[0].
    nodes.push_back(
        node("Gemm", {x, "mlp." + k + ".weight", "mlp." + k + ".bias"}, {y}, "/mlp/" + k + "/Gemm",
             attr_float("alpha", 1.0) + attr_float("beta", 1.0) + attr_int("transB", 1)));
    x = y;
    if (last) break;
    const auto op = activation_op(activation);
    if (!op) throw KeyMissing(activation);
    const std::string k1 = std::to_string(2 * i + 1);
    const std::string prefix = "/mlp/" + k1 + "/" + std::string(*op);
    x = prefix + "_output_0";
    nodes.push_back(
        node(std::string(*op), {y}, {x}, prefix, *op == "Elu" ? attr_float("alpha", 1.0) : ""));
  }
  // These checks must precede front(), back() and the shape indexing, which are undefined on empty
  // vectors.
  if (layers.empty()) throw IndexOutOfRange("list index out of range");
  const auto& first = layers.front().weight.shape;
  const auto& last = layers.back().weight.shape;
  if (first.size() < 2 || last.empty()) throw IndexOutOfRange("tuple index out of range");

  std::string graph;
  for (const auto& n : nodes) graph += bytes_field(1, n);
  graph += bytes_field(2, graph_name);
  for (const auto& t : inits) graph += bytes_field(5, t);
  graph += bytes_field(11, value_info("observation", {std::string("batch_size"), first[1]}));
  graph += bytes_field(12, value_info("action", {std::string("batch_size"), last[0]}));

  return int_field(1, 8) + bytes_field(2, "yarvel_pt") + bytes_field(3, "1") +
         bytes_field(7, graph) + bytes_field(8, bytes_field(1, "") + int_field(2, 17));
}

}  // namespace yarvel::engine::pt::onnx
