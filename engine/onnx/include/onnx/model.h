// A loaded ONNX graph: read from one buffer, checked, and compiled into an evaluation order of
// prepared steps. One engine with two faces: `Face::kYarvelOnnx` accepts exactly the 28
// operators of `OPS` and one graph input (the yarvel_onnx module), `Face::kRuntime` the wider
// set of `runtime_ops()` that exported policies use (the runtime behind the policy runner), and
// leaves input and output counts to its caller.
//
//   auto model = Model::load("policy.onnx", Face::kRuntime);
//   Session session(model);                  // all storage for one evaluation at a time
//   session.input().f = ...; session.run();  // no allocation once shapes are settled
//
// Every malformed file is an error with a message (OnnxError, ReadPastEnd reworded, ...), never a
// crash: tensors are bounded (kMaxRank, kMaxElements), cycles and values that nothing produces
// are refused when the graph is compiled. A Model is immutable and may be shared by threads; a
// Session belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onnx/decoders.h"
#include "onnx/tensor.h"

namespace yarvel::engine::onnx {

enum class Face { kYarvelOnnx, kRuntime };

// The 28 operators of the yarvel_onnx face, sorted by code point.
const std::vector<std::string>& OPS();
// The operators of the runtime face (OPS and the ones exported policies add), sorted.
const std::vector<std::string>& runtime_ops();

struct Node {
  std::string op;
  std::string domain;
  std::vector<std::string> in;
  std::vector<std::string> out;
  std::map<std::string, AttributeValue> attrs;
};

struct ValueDecl {
  std::string name;
  std::vector<DimEntry> dims;
};

struct Step;

class Model {
 public:
  // File errors are FileUnreadable; everything else as the header says.
  static std::shared_ptr<const Model> load(const std::string& path, Face face);
  static std::shared_ptr<const Model> from_bytes(std::vector<std::uint8_t> bytes,
                                                 const std::string& path, Face face);
  ~Model();

  Face face() const { return face_; }
  const std::string& path() const { return path_; }
  std::int64_t opset() const { return opset_; }
  // The graph's inputs that are not initializers, and its outputs, in file order.
  const std::vector<ValueDecl>& inputs() const { return inputs_; }
  const std::vector<ValueDecl>& outputs() const { return outputs_; }
  // The first of each (the yarvel_onnx face guarantees exactly one input and an output).
  const std::string& input() const { return input_; }
  const std::string& output() const { return output_; }
  std::optional<std::int64_t> obs_size() const { return obs_size_; }
  std::optional<std::int64_t> action_size() const { return action_size_; }
  const std::vector<std::string>& ops() const { return ops_; }
  // A constant (initializer or Constant node value) by name, or null.
  const Tensor* constant(const std::string& name) const;
  std::vector<std::string> constant_names() const;

  // One evaluation on a fresh environment: x converted as given, the first output returned.
  Tensor evaluate(const Tensor& x) const;

 private:
  friend class Session;
  Model() = default;
  void read(const std::string& base);
  void compile(const std::string& base);
  void check_declared_shapes(const std::string& base) const;

  Face face_ = Face::kYarvelOnnx;
  std::string path_;
  std::vector<std::uint8_t> bytes_;
  std::int64_t opset_ = 0;
  std::vector<ValueDecl> inputs_, outputs_;
  std::string input_, output_;
  std::optional<std::int64_t> obs_size_, action_size_;
  std::vector<std::string> ops_;
  std::vector<Node> nodes_;
  std::map<std::string, Tensor> consts_;
  // Compiled form: value slots by name, and the steps in evaluation order.
  std::map<std::string, int> slots_;
  std::vector<const Tensor*> constant_slots_;  // per slot: the constant, or null
  int input_slot_ = -1;
  std::vector<int> output_slots_;
  std::vector<std::unique_ptr<Step>> plan_;
};

class Session {
 public:
  explicit Session(std::shared_ptr<const Model> model);
  ~Session();
  // Storage of the graph's first input; give it the input's kind, shape and values, then run.
  Tensor& input() { return storage_[static_cast<std::size_t>(model_->input_slot_)]; }
  void run();
  // The graph's k-th output after a run (an error before the first run).
  const Tensor& output(std::size_t k = 0) const;

 private:
  std::shared_ptr<const Model> model_;
  std::vector<Tensor> storage_;
  std::vector<const Tensor*> value_;
  std::vector<Tensor> scratch_;  // two per step
  bool ran_ = false;
};

// The base name of a path, as messages show it.
std::string base_name(const std::string& path);

}  // namespace yarvel::engine::onnx
