/*
 * Reads an ONNX model's protobuf bytes directly, without running the model, and collects its
 * operator types plus the name, element type and dimensions of the graph inputs and outputs. A
 * file is loaded whole, then parse walks the model message and hands the graph to parse_graph,
 * which descends into nodes, tensors and value descriptions with nested Walk objects over one
 * shared buffer. When the download flag is set, stricter rules apply during the walk and again at
 * the end, so a model that needs outside data, subgraphs or several observation inputs is refused.
 */
#include "app/policy/onnx_graph_info.h"

#include <fstream>
#include <system_error>

#include "app/policy/errors.h"
#include "onnx/errors.h"
#include "onnx/protobuf_reader.h"

namespace yarvel::app::policy {

namespace {

namespace wire = yarvel::engine::onnx;
using wire::Bytes;
using wire::Field;
using wire::Span;

// Shared by the attribute check and the model-level check, so both refusals read the same.
const char kSelfContained[] = "downloaded policies need one self-contained inference graph";

// One message's fields, with wire damage worded as this reader words it.
class Walk {
 public:
  Walk(Bytes buffer, Span span) : walker_(buffer, span, wire::Strictness::kStrict) {}
  // An empty result ends the callers' while loops; damage met while stepping leaves as
  // OnnxPolicyError::badModel, so the parsing functions need no handlers of their own.
  std::optional<Field> next() {
    try {
      return walker_.next();
    } catch (const wire::WireFormatError& error) {
      switch (error.fault()) {
        case wire::WireFault::kTruncatedLength: throw OnnxPolicyError::badModel("truncated ONNX protobuf");
        case wire::WireFault::kFixedPastEnd: throw OnnxPolicyError::badModel("truncated");
        case wire::WireFault::kVarintTooLong:
          throw OnnxPolicyError::badModel("invalid ONNX protobuf integer");
        case wire::WireFault::kUnknownWireType:
          throw OnnxPolicyError::badModel("unsupported protobuf wire type " +
                                          std::to_string(error.wire_type()));
      }
      // A fault without a case above keeps its original exception type.
      throw;
    } catch (const wire::ReadPastEnd&) {
      throw OnnxPolicyError::badModel("invalid ONNX protobuf integer");
    }
  }

 private:
  wire::FieldWalker walker_;
};

bool is(const Field& f, std::uint64_t number, std::uint32_t wire_type) {
  return f.number == number && f.wire_type == wire_type;
}

// Descends value, type, tensor type, shape and dimension, one Walk per level, and skips fields it
// does not know. A repeated scalar field overwrites the earlier one, so the last value wins.
OnnxGraphInfo::ValueInfo value_info(Bytes buffer, Span span) {
  OnnxGraphInfo::ValueInfo info;
  Walk value(buffer, span);
  while (auto f = value.next()) {
    if (is(*f, 1, wire::kWireLengthDelimited)) {
      info.name = wire::read_string(buffer, f->span);
    } else if (is(*f, 2, wire::kWireLengthDelimited)) {
      Walk type(buffer, f->span);
      while (auto t = type.next()) {
        if (!is(*t, 1, wire::kWireLengthDelimited)) continue;
        Walk tensor(buffer, t->span);
        while (auto e = tensor.next()) {
          if (is(*e, 1, wire::kWireVarint)) {
            // Checked before the cast, since a larger unsigned value would turn negative as int64.
            if (e->value > static_cast<std::uint64_t>(INT64_MAX)) {
              throw OnnxPolicyError::badModel("invalid tensor element type");
            }
            info.elemType = static_cast<std::int64_t>(e->value);
          } else if (is(*e, 2, wire::kWireLengthDelimited)) {
            // Engaging dims as soon as a shape is met keeps two cases apart: a shape without
            // dimensions gives an empty list, while no shape at all leaves dims unset. It also
            // clears dimensions from an earlier shape field.
            info.dims.emplace();
            Walk shape(buffer, e->span);
            while (auto d = shape.next()) {
              if (!is(*d, 1, wire::kWireLengthDelimited)) continue;
              std::optional<std::int64_t> size;
              Walk dim(buffer, d->span);
              while (auto v = dim.next()) {
                if (is(*v, 1, wire::kWireVarint)) {
                  const auto s = wire::to_signed(v->value);
                  // Zero and negative sizes count as unknown, as does a dimension that carries
                  // only a symbolic name. A shape of "batch" by 48 therefore becomes [nullopt,
                  // 48].
                  size = s >= 1 ? std::optional<std::int64_t>(s) : std::nullopt;
                }
              }
              info.dims->push_back(size);
            }
          }
        }
      }
    }
  }
  return info;
}

// Returns the tensor's name, empty if it has none, and throws if the weights live outside the
// file. An explicit zero in field 14 is the ONNX default location and passes.
std::string check_tensor(Bytes buffer, Span span) {
  std::string name;
  Walk tensor(buffer, span);
  while (auto f = tensor.next()) {
    if (is(*f, 8, wire::kWireLengthDelimited)) {
      name = wire::read_string(buffer, f->span);
    } else if (is(*f, 13, wire::kWireLengthDelimited) ||
               (is(*f, 14, wire::kWireVarint) && f->value != 0)) {
      throw OnnxPolicyError::unsupported("downloaded policies must embed their weights in the ONNX file");
    }
  }
  return name;
}

// Tensors held in attributes, single or repeated, go through the same embedded-weights check as
// initializers; their names are dropped. Subgraph and sparse attributes are refused outright, so
// parse_graph never has to recurse into a nested graph.
void check_attribute(Bytes buffer, Span span) {
  Walk attribute(buffer, span);
  while (auto f = attribute.next()) {
    if ((f->number == 5 || f->number == 10) && f->wire_type == wire::kWireLengthDelimited) {
      check_tensor(buffer, f->span);
    } else if (f->number == 6 || f->number == 11 || f->number == 22 || f->number == 23) {
      throw OnnxPolicyError::unsupported(kSelfContained);
    }
  }
}

// Appends inputs and outputs to info in file order, which later matters because callers take the
// first output. The downloaded flag only adds refusals and the collection of initializer names;
// operator types and value descriptions are gathered either way.
void parse_graph(Bytes buffer, Span span, bool downloaded, OnnxGraphInfo& info) {
  std::set<std::string> ops;
  Walk graph(buffer, span);
  while (auto f = graph.next()) {
    if (is(*f, 1, wire::kWireLengthDelimited)) {
      Walk node(buffer, f->span);
      while (auto n = node.next()) {
        if (is(*n, 4, wire::kWireLengthDelimited)) {
          ops.insert(wire::read_string(buffer, n->span));
        } else if (downloaded && is(*n, 5, wire::kWireLengthDelimited)) {
          check_attribute(buffer, n->span);
        }
      }
    } else if (is(*f, 5, wire::kWireLengthDelimited)) {
      // For other models initializerNames stays empty, as parse needs the names only for the
      // downloaded checks.
      if (downloaded) info.initializerNames.insert(check_tensor(buffer, f->span));
    } else if (is(*f, 11, wire::kWireLengthDelimited)) {
      info.inputs.push_back(value_info(buffer, f->span));
    } else if (is(*f, 12, wire::kWireLengthDelimited)) {
      info.outputs.push_back(value_info(buffer, f->span));
    } else if (downloaded && is(*f, 15, wire::kWireLengthDelimited)) {
      throw OnnxPolicyError::unsupported("downloaded policies need dense, self-contained weights");
    }
  }
  // The set makes the list sorted and free of duplicates: nodes Relu, Gemm, Relu give Gemm, Relu.
  info.opTypes.assign(ops.begin(), ops.end());
}

// Accepts float32 with a known last dimension and, if there are two, a leading one that is 1 or
// unknown. So [48], [1, 48] and [nil, 48] pass, while [4, 48] and [48, nil] fail.
bool fixed_width_vector(const OnnxGraphInfo::ValueInfo& value) {
  if (value.elemType != 1 || !value.dims) return false;
  const auto& dims = *value.dims;
  if (dims.size() != 1 && dims.size() != 2) return false;
  if (!dims.back()) return false;
  return dims.size() == 1 || !dims.front() || *dims.front() == 1;
}

}  // namespace

// Used in error messages: unknown first and 48 second prints as [nil, Optional(48)], and an absent
// shape prints as nil.
std::string dims_text(const std::optional<std::vector<std::optional<std::int64_t>>>& dims) {
  if (!dims) return "nil";
  std::string text = "[";
  for (std::size_t k = 0; k < dims->size(); ++k) {
    if (k) text += ", ";
    const auto& d = (*dims)[k];
    text += d ? "Optional(" + std::to_string(*d) + ")" : std::string("nil");
  }
  return text + "]";
}

OnnxGraphInfo OnnxGraphInfo::read(const std::filesystem::path& contentsOf, bool downloadedPolicy) {
  std::ifstream file(contentsOf, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("cannot open the policy graph", contentsOf,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  return parse(bytes, downloadedPolicy);
}

OnnxGraphInfo OnnxGraphInfo::parse(const std::vector<std::uint8_t>& bytes, bool downloadedPolicy) {
  OnnxGraphInfo info;
  const Bytes buffer(bytes);
  Walk model(buffer, Span{0, bytes.size()});
  while (auto f = model.next()) {
    if (is(*f, 7, wire::kWireLengthDelimited)) {
      parse_graph(buffer, f->span, downloadedPolicy, info);
    } else if (downloadedPolicy && (f->number == 20 || f->number == 25)) {
      throw OnnxPolicyError::unsupported(kSelfContained);
    }
  }
  // Applies to every model, so code that receives an info from here can rely on at least one input
  // and one output.
  if (info.inputs.empty() || info.outputs.empty()) {
    throw OnnxPolicyError::badModel("no graph inputs/outputs found in ONNX file");
  }
  if (!downloadedPolicy) return info;
  std::vector<const ValueInfo*> observations;
  // ONNX graphs may list their weights among the inputs as well. Inputs named like an initializer
  // are left out, so a graph listing obs, w and b with initializers w and b counts as having one
  // observation. The pointers stay valid because info.inputs no longer changes.
  for (const ValueInfo& input : info.inputs) {
    if (!info.initializerNames.count(input.name)) observations.push_back(&input);
  }
  if (observations.size() != 1 || info.outputs.size() != 1) {
    throw OnnxPolicyError::unsupported(
        "downloaded policies need one observation input and one action output");
  }
  if (!fixed_width_vector(*observations.front()) || !fixed_width_vector(info.outputs.front())) {
    throw OnnxPolicyError::unsupported(
        "downloaded policy observations and actions must be fixed-width Float32 vectors");
  }
  return info;
}

}  // namespace yarvel::app::policy
