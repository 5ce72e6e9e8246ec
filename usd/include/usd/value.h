// Typed values of scene description: scalars, vectors, matrices, quaternions, strings, tokens,
// asset paths and arrays of each, plus the metadata kinds (dictionaries, list-ops, time samples).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "usd/gf.h"
#include "usd/path.h"

namespace usd {

// How the components of a typed value are stored.
enum class Scalar : uint8_t {
  Bool,
  UChar,
  Int,
  UInt,
  Int64,
  UInt64,
  Half,
  Float,
  Double,
  String,
  Token,
  Asset
};

// One value type of the USD type system ("float3", "point3f", "matrix4d", "token", ...).
struct ValueType {
  std::string_view name;
  Scalar scalar;
  int components;         // 1 for scalars, 3 for float3, 16 for matrix4d
  uint8_t crate_type;     // the crate file's type number
  std::string_view role;  // "Point", "Color", ... or ""
};

// The type named by a USD type name without "[]"; null when unknown. Old names (Vec3d) map too.
const ValueType* find_value_type(std::string_view name);
// The canonical type for a crate type number (no role); null when none.
const ValueType* find_value_type_for_crate(uint8_t crate_type);
const std::vector<ValueType>& all_value_types();

// A token held as text; distinguishes tokens from strings when building values.
struct Token {
  std::string text;
  bool operator==(const Token& o) const { return text == o.text; }
};

struct AssetPath {
  std::string path;
  std::string resolved_path;  // filled when read through a stage
  bool operator==(const AssetPath& o) const { return path == o.path; }
};

// A list edit: explicit items, or prepended/appended/deleted (and legacy added/ordered) items.
template <class T>
struct ListOp {
  bool is_explicit = false;
  std::vector<T> explicit_items, added_items, prepended_items, appended_items, deleted_items,
      ordered_items;

  static ListOp make_explicit(std::vector<T> items) {
    ListOp op;
    op.is_explicit = true;
    op.explicit_items = std::move(items);
    return op;
  }
  bool has_item(const T& item) const;
  // The explicit items of an explicit list, else the added, prepended and appended ones.
  std::vector<T> get_added_or_explicit_items() const {
    if (is_explicit) return explicit_items;
    std::vector<T> out = added_items;
    out.insert(out.end(), prepended_items.begin(), prepended_items.end());
    out.insert(out.end(), appended_items.begin(), appended_items.end());
    return out;
  }
  // Applies this edit over a weaker composed list.
  void apply(std::vector<T>& list) const;
  // The list this edit produces over nothing.
  std::vector<T> get_applied_items() const {
    std::vector<T> out;
    apply(out);
    return out;
  }
  bool operator==(const ListOp& o) const {
    return is_explicit == o.is_explicit && explicit_items == o.explicit_items &&
           added_items == o.added_items && prepended_items == o.prepended_items &&
           appended_items == o.appended_items && deleted_items == o.deleted_items &&
           ordered_items == o.ordered_items;
  }
};

struct LayerOffset {
  double offset = 0;
  double scale = 1;
  bool operator==(const LayerOffset& o) const { return offset == o.offset && scale == o.scale; }
};

class Value;
using Dictionary = std::map<std::string, Value>;
using TimeSamples = std::map<double, Value>;

// A reference or payload arc: an asset (empty for internal arcs) and a prim path (empty for
// the target layer's default prim).
struct Reference {
  std::string asset_path;
  Path prim_path;
  LayerOffset layer_offset;
  std::shared_ptr<const Dictionary> custom_data;  // references only; may be null
  bool operator==(const Reference& o) const;
};
using Payload = Reference;

using VariantSelectionMap = std::map<std::string, std::string>;
using Relocates = std::vector<std::pair<Path, Path>>;

// Components of a typed value; arrays hold element count * components entries.
using Numbers = std::variant<std::vector<int64_t>, std::vector<uint64_t>, std::vector<float>,
                             std::vector<double>, std::vector<std::string>>;

// The empty component store that holds values of scalar kind s.
Numbers empty_numbers(Scalar s);

struct TypedData {
  const ValueType* type = nullptr;
  bool is_array = false;
  Numbers data;
  size_t element_count() const;
  bool operator==(const TypedData& o) const {
    return type == o.type && is_array == o.is_array && data == o.data;
  }
};

// A value the file's type system does not know, kept as its text.
struct OpaqueData {
  std::string type_name;
  std::string text;
  bool operator==(const OpaqueData& o) const { return type_name == o.type_name && text == o.text; }
};

class Value {
 public:
  enum class Kind {
    Empty,
    Block,
    Typed,
    Opaque,
    Dictionary,
    TokenListOp,
    StringListOp,
    PathListOp,
    ReferenceListOp,
    PayloadListOp,
    IntListOp,
    Int64ListOp,
    UIntListOp,
    UInt64ListOp,
    PathVector,
    TokenVector,
    StringVector,
    DoubleVector,
    VariantSelections,
    TimeSamples,
    LayerOffsets,
    Payload,
    Relocates
  };

  Value() = default;
  Value(bool v);
  Value(int v);
  Value(unsigned v);
  Value(int64_t v);
  Value(uint64_t v);
  Value(float v);
  Value(double v);
  Value(const char* v);
  Value(std::string v);
  Value(Token v);
  Value(AssetPath v);
  Value(const gf::Vec2f& v);
  Value(const gf::Vec2d& v);
  Value(const gf::Vec2i& v);
  Value(const gf::Vec3f& v);
  Value(const gf::Vec3d& v);
  Value(const gf::Vec3i& v);
  Value(const gf::Vec4f& v);
  Value(const gf::Vec4d& v);
  Value(const gf::Vec4i& v);
  Value(const gf::Quatf& v);
  Value(const gf::Quatd& v);
  Value(const gf::Matrix2d& v);
  Value(const gf::Matrix3d& v);
  Value(const gf::Matrix4d& v);
  template <class T>
  Value(const std::vector<T>& items);
  Value(Dictionary d);

  static Value block() {
    Value v;
    v.kind_ = Kind::Block;
    return v;
  }
  static Value typed(TypedData d);
  static Value opaque(std::string type_name, std::string text);
  static Value token_list_op(ListOp<std::string> op) {
    return make(Kind::TokenListOp, std::move(op));
  }
  static Value string_list_op(ListOp<std::string> op) {
    return make(Kind::StringListOp, std::move(op));
  }
  static Value path_list_op(ListOp<Path> op) { return make(Kind::PathListOp, std::move(op)); }
  static Value reference_list_op(ListOp<Reference> op) {
    return make(Kind::ReferenceListOp, std::move(op));
  }
  static Value payload_list_op(ListOp<Payload> op) {
    return make(Kind::PayloadListOp, std::move(op));
  }
  static Value int_list_op(Kind kind, ListOp<int64_t> op) { return make(kind, std::move(op)); }
  static Value path_vector(std::vector<Path> v) { return make(Kind::PathVector, std::move(v)); }
  static Value token_vector(std::vector<std::string> v) {
    return make(Kind::TokenVector, std::move(v));
  }
  static Value string_vector(std::vector<std::string> v) {
    return make(Kind::StringVector, std::move(v));
  }
  static Value double_vector(std::vector<double> v) {
    return make(Kind::DoubleVector, std::move(v));
  }
  static Value variant_selections(VariantSelectionMap m) {
    return make(Kind::VariantSelections, std::move(m));
  }
  static Value time_samples(TimeSamples s);
  static Value layer_offsets(std::vector<LayerOffset> v) {
    return make(Kind::LayerOffsets, std::move(v));
  }
  static Value payload(Payload p) { return make(Kind::Payload, std::move(p)); }
  static Value relocates(Relocates r) { return make(Kind::Relocates, std::move(r)); }
  static Value token(std::string t) { return Value(Token{std::move(t)}); }

  Kind kind() const { return kind_; }
  bool is_empty() const { return kind_ == Kind::Empty; }
  bool is_block() const { return kind_ == Kind::Block; }
  bool is_typed() const { return kind_ == Kind::Typed; }
  bool is_array() const;
  // The USD type name: "float3[]", "token", "dictionary", ... ("" when empty).
  std::string type_name() const;
  const ValueType* value_type() const;

  // Typed access; empty when the value does not hold that kind or shape.
  template <class T>
  std::optional<T> get() const;
  // The value as the given type when the components convert (float to double, string to token).
  std::optional<Value> cast_to(const ValueType* type, bool is_array) const;

  const TypedData* typed_data() const { return std::get_if<TypedData>(&data_); }
  const OpaqueData* opaque_data() const { return std::get_if<OpaqueData>(&data_); }
  const Dictionary* dictionary() const;
  const TimeSamples* time_samples() const;
  const ListOp<std::string>* string_list_op() const {
    return std::get_if<ListOp<std::string>>(&data_);
  }
  const ListOp<Path>* path_list_op() const { return std::get_if<ListOp<Path>>(&data_); }
  const ListOp<Reference>* reference_list_op() const {
    return std::get_if<ListOp<Reference>>(&data_);
  }
  const ListOp<int64_t>* int_list_op() const { return std::get_if<ListOp<int64_t>>(&data_); }
  // In-place access for building long child lists; null for other kinds.
  std::vector<std::string>* mutable_string_vector() {
    return std::get_if<std::vector<std::string>>(&data_);
  }
  const std::vector<Path>* path_vector() const { return std::get_if<std::vector<Path>>(&data_); }
  const std::vector<std::string>* string_vector() const {
    return std::get_if<std::vector<std::string>>(&data_);
  }
  const std::vector<double>* double_vector() const {
    return std::get_if<std::vector<double>>(&data_);
  }
  const VariantSelectionMap* variant_selections() const {
    return std::get_if<VariantSelectionMap>(&data_);
  }
  const std::vector<LayerOffset>* layer_offsets() const {
    return std::get_if<std::vector<LayerOffset>>(&data_);
  }
  const Payload* payload() const { return std::get_if<Payload>(&data_); }
  const Relocates* relocates() const { return std::get_if<Relocates>(&data_); }

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  template <class T>
  static Value make(Kind kind, T data) {
    Value v;
    v.kind_ = kind;
    v.data_ = std::move(data);
    return v;
  }
  static Value numeric(std::string_view type, Numbers data, bool is_array);

  Kind kind_ = Kind::Empty;
  std::variant<std::monostate, TypedData, OpaqueData, std::shared_ptr<const Dictionary>,
               std::shared_ptr<const TimeSamples>, ListOp<std::string>, ListOp<Path>,
               ListOp<Reference>, ListOp<int64_t>, std::vector<Path>, std::vector<std::string>,
               std::vector<double>, VariantSelectionMap, std::vector<LayerOffset>, Payload,
               Relocates>
      data_;
};

// Writes a value as .usda text ("(1, 2, 3)", "[\"a\"]", "@x.usda@").
std::string value_to_text(const Value& v);
std::string quote_string(std::string_view s);
// "@path@", or "@@@path@@@" with "\\@@@" escapes when the path holds an '@'.
std::string format_asset_path(std::string_view path);
std::string format_double(double v);
std::string format_float(float v);

}  // namespace usd
