// The restricted reader of a checkpoint's pickled state. It runs the pickle protocol's opcodes
// itself; every global reference goes through a fixed allow-list and every persistent id must name
// a tensor storage. Nothing outside the list is imported, constructed or called:
//   collections.OrderedDict, torch._utils._rebuild_tensor_v2, torch._utils._rebuild_parameter,
//   torch.<typed storage class>, and, for a verified TorchScript release only, __torch__.* classes
//   (plain attribute holders).
// Tensors are rebuilt as new contiguous arrays after their layout has been bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pt/value.h"

namespace yarvel::engine::pt {

// A malformed stream or a failing operation of the pickle machine; the loader rewords it.
class MalformedPickle : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element type of a typed storage class name; none for "BFloat16Storage" (present but not
// supported); not found for any other name.
std::optional<std::optional<DType>> storage_dtype(std::string_view name);

// How deeply containers may nest in a checkpoint's metadata.
inline constexpr int kMaxNesting = 200;
// Dimensions a tensor may have.
inline constexpr std::size_t kMaxDims = 16;

class Unpickler {
 public:
  // `read_entry` returns the bytes of an archive entry by name (or throws).
  using EntryReader = std::function<std::vector<std::uint8_t>(const std::string&)>;

  Unpickler(std::span<const std::uint8_t> pickle, EntryReader read_entry, std::string root,
            NodeArena& arena, std::int64_t max_tensor_bytes, bool verified_export = false);

  // Runs the stream to its STOP and returns the top object. Throws PtError for the refusals of the
  // allow-list and the tensor bounds, MalformedPickle for anything else wrong with the stream.
  Value load();

  Value find_class(std::string_view module, std::string_view name);
  Value persistent_load(const Value& pid);
  Value rebuild_tensor(const std::vector<Value>& args);
  std::int64_t tensor_bytes() const { return tensor_bytes_; }

 private:
  Value keep(Value v);
  Value call(const Value& callable, const std::vector<Value>& args);
  Value new_object(const Value& cls, const std::vector<Value>& args);
  void build(const Value& object, const Value& state);
  std::uint8_t byte();
  std::span<const std::uint8_t> take(std::uint64_t n);
  std::string line();
  std::uint64_t fixed(int bytes);
  Value pop();
  Value& top();
  std::vector<Value> pop_mark();

  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  EntryReader read_entry_;
  std::string root_;
  NodeArena& arena_;
  std::int64_t max_tensor_bytes_;
  bool verified_export_;
  std::int64_t tensor_bytes_ = 0;
  std::unordered_map<std::string, Value> cache_;
  std::vector<Value> stack_;
  std::vector<std::vector<Value>> marks_;
  std::unordered_map<std::uint64_t, Value> memo_;
};

// Throws MalformedPickle when containers reachable from `root` nest deeper than `limit` (in the
// order the values are converted, so conversions of an accepted value stay within the limit).
void check_nesting(const Value& root, int limit);

}  // namespace yarvel::engine::pt
