/*
 * Turns the bytes of an ONNX model into an ordered list of prepared steps and runs those steps on
 * tensors. Model::load feeds from_bytes, which calls read() to collect nodes, inputs, outputs and
 * constants from the protobuf fields, then compile() to give each value a numbered slot, order the
 * nodes and build one Step per node. The finished Model is handed out as const, and a Session adds
 * what changes during a run: tensor storage, scratch space and a table of pointers by slot.
 * Session::run() walks the plan in order, each step reading its inputs through that table and
 * entering its result there.
 */
#include "onnx/model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/check.h"
#include "onnx/errors.h"
#include "onnx/operators.h"
#include "onnx/protobuf_reader.h"

namespace yarvel::engine::onnx {

// ---------------------------------------------------------------------------------------------
// Operator tables

const std::vector<std::string>& OPS() {
  // The list is built and sorted once, on the first call. read() looks names up with
  // binary_search, which needs sorted input. A name added here also enters runtime_ops(), which
  // starts from a copy of this list.
  static const std::vector<std::string> ops = [] {
    std::vector<std::string> names = {
        "Relu", "Elu", "Selu", "LeakyRelu", "Tanh", "Sigmoid", "Softplus", "Softsign",
        "HardSigmoid", "Neg", "Abs", "Exp", "Sqrt", "Identity",    // element-wise
        "Add", "Sub", "Mul", "Div", "Pow",                          // binary
        "Gemm", "MatMul", "Clip", "Flatten", "Reshape", "Squeeze", "Unsqueeze", "Concat",
        "Constant"};
    std::sort(names.begin(), names.end());
    return names;
  }();
  return ops;
}

const std::vector<std::string>& runtime_ops() {
  static const std::vector<std::string> ops = [] {
    std::vector<std::string> names = OPS();
    for (const char* extra : {"Split", "Shape", "Gather", "Cast", "Slice", "Transpose", "Softmax",
                              "ReduceMean", "Where", "Expand", "Equal"}) {
      names.emplace_back(extra);
    }
    // The extra names were appended behind an already sorted list, so the whole has to be sorted
    // again before binary_search can be used on it.
    std::sort(names.begin(), names.end());
    return names;
  }();
  return ops;
}

// Gives what follows the last '/', or the whole path when it has none: "models/a.onnx" becomes
// "a.onnx". The result serves as the prefix of error messages.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) text += (k ? separator : "") + names[k];
  return text;
}

// Formats names for error messages, as in ['x', 'h']; an empty list gives [].
std::string quoted_list(const std::vector<ValueDecl>& values) {
  std::string text = "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    text += (k ? ", '" : "'") + values[k].name + "'";
  }
  return text + "]";
}

// Gives the last dimension only when it is a known positive number: ["N", 8] gives 8, while [8,
// "N"], [8, 0] and an empty list give nothing.
std::optional<std::int64_t> last_positive(const std::vector<DimEntry>& dims) {
  if (dims.empty()) return std::nullopt;
  if (const auto* d = std::get_if<std::int64_t>(&dims.back()); d && *d > 0) return *d;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Steps

enum class StepKind {
  kConstant, kGemm, kMatMul, kBinary, kUnary, kIdentity, kClip, kFlatten, kReshape, kSqueeze,
  kUnsqueeze, kConcat, kSplit, kShape, kGather, kCast, kSlice, kTranspose, kSoftmax,
  kReduceMean, kWhere, kExpand,
};

// One node in the form run() needs it: names resolved to slots, attributes parsed and defaults
// filled in. Which fields mean something depends on kind; the others keep their defaults and
// aren't read.
struct Step {
  StepKind kind = StepKind::kIdentity;
  std::string op;
  std::vector<int> in;   // slots; -1 for an omitted input
  std::vector<int> out;  // slots; -1 for an omitted output
  UnaryOp unary = UnaryOp::kIdentity;
  BinaryOp binary = BinaryOp::kAdd;
  // Gemm's two factors, or the parameters of Elu, Selu, LeakyRelu and HardSigmoid in the order
  // unary() takes them.
  float alpha = 1.0f, beta = 1.0f;
  bool trans_a = false, trans_b = false;
  bool flag = false;  // Softmax coerced; ReduceMean keepdims; Unsqueeze/Squeeze attribute axes
  bool noop_without_axes = false;
  std::int64_t axis = 0;
  std::int64_t end = 0;  // Shape's end
  // Needed beside end because every integer is a meaningful end: an explicit end of 0 selects
  // nothing, while an absent one means up to the rank.
  bool has_end = false;
  ElementKind cast_to = ElementKind::kFloat32;
  // A filled prepared_b tells run() not to read input 1, and for Gemm also that transB and alpha
  // have been applied already, so they must not be applied again.
  std::optional<Tensor> prepared_b, prepared_c;  // Gemm: alpha·op(B), beta·C; MatMul: B
  std::optional<Tensor> lo, hi;                  // Clip attribute bounds
  bool attribute_bounds = false;
  // No value means the attribute was absent, in which case run() may turn to an input instead. A
  // list that is present but empty is a different case and doesn't fall back to the input.
  std::optional<std::vector<std::int64_t>> ints;  // axes, perm, split sizes
  std::vector<std::int64_t> starts, ends, axes;   // Slice before operator set 10
  // Points at an entry of consts_ and owns nothing, so that entry has to stay in place as long as
  // the plan is used.
  const Tensor* constant = nullptr;
};

// Defined here, below Step, because destroying the plan's owning pointers needs the complete type.
Model::~Model() = default;

// Returns null for a name that isn't a constant. compile() relies on this to tell weights it can
// prepare once from values known only during a run.
const Tensor* Model::constant(const std::string& name) const {
  const auto it = consts_.find(name);
  return it == consts_.end() ? nullptr : &it->second;
}

std::vector<std::string> Model::constant_names() const {
  std::vector<std::string> names;
  for (const auto& [name, tensor] : consts_) names.push_back(name);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::shared_ptr<const Model> Model::load(const std::string& path, Face face) {
  std::error_code error;
  // The overload taking an error code doesn't throw; for a missing path it returns false, and the
  // failure is then reported by the open below. Folders get their own message because on some
  // platforms opening one as a stream succeeds.
  if (std::filesystem::is_directory(path, error)) {
    throw FileUnreadable("cannot read " + path + ": it is a folder");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw FileUnreadable("cannot open " + path + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (file.bad()) throw FileUnreadable("cannot read " + path);
  return from_bytes(std::move(bytes), path, face);
}

// The order of the calls is fixed: compile() works on what read() collected, and
// check_declared_shapes() evaluates the finished plan. An exception from any of them leaves the
// caller without a model.
std::shared_ptr<const Model> Model::from_bytes(std::vector<std::uint8_t> bytes,
                                               const std::string& path, Face face) {
  std::shared_ptr<Model> model(new Model());
  model->face_ = face;
  model->path_ = path;
  model->bytes_ = std::move(bytes);
  const std::string base = base_name(path);
  // Only read() walks the raw fields, so only its decoding errors are rephrased as an unreadable
  // model. Errors about the graph itself pass through with their own text.
  try {
    model->read(base);
  } catch (const ReadPastEnd& error) {
    throw OnnxError(base + " isn't a readable ONNX model (" + error.what() + ")");
  } catch (const UnreadablePayload& error) {
    throw OnnxError(base + " isn't a readable ONNX model (" + error.what() + ")");
  }
  model->compile(base);
  if (face == Face::kYarvelOnnx) model->check_declared_shapes(base);
  // The file's bytes are kept through read() and compile(); evaluation works from the plan and the
  // constants. clear() alone would keep the capacity, so shrink_to_fit() asks for the memory back.
  model->bytes_.clear();
  model->bytes_.shrink_to_fit();
  return model;
}

// Walks the message in two passes: the top level finds the graph's span and the operator set
// version, then the graph's own fields are collected. The checks and the filtering of inputs come
// after the walk because fields may arrive in any order, so an input can precede the initializer
// of the same name.
void Model::read(const std::string& base) {
  const Bytes buffer(bytes_);
  std::optional<Span> graph;
  FieldWalker top(buffer);
  while (auto field = top.next()) {
    // Fields with other wire types or unlisted numbers are skipped, so additional metadata in a
    // model does no harm to the reading.
    if (field->wire_type != kWireLengthDelimited) continue;
    if (field->number == 7) {
      graph = field->span;
    } else if (field->number == 8) {
      std::string domain;
      std::int64_t version = 0;
      FieldWalker entry(buffer, field->span);
      while (auto f = entry.next()) {
        if (f->number == 1 && f->wire_type == kWireLengthDelimited) {
          domain = read_string(buffer, f->span);
        } else if (f->number == 2 && f->wire_type == kWireVarint) {
          version = to_signed(f->value);
        }
      }
      // Only the version of the standard operator set counts, whose domain may be written as empty
      // or as "ai.onnx". Imports of other domains leave opset_ as it was.
      if (domain.empty() || domain == "ai.onnx") opset_ = version;
    }
  }
  if (!graph) throw OnnxError("no graph");

  std::map<std::string, DecodedTensor> initializers;
  std::vector<ValueDecl> inputs;
  FieldWalker walker(buffer, *graph);
  while (auto field = walker.next()) {
    if (field->wire_type != kWireLengthDelimited) continue;
    switch (field->number) {
      case 1: {
        Node node;
        FieldWalker fields(buffer, field->span);
        while (auto f = fields.next()) {
          if (f->wire_type != kWireLengthDelimited) continue;
          switch (f->number) {
            // Empty names are kept, because inputs are positional and an omitted optional one must
            // hold its place. For Clip with inputs "x", "", "hi", the upper bound has to stay at
            // index 2; compile() turns the empty name into slot -1.
            case 1: node.in.push_back(read_string(buffer, f->span)); break;
            case 2: node.out.push_back(read_string(buffer, f->span)); break;
            case 4: node.op = read_string(buffer, f->span); break;
            case 5: {
              auto [name, value] = decode_attribute(buffer, f->span);
              // If an attribute name occurs twice in a node, the later value replaces the earlier
              // one.
              node.attrs[name] = std::move(value);
              break;
            }
            case 7: node.domain = read_string(buffer, f->span); break;
            default: break;
          }
        }
        nodes_.push_back(std::move(node));
        break;
      }
      case 5: {
        auto [name, tensor] = decode_tensor(buffer, field->span);
        initializers[name] = std::move(tensor);
        break;
      }
      case 11: {
        auto [name, dims] = decode_value_info(buffer, field->span);
        inputs.push_back({std::move(name), std::move(dims)});
        break;
      }
      case 12: {
        auto [name, dims] = decode_value_info(buffer, field->span);
        outputs_.push_back({std::move(name), std::move(dims)});
        break;
      }
      default:
        break;
    }
  }

  // The face decides which table applies: "Split", for instance, is accepted by runtime_ops() but
  // not by OPS().
  const std::vector<std::string>& accepted = face_ == Face::kYarvelOnnx ? OPS() : runtime_ops();
  std::set<std::string> unsupported;
  for (const Node& node : nodes_) {
    const bool known = std::binary_search(accepted.begin(), accepted.end(), node.op);
    // A node of a foreign domain is refused even if its op name is in the table, since the same
    // name may mean something else there. The set removes duplicates and sorts, so an op used ten
    // times is reported once.
    if (!known || !(node.domain.empty() || node.domain == "ai.onnx")) unsupported.insert(node.op);
  }
  if (!unsupported.empty()) {
    const std::vector<std::string> names(unsupported.begin(), unsupported.end());
    const char* runtime = face_ == Face::kYarvelOnnx ? "Yarvel's numpy ONNX runtime"
                                                     : "Yarvel's ONNX runtime";
    throw OnnxError(base + ": ops not supported by " + runtime + ": " + joined(names, ", ") +
                    " (supported: " + joined(accepted, ", ") + ")");
  }

  // A graph may list its initializers among its inputs as well. Those already have a value, so
  // only names without an initializer remain as inputs to be fed.
  for (auto& value : inputs) {
    if (!initializers.count(value.name)) inputs_.push_back(std::move(value));
  }
  // check_declared_shapes() runs for this same face and takes front() of both lists without
  // testing them, so this check must stay ahead of it.
  if (face_ == Face::kYarvelOnnx && (inputs_.size() != 1 || outputs_.empty())) {
    throw OnnxError(base + ": expected one input and an output (inputs " + quoted_list(inputs_) +
                    ", outputs " + quoted_list(outputs_) + ")");
  }
  if (!inputs_.empty()) {
    input_ = inputs_.front().name;
    obs_size_ = last_positive(inputs_.front().dims);
  }
  if (!outputs_.empty()) {
    output_ = outputs_.front().name;
    action_size_ = last_positive(outputs_.front().dims);
  }
  std::set<std::string> ops;
  for (const Node& node : nodes_) ops.insert(node.op);
  ops_.assign(ops.begin(), ops.end());
  // Conversion happens after the op check, so an unsupported model is refused before its tensors
  // are converted. The rethrow adds the tensor's name, which the converter isn't given.
  for (auto& [name, decoded] : initializers) {
    try {
      consts_[name] = Tensor::from_decoded(decoded);
    } catch (const OnnxError& error) {
      throw InvalidTensorData("tensor " + name + ": " + error.what());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Compilation

namespace {

// An attribute that was stored without a value counts as absent, so callers fall back to their
// default for both cases.
const AttributeValue* attribute(const Node& node, const char* name) {
  const auto it = node.attrs.find(name);
  if (it == node.attrs.end() || std::holds_alternative<NoValue>(it->second)) return nullptr;
  return &it->second;
}

// Accepts a float where an integer is expected and cuts off its fraction, so 1.9 gives 1. A
// missing attribute gives the fallback; one of another type is an error.
std::int64_t attr_int(const Node& node, const char* name, std::int64_t fallback) {
  const AttributeValue* value = attribute(node, name);
  if (!value) return fallback;
  if (const auto* i = std::get_if<std::int64_t>(value)) return *i;
  if (const auto* f = std::get_if<float>(value)) return static_cast<std::int64_t>(*f);
  throw OnnxError(node.op + ": attribute " + name + " isn't a number");
}

float attr_float(const Node& node, const char* name, double fallback) {
  const AttributeValue* value = attribute(node, name);
  if (!value) return static_cast<float>(fallback);
  if (const auto* f = std::get_if<float>(value)) return *f;
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<float>(*i);
  throw OnnxError(node.op + ": attribute " + name + " isn't a number");
}

// A single integer is taken as a list of one, so axes = 2 reads as {2}. An absent attribute gives
// nullopt, which callers distinguish from an empty list.
std::optional<std::vector<std::int64_t>> attr_ints(const Node& node, const char* name) {
  const AttributeValue* value = attribute(node, name);
  if (!value) return std::nullopt;
  if (const auto* list = std::get_if<std::vector<std::int64_t>>(value)) return *list;
  if (const auto* i = std::get_if<std::int64_t>(value)) return std::vector<std::int64_t>{*i};
  throw OnnxError(node.op + ": attribute " + name + " isn't a list of integers");
}

// The value of a Constant node.
Tensor constant_value(const Node& node) {
  std::optional<Tensor> value;
  if (const AttributeValue* v = attribute(node, "value")) {
    if (const auto* t = std::get_if<DecodedTensor>(v)) {
      value = Tensor::from_decoded(*t);
    } else {
      throw OnnxError("Constant: attribute value isn't a tensor");
    }
  }
  if (!value) {
    // Looked at only when there is no "value" tensor. The loop doesn't stop at the first hit, so
    // with several of these keys present the last one in this order decides.
    for (const char* key : {"value_float", "value_int", "value_floats", "value_ints"}) {
      const AttributeValue* v = attribute(node, key);
      if (!v) continue;
      Tensor t;
      if (const auto* f = std::get_if<float>(v)) {
        t = Tensor::scalar(*f);
      } else if (const auto* i = std::get_if<std::int64_t>(v)) {
        // Empty Dims mean rank zero, which still holds one element; that is why index 0 can be
        // written right after the reset.
        t.reset(ElementKind::kInt64, Dims{});
        t.i[0] = *i;
      } else if (const auto* fs = std::get_if<std::vector<float>>(v)) {
        t.reset(ElementKind::kFloat32, Dims::of({static_cast<std::int64_t>(fs->size())}));
        std::copy(fs->begin(), fs->end(), t.f.begin());
      } else if (const auto* is = std::get_if<std::vector<std::int64_t>>(v)) {
        t = Tensor::vector_of(*is);
      } else {
        throw OnnxError(std::string("Constant: attribute ") + key + " isn't a number or a list");
      }
      // Keys naming floats give float32 and the others int64, whatever was stored.
      if ((std::string(key).find("float") != std::string::npos) != t.is_float()) {
        Tensor converted;
        cast(t, std::string(key).find("float") != std::string::npos ? ElementKind::kFloat32
                                                                     : ElementKind::kInt64,
             converted);
        t = std::move(converted);
      }
      value = std::move(t);
    }
  }
  if (!value) throw OnnxError("Constant without a value");
  return std::move(*value);
}

// Many ONNX type codes share three element kinds, so a Cast to code 11 gives float32 just as code
// 1 does. A code without a match, such as 8, gives nullopt, and compile() turns that into an
// error.
std::optional<ElementKind> cast_kind(std::int64_t to) {
  switch (to) {
    case 1: case 10: case 11: return ElementKind::kFloat32;
    case 2: case 3: case 4: case 5: case 6: case 7: case 12: case 13: return ElementKind::kInt64;
    case 9: return ElementKind::kBool;
    default: return std::nullopt;
  }
}

}  // namespace

// Works in four stages: number the values already known, check the names and order the nodes,
// number the node outputs, then build one Step per node in execution order. Slots must be complete
// before any Step is built, because steps store slot numbers instead of names.
void Model::compile(const std::string& base) {
  // Slots: graph inputs, constants, then node outputs.
  auto add_slot = [this](const std::string& name) {
    // The name must be new, since emplace would leave an existing entry with its old number while
    // a different one is returned. The callers see to that: inputs are tested first, initializers
    // were removed from the inputs, and duplicate node outputs are refused below.
    const int slot = static_cast<int>(slots_.size());
    slots_.emplace(name, slot);
    return slot;
  };
  for (const ValueDecl& value : inputs_) {
    if (!slots_.count(value.name)) add_slot(value.name);
  }
  for (const auto& [name, tensor] : consts_) add_slot(name);

  const std::size_t n = nodes_.size();
  std::map<std::string, std::size_t> producer;
  for (std::size_t k = 0; k < n; ++k) {
    for (const std::string& name : nodes_[k].out) {
      if (name.empty()) continue;
      // Each value may have one source only. This also refuses a node output that carries the name
      // of a graph input or an initializer, which got their slots above.
      if (slots_.count(name) || producer.count(name)) {
        throw OnnxError(base + ": value '" + name + "' is produced twice");
      }
      producer[name] = k;
    }
  }
  // Order the nodes so that each runs after what it reads; among ready nodes, file order.
  std::vector<std::size_t> waiting(n, 0);
  // Reads are counted one by one, not per distinct name. A Mul that reads "t" twice waits for 2
  // and stands twice in its producer's list, so running the producer brings the count down to 0
  // exactly. Inputs and initializers are available from the start and aren't counted.
  std::vector<std::vector<std::size_t>> consumers(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (const std::string& name : nodes_[k].in) {
      if (name.empty() || slots_.count(name)) continue;
      const auto it = producer.find(name);
      if (it == producer.end()) {
        throw OnnxError(base + ": node " + std::to_string(k) + " (" + nodes_[k].op + ") reads '" +
                        name + "', which nothing produces");
      }
      ++waiting[k];
      consumers[it->second].push_back(k);
    }
  }
  // The set keeps ready nodes sorted by index, so begin() is the earliest in the file. If node 0
  // reads what node 1 makes and node 2 reads only the graph input, {1, 2} are ready first; taking
  // 1 frees 0, and the order becomes 1, 0, 2.
  std::set<std::size_t> ready;
  for (std::size_t k = 0; k < n; ++k) {
    if (waiting[k] == 0) ready.insert(k);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t k = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(k);
    for (std::size_t consumer : consumers[k]) {
      if (--waiting[consumer] == 0) ready.insert(consumer);
    }
  }
  if (order.size() != n) {
    // Fewer ordered nodes than n means at least one still waits, so this search ends within the
    // list.
    std::size_t stuck = 0;
    while (waiting[stuck] == 0) ++stuck;
    throw OnnxError(base + ": the graph has a cycle (through node " + std::to_string(stuck) +
                    ", " + nodes_[stuck].op + ")");
  }
  // A graph output may also name an input or an initializer directly, so both tables are consulted
  // before giving up.
  for (const ValueDecl& value : outputs_) {
    if (!slots_.count(value.name) && !producer.count(value.name)) {
      throw OnnxError(base + ": graph output '" + value.name + "' is produced by no node");
    }
  }
  // Output slots are numbered in file order, independent of the execution order found above.
  for (std::size_t k = 0; k < n; ++k) {
    for (const std::string& name : nodes_[k].out) {
      if (!name.empty()) add_slot(name);
    }
  }
  // Sized after the last slot was added. Null marks a value that exists only during a run; each
  // Session copies this table as its starting state.
  constant_slots_.assign(slots_.size(), nullptr);
  for (const auto& [name, tensor] : consts_) constant_slots_[slots_.at(name)] = &tensor;
  input_slot_ = inputs_.empty() ? -1 : slots_.at(input_);
  for (const ValueDecl& value : outputs_) output_slots_.push_back(slots_.at(value.name));

  auto slot_of = [this](const std::string& name) { return name.empty() ? -1 : slots_.at(name); };
  // Null covers an index past the end, an omitted input and a value that isn't constant. Outputs
  // of Constant nodes count as constants too: the nodes are visited in execution order, so their
  // values are in consts_ before a reader is compiled.
  auto constant_at = [this](const std::vector<std::string>& in, std::size_t k) -> const Tensor* {
    if (k >= in.size() || in[k].empty()) return nullptr;
    return constant(in[k]);
  };
  for (std::size_t k : order) {
    const Node& node = nodes_[k];
    auto step = std::make_unique<Step>();
    step->op = node.op;
    for (const std::string& name : node.in) step->in.push_back(slot_of(name));
    for (const std::string& name : node.out) step->out.push_back(slot_of(name));
    // Checks the first count positions, both that they exist and that none is omitted. run()
    // indexes with these slots directly, so a -1 in a required place has to be caught here.
    auto need_inputs = [&](std::size_t count) {
      if (step->in.size() < count || std::any_of(step->in.begin(), step->in.begin() + count,
                                                 [](int s) { return s < 0; })) {
        throw OnnxError(base + ": node " + std::to_string(k) + " (" + node.op + ") needs " +
                        std::to_string(count) + " input" + (count == 1 ? "" : "s"));
      }
    };
    // run() uses out[0] of each step without testing it. Further outputs may be omitted.
    if (step->out.empty() || step->out[0] < 0) {
      throw OnnxError(base + ": node " + std::to_string(k) + " (" + node.op + ") has no output");
    }
    const std::string& op = node.op;
    static const std::map<std::string, UnaryOp> kUnary = {
        {"Relu", UnaryOp::kRelu}, {"Elu", UnaryOp::kElu}, {"Selu", UnaryOp::kSelu},
        {"LeakyRelu", UnaryOp::kLeakyRelu}, {"Tanh", UnaryOp::kTanh},
        {"Sigmoid", UnaryOp::kSigmoid}, {"Softplus", UnaryOp::kSoftplus},
        {"Softsign", UnaryOp::kSoftsign}, {"HardSigmoid", UnaryOp::kHardSigmoid},
        {"Neg", UnaryOp::kNeg}, {"Abs", UnaryOp::kAbs}, {"Exp", UnaryOp::kExp},
        {"Sqrt", UnaryOp::kSqrt}};
    static const std::map<std::string, BinaryOp> kBinary = {
        {"Add", BinaryOp::kAdd}, {"Sub", BinaryOp::kSub}, {"Mul", BinaryOp::kMul},
        {"Div", BinaryOp::kDiv}, {"Pow", BinaryOp::kPow}, {"Equal", BinaryOp::kEqual}};
    if (op == "Constant") {
      step->kind = StepKind::kConstant;
      // The value is stored in consts_ under the output's name, so constant() and later steps find
      // it like an initializer. The slot table and the step both keep its address.
      Tensor& stored = consts_[node.out[0]];
      stored = constant_value(node);
      constant_slots_[static_cast<std::size_t>(step->out[0])] = &stored;
      step->constant = &stored;
    } else if (op == "Gemm") {
      need_inputs(2);
      step->kind = StepKind::kGemm;
      step->trans_a = attr_int(node, "transA", 0) != 0;
      step->trans_b = attr_int(node, "transB", 0) != 0;
      step->alpha = attr_float(node, "alpha", 1.0);
      step->beta = attr_float(node, "beta", 1.0);
      // With a constant weight, transposition, conversion and the factor alpha are done once here
      // instead of in each run.
      if (const Tensor* w = constant_at(node.in, 1)) {
        if (w->dims.rank != 2) {
          throw OnnxError(base + ": Gemm weight '" + node.in[1] + "' of shape " + w->dims.text() +
                          " isn't a matrix");
        }
        Tensor b;
        if (step->trans_b) {
          transpose(*w, {}, b);
        } else {
          cast(*w, ElementKind::kFloat32, b);
        }
        // transpose() may hand back integers when the weight holds integers, while the scaling
        // below works on floats. The source is a temporary copy, so cast() doesn't read the tensor
        // it is writing.
        if (!b.is_float()) cast(Tensor(b), ElementKind::kFloat32, b);
        for (float& v : b.f) v *= step->alpha;
        step->prepared_b = std::move(b);
        // The bias is prepared only along with a constant weight. If either one is computed during
        // the run, run() applies beta itself.
        if (const Tensor* c = constant_at(node.in, 2)) {
          Tensor scaled;
          cast(*c, ElementKind::kFloat32, scaled);
          for (float& v : scaled.f) v *= step->beta;
          step->prepared_c = std::move(scaled);
        }
      }
    } else if (op == "MatMul") {
      need_inputs(2);
      step->kind = StepKind::kMatMul;
      if (const Tensor* w = constant_at(node.in, 1)) {
        Tensor b;
        cast(*w, ElementKind::kFloat32, b);
        step->prepared_b = std::move(b);
      }
    } else if (kBinary.count(op)) {
      need_inputs(2);
      step->kind = StepKind::kBinary;
      step->binary = kBinary.at(op);
    } else if (op == "Identity") {
      // Kept apart from the unary table because run() passes the input on without computing or
      // copying anything.
      need_inputs(1);
      step->kind = StepKind::kIdentity;
    } else if (kUnary.count(op)) {
      need_inputs(1);
      step->kind = StepKind::kUnary;
      step->unary = kUnary.at(op);
      switch (step->unary) {
        case UnaryOp::kElu: step->alpha = attr_float(node, "alpha", kEluAlpha); break;
        case UnaryOp::kSelu:
          // The two fields are crossed for Selu: alpha carries the attribute gamma and beta
          // carries the attribute alpha. unary() receives them in that order.
          step->alpha = attr_float(node, "gamma", kSeluGamma);
          step->beta = attr_float(node, "alpha", kSeluAlpha);
          break;
        case UnaryOp::kLeakyRelu: step->alpha = attr_float(node, "alpha", kLeakyReluAlpha); break;
        case UnaryOp::kHardSigmoid:
          step->alpha = attr_float(node, "alpha", kHardSigmoidAlpha);
          step->beta = attr_float(node, "beta", kHardSigmoidBeta);
          break;
        default: break;
      }
    } else if (op == "Clip") {
      need_inputs(1);
      step->kind = StepKind::kClip;
      // Bounds are attributes before operator set 11 and inputs from then on. An unknown version,
      // held as 0, counts as the newer form unless one of the attributes is present.
      const bool attribute_form = (opset_ != 0 && opset_ < 11) || attribute(node, "min") ||
                                  attribute(node, "max");
      step->attribute_bounds = attribute_form;
      if (attribute_form) {
        // A missing attribute leaves its bound empty, which run() passes as null. The fallback of
        // 0.0 therefore isn't used as a bound.
        if (attribute(node, "min")) step->lo = Tensor::scalar(attr_float(node, "min", 0.0));
        if (attribute(node, "max")) step->hi = Tensor::scalar(attr_float(node, "max", 0.0));
      }
    } else if (op == "Flatten") {
      need_inputs(1);
      step->kind = StepKind::kFlatten;
      step->axis = attr_int(node, "axis", 1);
    } else if (op == "Reshape") {
      need_inputs(2);
      step->kind = StepKind::kReshape;
    } else if (op == "Squeeze" || op == "Unsqueeze") {
      need_inputs(1);
      step->kind = op == "Squeeze" ? StepKind::kSqueeze : StepKind::kUnsqueeze;
      step->ints = attr_ints(node, "axes");
    } else if (op == "Concat") {
      // Called only to raise the usual error for a node without inputs; the loop below then
      // rejects omitted ones at any position.
      if (step->in.empty()) need_inputs(1);
      for (int s : step->in) {
        if (s < 0) throw OnnxError(base + ": node " + std::to_string(k) + " (Concat) has an empty input");
      }
      step->kind = StepKind::kConcat;
      step->axis = attr_int(node, "axis", 0);
    } else if (op == "Split") {
      need_inputs(1);
      step->kind = StepKind::kSplit;
      step->axis = attr_int(node, "axis", 0);
      step->ints = attr_ints(node, "split");
    } else if (op == "Shape") {
      need_inputs(1);
      step->kind = StepKind::kShape;
      step->axis = attr_int(node, "start", 0);
      step->has_end = attribute(node, "end") != nullptr;
      step->end = attr_int(node, "end", 0);
    } else if (op == "Gather") {
      need_inputs(2);
      step->kind = StepKind::kGather;
      step->axis = attr_int(node, "axis", 0);
    } else if (op == "Cast") {
      need_inputs(1);
      step->kind = StepKind::kCast;
      // A missing "to" reads as 0, which cast_kind() doesn't know, so it ends in the error below.
      const std::int64_t to = attr_int(node, "to", 0);
      const auto kind = cast_kind(to);
      if (!kind) {
        throw OnnxError(base + ": Cast to data type " + std::to_string(to) + " isn't supported");
      }
      step->cast_to = *kind;
    } else if (op == "Slice") {
      need_inputs(1);
      step->kind = StepKind::kSlice;
      // For Slice, flag means that the ranges come from attributes, as before operator set 10.
      // Otherwise starts and ends are inputs 1 and 2, hence the demand for three inputs.
      step->flag = opset_ != 0 && opset_ < 10;
      if (step->flag) {
        step->starts = attr_ints(node, "starts").value_or(std::vector<std::int64_t>{});
        step->ends = attr_ints(node, "ends").value_or(std::vector<std::int64_t>{});
        step->axes = attr_ints(node, "axes").value_or(std::vector<std::int64_t>{});
      } else {
        need_inputs(3);
      }
    } else if (op == "Transpose") {
      need_inputs(1);
      step->kind = StepKind::kTranspose;
      step->ints = attr_ints(node, "perm");
    } else if (op == "Softmax") {
      need_inputs(1);
      step->kind = StepKind::kSoftmax;
      step->flag = opset_ != 0 && opset_ < 13;
      // Before operator set 13 the default axis is 1 and softmax() is told to use the older
      // coerced form; later versions default to the last axis.
      step->axis = attr_int(node, "axis", step->flag ? 1 : -1);
    } else if (op == "ReduceMean") {
      need_inputs(1);
      step->kind = StepKind::kReduceMean;
      step->ints = attr_ints(node, "axes");
      step->flag = attr_int(node, "keepdims", 1) != 0;
      step->noop_without_axes = attr_int(node, "noop_with_empty_axes", 0) != 0;
    } else if (op == "Where") {
      need_inputs(3);
      step->kind = StepKind::kWhere;
    } else if (op == "Expand") {
      need_inputs(2);
      step->kind = StepKind::kExpand;
    } else {
      // Each name in the two operator tables has a branch above. A name added to a table without a
      // branch here would pass read() and fail at this point.
      throw OnnxError("op " + op);
    }
    plan_.push_back(std::move(step));
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluation

Session::Session(std::shared_ptr<const Model> model) : model_(std::move(model)) {
  // The slot is -1 when the graph has no input to feed. Testing this first keeps it from being
  // used as an index below.
  if (model_->input_slot_ < 0 || model_->output_slots_.empty()) {
    throw OnnxError(base_name(model_->path_) + ": the graph has no input or no output to run");
  }
  storage_.resize(model_->slots_.size());
  // The table starts with the constants filled in and the rest null. The input slot is tied to its
  // own storage from here on, so run() reads whatever that tensor holds. Since value_ points into
  // storage_, storage_ must not be resized after this.
  value_.assign(model_->constant_slots_.begin(), model_->constant_slots_.end());
  value_[static_cast<std::size_t>(model_->input_slot_)] =
      &storage_[static_cast<std::size_t>(model_->input_slot_)];
  // Two scratch tensors per step, kept between runs so that their memory can be reused.
  scratch_.resize(model_->plan_.size() * 2);
}

Session::~Session() = default;

// The pointer may lead to a constant or to the input itself, when the output is one of these or
// reaches it through Identity. The reference shows what a later run writes, so copy the tensor to
// keep it.
const Tensor& Session::output(std::size_t k) const {
  if (!ran_ || k >= model_->output_slots_.size()) throw OnnxError("no output before a run");
  const Tensor* value = value_[static_cast<std::size_t>(model_->output_slots_[k])];
  if (!value) throw OnnxError("graph output '" + model_->outputs_[k].name + "' was not produced");
  return *value;
}

namespace {

std::vector<std::int64_t> integers_of(const Tensor& t) { return t.as_integers(); }

}  // namespace

void Session::run() {
  // Cleared first and set again only at the end, so a run that throws halfway leaves output()
  // refusing to hand out a mix of old and new values.
  ran_ = false;
  std::size_t index = 0;
  for (const auto& step_pointer : model_->plan_) {
    const Step& step = *step_pointer;
    Tensor& scratch_a = scratch_[2 * index];
    Tensor& scratch_b = scratch_[2 * index + 1];
    ++index;
    // Only for positions known to be present, either through need_inputs() in compile() or through
    // named(). The check guards the execution order: a null here means the value hasn't been
    // produced.
    auto in = [&](std::size_t k) -> const Tensor& {
      const Tensor* value = value_[static_cast<std::size_t>(step.in[k])];
      YARVEL_CHECK(value != nullptr, "steps run after the values they read");
      return *value;
    };
    auto named = [&](std::size_t k) { return k < step.in.size() && step.in[k] >= 0; };
    const auto out_slot = static_cast<std::size_t>(step.out[0]);
    Tensor& out = storage_[out_slot];
    bool produced = true;
    try {
      switch (step.kind) {
        case StepKind::kConstant:
          value_[out_slot] = step.constant;
          produced = false;
          break;
        case StepKind::kIdentity:
          // Shares the pointer instead of copying, so the output slot may refer to a constant, the
          // graph input or another step's storage.
          value_[out_slot] = &in(0);
          produced = false;
          break;
        case StepKind::kGemm: {
          const Tensor* x = &in(0);
          if (step.trans_a) {
            transpose(*x, {}, scratch_a);
            x = &scratch_a;
          }
          if (step.prepared_b) {
            // alpha and transB are already inside prepared_b; only the other branch has to apply
            // them.
            matmul(*x, *step.prepared_b, out);
          } else {
            const Tensor* b = &in(1);
            if (step.trans_b) {
              transpose(*b, {}, scratch_b);
              b = &scratch_b;
            }
            matmul(*x, *b, out);
            if (step.alpha != 1.0f) {
              for (float& v : out.f) v *= step.alpha;
            }
          }
          if (step.prepared_c) {
            // The sum is written into the product's own tensor, so its shape must not change. A
            // product of [1, 8] with a bias of [4, 8] would broadcast to [4, 8] and is refused,
            // while a bias of [8] fits.
            if (!(broadcast_dims(out.dims, step.prepared_c->dims, "Gemm") == out.dims)) {
              throw OnnxError("Gemm: bias of shape " + step.prepared_c->dims.text() +
                              " doesn't broadcast into the product's shape " + out.dims.text());
            }
            binary(BinaryOp::kAdd, out, *step.prepared_c, out);
          } else if (named(2)) {
            // Both scratch tensors can be reused here, because the product is finished and the
            // transposed inputs are no longer needed. The swap puts the sum into the slot's
            // storage without copying elements.
            binary(BinaryOp::kMul, in(2), Tensor::scalar(step.beta), scratch_b);
            binary(BinaryOp::kAdd, out, scratch_b, scratch_a);
            std::swap(out, scratch_a);
          }
          break;
        }
        case StepKind::kMatMul:
          matmul(in(0), step.prepared_b ? *step.prepared_b : in(1), out);
          break;
        case StepKind::kBinary:
          binary(step.binary, in(0), in(1), out);
          break;
        case StepKind::kUnary:
          unary(step.unary, in(0), step.alpha, step.beta, out);
          break;
        case StepKind::kClip:
          if (step.attribute_bounds) {
            clip(in(0), step.lo ? &*step.lo : nullptr, step.hi ? &*step.hi : nullptr, out);
          } else {
            clip(in(0), named(1) ? &in(1) : nullptr, named(2) ? &in(2) : nullptr, out);
          }
          break;
        case StepKind::kFlatten: {
          const Tensor& x = in(0);
          const std::int64_t rank = x.dims.rank;
          // Dimensions before stop form the first length, the rest the second. For [2, 3, 4], axis
          // 1 gives [2, 12], while axis 2 and axis -1 both give [6, 4]. An axis beyond the rank is
          // limited to it.
          std::int64_t stop = step.axis < 0 ? std::max<std::int64_t>(0, rank + step.axis)
                                            : std::min(step.axis, rank);
          std::int64_t d = 1;
          for (std::int64_t k = 0; k < stop; ++k) d *= x.dims[static_cast<int>(k)];
          // d divides the element count on the next line, so a zero among the leading dimensions
          // can't be handled. A zero after the split point is fine: [2, 0] with axis 1 stays [2,
          // 0].
          if (d == 0) throw OnnxError("Flatten: cannot flatten " + x.dims.text());
          copy_reshaped(x, Dims::of({d, x.count() / d}), out);
          break;
        }
        case StepKind::kReshape:
          copy_reshaped(in(0), reshape_dims(in(0).dims, integers_of(in(1))), out);
          break;
        case StepKind::kSqueeze:
        case StepKind::kUnsqueeze: {
          const Tensor& x = in(0);
          std::optional<std::vector<std::int64_t>> axes = step.ints;
          // The attribute wins over the input, so models that give the axes either way run through
          // the same code.
          if (!axes && named(1)) axes = integers_of(in(1));
          Dims dims;
          if (step.kind == StepKind::kSqueeze) {
            std::array<bool, kMaxRank> drop{};
            if (axes && !axes->empty()) {
              for (int a : normalise_axes(x.dims.rank, *axes)) {
                if (x.dims[a] != 1) {
                  throw OnnxError("Squeeze: axis " + std::to_string(a) + " of " + x.dims.text() +
                                  " isn't of length 1");
                }
                drop[a] = true;
              }
            } else {
              // Without axes, each dimension of length 1 goes: [1, 3, 1] becomes [3].
              for (int k = 0; k < x.dims.rank; ++k) drop[k] = x.dims[k] == 1;
            }
            for (int k = 0; k < x.dims.rank; ++k) {
              if (!drop[k]) dims[dims.rank++] = x.dims[k];
            }
          } else {
            if (!axes) throw OnnxError("Unsqueeze: no axes");
            // The axes count positions in the result, not in the input, so they are normalised
            // against the enlarged rank. The limit is checked before the new dimensions are
            // written into the fixed-size Dims.
            const int rank = x.dims.rank + static_cast<int>(axes->size());
            if (rank > kMaxRank) throw OnnxError("Unsqueeze: result rank too large");
            std::vector<int> positions = normalise_axes(rank, *axes);
            // Insertion has to go from low to high, since each one shifts what follows. For [3]
            // with axes {1, 0}, the sorted order gives [1, 1, 3]; inserting at 1 and then at 0
            // would give [1, 3, 1].
            std::sort(positions.begin(), positions.end());
            dims = x.dims;
            for (int position : positions) {
              if (position > dims.rank) position = dims.rank;
              // Moves the tail up from the back, so that no length is overwritten before it has
              // been copied.
              for (int k = dims.rank; k > position; --k) dims[k] = dims[k - 1];
              dims[position] = 1;
              ++dims.rank;
            }
          }
          copy_reshaped(x, dims, out);
          break;
        }
        case StepKind::kConcat: {
          // Up to 64 inputs fit in the array on the stack, which spares an allocation per run.
          // parts only refers to one of the two containers, so both are declared outside the
          // branches.
          std::array<const Tensor*, 64> small{};
          std::vector<const Tensor*> many;
          std::span<const Tensor* const> parts;
          if (step.in.size() <= small.size()) {
            for (std::size_t k = 0; k < step.in.size(); ++k) small[k] = &in(k);
            parts = std::span<const Tensor* const>(small.data(), step.in.size());
          } else {
            for (std::size_t k = 0; k < step.in.size(); ++k) many.push_back(&in(k));
            parts = many;
          }
          concat(parts, step.axis, out);
          break;
        }
        case StepKind::kSplit: {
          const Tensor& x = in(0);
          if (x.dims.rank == 0) throw OnnxError("Split: a zero-dimensional input");
          const std::int64_t axis = step.axis < 0 ? step.axis + x.dims.rank : step.axis;
          if (axis < 0 || axis >= x.dims.rank) throw OnnxError("Split: axis outside the input");
          std::vector<std::int64_t> sizes;
          if (step.ints) {
            sizes = *step.ints;
          } else if (named(1)) {
            sizes = integers_of(in(1));
          } else {
            const auto parts = static_cast<std::int64_t>(step.out.size());
            const std::int64_t length = x.dims[static_cast<int>(axis)];
            // Rounds up, so the last pieces take what is left: length 7 over 3 outputs gives 3, 3,
            // 1. The lower limit of 0 matters when the length runs out early: 5 over 4 outputs
            // gives 2, 2, 1, 0.
            const std::int64_t chunk = (length + parts - 1) / parts;
            for (std::int64_t k = 0; k < parts; ++k) {
              sizes.push_back(std::max<std::int64_t>(0, std::min(chunk, length - k * chunk)));
            }
          }
          std::array<Tensor*, 64> outs{};
          if (step.out.size() > outs.size()) throw OnnxError("Split: too many outputs");
          // An omitted output stays null but keeps its position, so the sizes still line up with
          // the outputs.
          for (std::size_t k = 0; k < step.out.size(); ++k) {
            if (step.out[k] >= 0) outs[k] = &storage_[static_cast<std::size_t>(step.out[k])];
          }
          split(x, axis, sizes, std::span<Tensor*>(outs.data(), step.out.size()));
          // This step has several outputs, so it enters them itself and clears produced; the
          // common line after the switch handles only out[0].
          for (int slot : step.out) {
            if (slot >= 0) value_[static_cast<std::size_t>(slot)] = &storage_[static_cast<std::size_t>(slot)];
          }
          produced = false;
          break;
        }
        case StepKind::kShape: {
          const Dims& d = in(0).dims;
          // Negative positions count from the end and results are limited to 0..rank. For [2, 3,
          // 4], start -2 gives first = 1 and the result {3, 4}; start 1 with end -1 gives {3}.
          auto clamp_axis = [&](std::int64_t a) {
            if (a < 0) a += d.rank;
            return std::clamp<std::int64_t>(a, 0, d.rank);
          };
          const std::int64_t first = clamp_axis(step.axis);
          const std::int64_t last = step.has_end ? clamp_axis(step.end) : d.rank;
          // If last lies before first, the result is an empty vector and the loop below doesn't
          // run.
          out.reset(ElementKind::kInt64, Dims::of({std::max<std::int64_t>(0, last - first)}));
          for (std::int64_t k = first; k < last; ++k) {
            out.i[static_cast<std::size_t>(k - first)] = d[static_cast<int>(k)];
          }
          break;
        }
        case StepKind::kGather:
          gather(in(0), in(1), step.axis, out);
          break;
        case StepKind::kCast:
          cast(in(0), step.cast_to, out);
          break;
        case StepKind::kSlice:
          if (step.flag) {
            slice(in(0), step.starts, step.ends, step.axes, {}, out);
          } else {
            slice(in(0), integers_of(in(1)), integers_of(in(2)),
                  named(3) ? integers_of(in(3)) : std::vector<std::int64_t>{},
                  named(4) ? integers_of(in(4)) : std::vector<std::int64_t>{}, out);
          }
          break;
        case StepKind::kTranspose:
          transpose(in(0), step.ints ? std::span<const std::int64_t>(*step.ints)
                                     : std::span<const std::int64_t>(), out);
          break;
        case StepKind::kSoftmax:
          softmax(in(0), step.axis, step.flag, out);
          break;
        case StepKind::kReduceMean: {
          std::vector<std::int64_t> axes = step.ints.value_or(std::vector<std::int64_t>{});
          if (!step.ints && named(1)) axes = integers_of(in(1));
          // Without axes, the node's attribute decides between passing the input through unchanged
          // and leaving the empty list to reduce_mean().
          if (axes.empty() && step.noop_without_axes) {
            copy_reshaped(in(0), in(0).dims, out);
          } else {
            reduce_mean(in(0), axes, step.flag, out);
          }
          break;
        }
        case StepKind::kWhere:
          where(in(0), in(1), in(2), out);
          break;
        case StepKind::kExpand:
          expand(in(0), integers_of(in(1)), out);
          break;
      }
    } catch (const OnnxError& error) {
      // Operator messages begin with the name of the operation that failed, which for a node
      // built of several (Gemm's product, Clip's bounds) is not the node's own: name the node's.
      std::string text = error.what();
      // The prefix is cut only if it is a single word, that is, if no space comes before the
      // colon. "MatMul: bad shapes" from a Gemm node becomes "Gemm: bad shapes", while "cannot use
      // this: bad shapes" is kept whole behind the node's name.
      const auto colon = text.find(": ");
      if (colon != std::string::npos && text.find(' ') > colon) text = text.substr(colon + 2);
      throw OnnxError(step.op + ": " + text);
    }
    // Entered only after the operation succeeded. Steps that set their slots themselves have
    // cleared produced, and this line would otherwise replace their pointer with unused storage.
    if (produced) value_[out_slot] = &out;
  }
  ran_ = true;
}

// The pointer made here shares no ownership and deletes nothing, so the Session must not outlive
// this Model. That holds because the Session is local and the result is returned by value, copied
// out before the Session goes away.
Tensor Model::evaluate(const Tensor& x) const {
  // A model is shared; each evaluation has its own environment.
  std::shared_ptr<const Model> self(std::shared_ptr<const Model>{}, this);
  Session session(self);
  session.input() = x;
  session.run();
  return session.output();
}

// Runs the graph once on zeros while the model is being loaded, so mismatched shapes show up then
// and not at the first real use. An input declared without dimensions gives nothing to build a
// trial from, and the check is skipped.
void Model::check_declared_shapes(const std::string& base) const {
  const ValueDecl& declared_input = inputs_.front();
  if (declared_input.dims.empty()) return;
  std::vector<std::int64_t> shape;
  for (const DimEntry& entry : declared_input.dims) {
    const auto* d = std::get_if<std::int64_t>(&entry);
    // Symbolic, unknown and non-positive lengths are tried as 1, so ["N", 8] is run as [1, 8].
    shape.push_back(d && *d > 0 ? *d : 1);
  }
  Tensor x;
  try {
    x.reset(ElementKind::kFloat32, Dims::of(shape));
  } catch (const OnnxError& error) {
    throw OnnxError(base + ": input '" + input_ + "' declares an unusable shape (" + error.what() +
                    ")");
  }
  std::fill(x.f.begin(), x.f.end(), 0.0f);
  Tensor y;
  try {
    y = evaluate(x);
  } catch (const OnnxError& error) {
    throw OnnxError(base + ": the graph doesn't run on its declared input shape " + x.dims.text() +
                    " (" + error.what() + ")");
  }
  const std::vector<DimEntry>& declared = outputs_.front().dims;
  if (declared.empty()) return;
  // The rank has to match, but only positive declared lengths are compared. A declared ["N", 4]
  // agrees with a result of [1, 4] and not with [1, 5] or [4].
  bool agrees = static_cast<int>(declared.size()) == y.dims.rank;
  for (std::size_t k = 0; agrees && k < declared.size(); ++k) {
    const auto* d = std::get_if<std::int64_t>(&declared[k]);
    if (d && *d > 0 && *d != y.dims[static_cast<int>(k)]) agrees = false;
  }
  if (!agrees) {
    std::string text = "[";
    for (std::size_t k = 0; k < declared.size(); ++k) {
      const auto* d = std::get_if<std::int64_t>(&declared[k]);
      const auto* s = std::get_if<std::string>(&declared[k]);
      // Lengths are shown as declared: a number, a symbolic name, or "?" for an entry that is
      // neither.
      text += (k ? ", " : "") + (d ? std::to_string(*d) : s ? *s : std::string("?"));
    }
    throw OnnxError(base + ": output '" + output_ + "' has shape " + y.dims.text() +
                    " where the graph declares " + text + "]");
  }
}

}  // namespace yarvel::engine::onnx
