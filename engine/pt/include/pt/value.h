// The plain values a checkpoint is made of once read: none, booleans, integers, floats, text, byte
// strings, lists, tuples, dictionaries (plain or ordered), n-dimensional arrays, and the attribute
// holders of a verified TorchScript export. Values are shared nodes, so a container stored twice in
// a pickle stays one object; a `NodeArena` owns the nodes of one read and breaks any cycles when
// it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/tensor_data.h"

namespace yarvel::engine::pt {

// Arrays are the engine's stored tensors.
using common::DType;
using common::dtype_name;
using common::itemsize;
using Tensor = common::TensorData;

// The interpreter's way of writing a shape: (64, 48), (48,) and ().
std::string shape_text(const std::vector<std::int64_t>& shape);

enum class Kind {
  None,
  Bool,
  Int,
  BigInt,  // an integer wider than 64 bits: `text` holds its little-endian two's complement
  Float,
  Str,
  Bytes,
  List,
  Tuple,
  Dict,
  Tensor,
  Storage,      // a one-dimensional array over a storage entry's bytes
  StorageType,  // a typed storage class named by the stream (`text` is its name)
  Callable,     // one of the allow-listed globals
  ExportState,  // an object of a verified export's own code: `attributes` holds its state
};

// The globals a checkpoint may call.
enum class Callable { OrderedDict, RebuildTensor, RebuildParameter, ExportState };

struct Node;
using Value = std::shared_ptr<Node>;

// Insertion-ordered dictionary with the interpreter's key semantics for hashable keys (text,
// integers, booleans equal to 0 and 1, floats, none, bytes, tuples of those).
class Dict {
 public:
  using Entry = std::pair<Value, Value>;
  // Sets `key` (a key already present keeps its place). False when the key isn't hashable.
  bool set(const Value& key, Value value);
  // The value under the text key, or null.
  Value get(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear();

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The identity text under which the interpreter would hash `key`, or none when it isn't hashable.
std::optional<std::string> hash_key(const Node& key);

struct Node {
  Kind kind = Kind::None;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;  // Str (UTF-8), Bytes, BigInt, StorageType
  Callable callable = Callable::OrderedDict;
  std::vector<Value> items;        // List, Tuple
  Dict dict;                       // Dict
  Dict attributes;                 // ExportState state; instance attributes of an ordered dict
  bool ordered = false;            // collections.OrderedDict
  bool verified = false;           // a verified TorchScript release's contents
  std::shared_ptr<Tensor> tensor;  // Tensor, Storage
};

Value make_none();
Value make_bool(bool value);
Value make_int(std::int64_t value);
Value make_float(double value);
Value make_str(std::string text);
Value make_bytes(std::string bytes);
Value make_list(std::vector<Value> items = {});
Value make_tuple(std::vector<Value> items = {});
Value make_dict(bool ordered = false);
Value make_tensor(Tensor tensor);

bool is_dict(const Value& v);   // a plain or ordered dictionary (a verified release included)
bool is_array(const Value& v);  // a tensor (or a storage array)
bool is_text(const Value& v);

// The interpreter's plain text of a value for messages and keys: text unchanged, integers in
// decimal, None, True/False, floats in their shortest form; other values by a short kind name.
std::string text_of(const Node& v);

// Owns the nodes made while reading one file, so cycles a stream built are broken on release and
// the release never recurses.
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();
  const Value& add(Value node);

 private:
  std::vector<Value> nodes_;
};

}  // namespace yarvel::engine::pt
