/*
 * Builds, keys and prints the nodes that stand for Python-like values. The make functions create a
 * node of one kind and fill the field that goes with it, and the other functions choose their
 * behaviour by that kind. Dict pairs a list of entries with an index from hash_key text to list
 * position, so the two must change together. NodeArena holds nodes and takes their links apart
 * when it is destroyed.
 */
#include "pt/value.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "pt/number_text.h"

namespace yarvel::engine::pt {

// Follows Python's tuple notation, so {2, 3} gives (2, 3), {3} gives (3,) and an empty shape gives
// ().
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// Gives keys that must count as equal the same text. The leading letter keeps kinds apart: the
// string 1 is s1, the bytes 1 are y1 and the integer 1 is i1. No result means the key is
// unhashable.
std::optional<std::string> hash_key(const Node& key) {
  switch (key.kind) {
    case Kind::Str:
      return "s" + key.text;
    case Kind::Bytes:
      return "y" + key.text;
    case Kind::Bool:
      return "i" + std::to_string(key.boolean ? 1 : 0);
    case Kind::Int:
      return "i" + std::to_string(key.integer);
    case Kind::BigInt:
      return "b" + key.text;
    case Kind::Float:
      // Whole floats share the integer form, so True, 1 and 1.0 all give i1 and are one key, as in
      // Python. The bound sits just below the int64 limit of about 9.22e18 and keeps the cast in
      // range; infinity and NaN fall through to the repr form.
      if (std::isfinite(key.real) && key.real == std::trunc(key.real) &&
          std::fabs(key.real) < 9.2e18)
        return "i" + std::to_string(static_cast<std::int64_t>(key.real));
      return "f" + python_float_repr(key.real);
    case Kind::None:
      return std::string("n");
    case Kind::Tuple: {
      std::string out = "t(";
      for (const auto& item : key.items) {
        auto part = hash_key(*item);
        // One unhashable item, such as a list, makes the whole tuple unhashable.
        if (!part) return std::nullopt;
        // The length prefix marks where each part ends, so neighbouring items cannot run together:
        // ("a", 1) gives t(2:sa2:i1).
        out += std::to_string(part->size()) + ":" + *part;
      }
      return out + ")";
    }
    case Kind::StorageType:
    case Kind::Callable:
    case Kind::ExportState:
    case Kind::Tensor:
    case Kind::Storage: {
      // Objects hash by identity.
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "o%p", static_cast<const void*>(&key));
      return std::string(buffer);
    }
    default:
      return std::nullopt;
  }
}

bool Dict::set(const Value& key, Value value) {
  auto id = hash_key(*key);
  if (!id) return false;
  // The index stores the current size, which is the position the append below will fill. For a key
  // already present, the entry keeps its place and its first key and only the value changes:
  // setting 1 and then True leaves one entry, still keyed by 1.
  auto [it, inserted] = index_.emplace(*id, entries_.size());
  if (inserted) {
    entries_.emplace_back(key, std::move(value));
  } else {
    entries_[it->second].second = std::move(value);
  }
  return true;
}

Value Dict::get(std::string_view key) const {
  // The prefix must match what hash_key gives Kind::Str, so this lookup reaches string keys only.
  auto it = index_.find("s" + std::string(key));
  return it == index_.end() ? nullptr : entries_[it->second].second;
}

void Dict::clear() {
  entries_.clear();
  index_.clear();
}

namespace {
Value make(Kind kind) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  return node;
}
}  // namespace

Value make_none() { return make(Kind::None); }
Value make_bool(bool value) {
  auto v = make(Kind::Bool);
  v->boolean = value;
  return v;
}
Value make_int(std::int64_t value) {
  auto v = make(Kind::Int);
  v->integer = value;
  return v;
}
Value make_float(double value) {
  auto v = make(Kind::Float);
  v->real = value;
  return v;
}
Value make_str(std::string text) {
  auto v = make(Kind::Str);
  v->text = std::move(text);
  return v;
}
Value make_bytes(std::string bytes) {
  auto v = make(Kind::Bytes);
  v->text = std::move(bytes);
  return v;
}
Value make_list(std::vector<Value> items) {
  auto v = make(Kind::List);
  v->items = std::move(items);
  return v;
}
Value make_tuple(std::vector<Value> items) {
  auto v = make(Kind::Tuple);
  v->items = std::move(items);
  return v;
}
Value make_dict(bool ordered) {
  auto v = make(Kind::Dict);
  v->ordered = ordered;
  return v;
}
Value make_tensor(Tensor tensor) {
  auto v = make(Kind::Tensor);
  v->tensor = std::make_shared<Tensor>(std::move(tensor));
  return v;
}

// These three tests accept a null Value and answer false for it.
bool is_dict(const Value& v) { return v && v->kind == Kind::Dict; }
bool is_array(const Value& v) { return v && (v->kind == Kind::Tensor || v->kind == Kind::Storage); }
bool is_text(const Value& v) { return v && v->kind == Kind::Str; }

// Containers and arrays yield a fixed placeholder without a visit to their contents, so a list
// that contains itself cannot cause endless recursion.
std::string text_of(const Node& v) {
  switch (v.kind) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return v.boolean ? "True" : "False";
    case Kind::Int:
      return std::to_string(v.integer);
    case Kind::Float:
      return python_float_repr(v.real);
    case Kind::Str:
      return v.text;
    case Kind::Bytes:
      return "b'...'";
    case Kind::BigInt:
      return "<int>";
    case Kind::List:
      return "<list>";
    case Kind::Tuple:
      return "<tuple>";
    case Kind::Dict:
      return "<dict>";
    case Kind::Tensor:
    case Kind::Storage:
      return "<array>";
    case Kind::StorageType:
      return "<storage " + v.text + ">";
    case Kind::Callable:
      return "<function>";
    case Kind::ExportState:
      return "<object>";
  }
  return "";
}

// The arena still holds its nodes while the loop runs, so cutting the links also breaks cycles in
// which nodes would otherwise keep each other alive.
NodeArena::~NodeArena() {
  // Empty every container first, so no node's release reaches further nodes.
  for (auto& node : nodes_) {
    node->items.clear();
    node->dict.clear();
    node->attributes.clear();
  }
}

const Value& NodeArena::add(Value node) {
  nodes_.push_back(std::move(node));
  return nodes_.back();
}

}  // namespace yarvel::engine::pt
