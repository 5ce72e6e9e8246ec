// The declaration of one custom attribute of a builder: an extra per-entity quantity that becomes
// one array of the finished model. Values are collected sparsely (entity index to value) for a
// built-in frequency and densely (row to value, null for unset) for a custom frequency.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/attribute_value.h"
#include "rirura/sim/attributes.h"
#include "rirura/sim/import_context.h"
#include "ruzu/array.h"

namespace rirura {

// A callable stored by a declaration and compared by identity: two hooks match only when they
// hold the same object (`identity`, e.g. the Python callable), two empty hooks always match.
template <class Signature>
struct Hook {
  std::function<Signature> call;
  const void* identity = nullptr;    // null: no hook
  std::shared_ptr<const void> keep;  // keeps the identified object alive
  std::string repr;                  // the callable's printable form, for messages

  explicit operator bool() const { return identity != nullptr; }
  bool same_as(const Hook& other) const { return identity == other.identity; }
};

// value transformer(value, context) -> the value to store. A USD wildcard attribute ("*") is
// given a null value and computes its own from the context's prim.
using ValueTransformer = Hook<AttributeValue(const AttributeValue&, const ImportContext&)>;
class ModelBuilder;
// What a reference transformer sees of one merged copy: both builders, the copy's first index
// of every entity kind and custom frequency, the source rows of the values, the copy's world
// and label prefix.
struct ReferenceContext {
  const ModelBuilder* builder = nullptr;
  const ModelBuilder* destination_builder = nullptr;
  std::map<std::string, int64_t> entity_offsets;
  std::map<std::string, int64_t> custom_frequency_offsets;
  std::vector<int64_t> row_indices;
  int world = -1;
  std::optional<std::string> label_prefix;
};
using ReferenceTransformer = Hook<std::vector<AttributeValue>(const std::vector<AttributeValue>&,
                                                              const ReferenceContext&)>;

struct CustomAttribute {
  // The element type: a kernel value type, or null for the string type (texts, built as a list).
  using ElementType = const rz::DType*;

  // Throws rz::InvalidValue "references and reference_value_transformer cannot both be
  // specified.", then fills the defaults (type default, empty values, importer names).
  CustomAttribute(std::string name, ElementType dtype, Frequency frequency,
                  AttributeAssignment assignment = AttributeAssignment::MODEL,
                  std::optional<std::string> namespace_ = std::nullopt,
                  std::optional<Frequency> references = std::nullopt,
                  std::optional<AttributeValue> default_value = std::nullopt,
                  std::optional<std::string> usd_attribute_name = std::nullopt,
                  std::optional<std::string> mjcf_attribute_name = std::nullopt,
                  std::optional<std::string> urdf_attribute_name = std::nullopt,
                  ValueTransformer usd_value_transformer = {},
                  ValueTransformer mjcf_value_transformer = {},
                  ValueTransformer urdf_value_transformer = {},
                  ReferenceTransformer reference_value_transformer = {});

  std::string name;
  ElementType dtype;
  Frequency frequency;
  AttributeAssignment assignment;
  std::optional<std::string> namespace_;
  std::optional<Frequency> references;
  AttributeValue default_value;
  // Built-in frequency: entity index to value. Custom frequency: dense rows (null: unset).
  std::map<int64_t, AttributeValue> sparse_values;
  std::vector<AttributeValue> dense_values;
  std::string usd_attribute_name, mjcf_attribute_name, urdf_attribute_name;
  ValueTransformer usd_value_transformer, mjcf_value_transformer, urdf_value_transformer;
  ReferenceTransformer reference_value_transformer;

  // "namespace:name", or the name when the namespace is absent or empty.
  std::string key() const;
  bool is_custom_frequency() const { return rirura::is_custom_frequency(frequency); }
  bool is_string() const { return dtype == nullptr; }
  // The value of an entity without one: "" for texts, the identity for quaternions, zeros
  // otherwise (false for booleans).
  static AttributeValue default_for_dtype(ElementType dtype);
  // Number of stored entries (unset rows of a custom frequency included).
  size_t values_count() const;
  void clear_values();
  // Stores `value` at entity or row `index`, growing the rows with nulls.
  void assign(int64_t index, AttributeValue value);

  // Custom frequency: the rows, nulls replaced by the default, grown to at least `count`.
  std::vector<AttributeValue> dense_with_defaults(int64_t count) const;
  // Built-in frequency: every index below `count` mapped to the default, then the stored
  // entries (also those beyond `count`).
  std::map<int64_t, AttributeValue> sparse_with_defaults(int64_t count) const;
  // The `count` values the model array holds, in entity order.
  std::vector<AttributeValue> values_for(int64_t count) const;
  // The model array (not for the string type: use values_for). Throws rz::InvalidValue when a
  // value does not convert to the element type.
  rz::array_base build_array(int64_t count, const rz::Device* device = nullptr,
                             bool requires_grad = false) const;

  // Whether a second declaration of the same key agrees with this one: frequency, dtype,
  // assignment, namespace, references and the identity of the reference transformer.
  static bool specs_match(const CustomAttribute& existing, const CustomAttribute& incoming);
};

}  // namespace rirura
