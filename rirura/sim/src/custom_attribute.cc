/*
 * Stores the values of one user-defined attribute and turns them into a typed device array. Values
 * of a custom frequency live in a dense list of rows, those of a built-in frequency in a sparse
 * map by entity index. Gaps in either are filled with the default value when read, and the array
 * is packed in host memory before it is copied to the device.
 */
#include "rirura/sim/custom_attribute.h"

#include <cstring>

#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {

namespace {

// Writes `value` (its components, lists flattened) as one element of `dtype` at `out`.
void write_element(const rz::DType& dtype, const AttributeValue& value, char* out,
                   const std::string& key) {
  const std::vector<double> parts = value.flatten();
  const size_t components = static_cast<size_t>(dtype.components);
  // A text, a missing value or a wrong number of components is refused, so a three-component type
  // needs exactly three numbers.
  if (value.kind == AttributeValue::Kind::TEXT || value.is_none() ||
      (parts.size() != components && !(parts.size() == 1 && components == 1))) {
    throw rz::InvalidValue("Custom attribute '" + key + "': cannot convert " + value.repr() +
                           " to " + dtype.name);
  }
  for (size_t c = 0; c < components; ++c) {
    // Each component arrives as a double, so 64-bit integers are exact only up to 2^53 in
    // magnitude.
    const double x = parts[c];
    char* at = out + c * static_cast<size_t>(dtype.scalar_size);
    const std::string& s = dtype.scalar;
    // Copies the bytes of the converted number, so put must be called with exactly the type that
    // the scalar name stands for.
    const auto put = [at](auto typed) { std::memcpy(at, &typed, sizeof(typed)); };
    if (s == "float32")
      put(static_cast<float>(x));
    else if (s == "float64")
      put(x);
    else if (s == "int32")
      put(static_cast<int32_t>(x));
    else if (s == "uint32")
      put(static_cast<uint32_t>(x));
    else if (s == "int64")
      put(static_cast<int64_t>(x));
    else if (s == "uint64")
      put(static_cast<uint64_t>(x));
    else if (s == "int16")
      put(static_cast<int16_t>(x));
    else if (s == "uint16")
      put(static_cast<uint16_t>(x));
    else if (s == "int8")
      put(static_cast<int8_t>(x));
    else if (s == "uint8")
      put(static_cast<uint8_t>(x));
    else if (s == "bool")
      put(static_cast<bool>(x != 0.0));
    else if (s == "float16")
      put(rz::half(static_cast<float>(x)));
    else
      throw rz::InvalidValue("Custom attribute '" + key + "': element type " + dtype.name +
                             " cannot be built from numbers");
  }
}

}  // namespace

CustomAttribute::CustomAttribute(
    std::string name_, ElementType dtype_, Frequency frequency_, AttributeAssignment assignment_,
    std::optional<std::string> namespace_arg, std::optional<Frequency> references_,
    std::optional<AttributeValue> default_arg, std::optional<std::string> usd_name,
    std::optional<std::string> mjcf_name, std::optional<std::string> urdf_name,
    ValueTransformer usd_t, ValueTransformer mjcf_t, ValueTransformer urdf_t,
    ReferenceTransformer reference_t)
    : name(std::move(name_)),
      dtype(dtype_),
      frequency(std::move(frequency_)),
      assignment(assignment_),
      namespace_(std::move(namespace_arg)),
      references(std::move(references_)),
      usd_value_transformer(std::move(usd_t)),
      mjcf_value_transformer(std::move(mjcf_t)),
      urdf_value_transformer(std::move(urdf_t)),
      reference_value_transformer(std::move(reference_t)) {
  if (references && reference_value_transformer) {
    throw rz::InvalidValue("references and reference_value_transformer cannot both be specified.");
  }
  // A default that is given but holds no value counts as no default, and the type's own is used.
  default_value = default_arg && !default_arg->is_none() ? *default_arg : default_for_dtype(dtype);
  // The key is built from the namespace and name, which are already set by now: namespace "a" and
  // name "b" give "rirura:a:b".
  usd_attribute_name = usd_name ? *usd_name : "rirura:" + key();
  mjcf_attribute_name = mjcf_name ? *mjcf_name : name;
  urdf_attribute_name = urdf_name ? *urdf_name : name;
}

// An absent or empty namespace leaves the bare name, without a leading colon.
std::string CustomAttribute::key() const {
  return namespace_ && !namespace_->empty() ? *namespace_ + ":" + name : name;
}

AttributeValue CustomAttribute::default_for_dtype(ElementType dtype) {
  if (!dtype) return AttributeValue::of_text("");
  // Zeros would not be a rotation, so quaternions default to the identity with the scalar part
  // last. This test must come before the general case below, which fills with zeros.
  if (dtype->name.rfind("quat", 0) == 0) return AttributeValue::components({0, 0, 0, 1});
  if (dtype->name == "bool") return AttributeValue::number(0, true);
  if (dtype->components == 1 && dtype->rows == 0) {
    // The search also matches unsigned names, since "uint32" contains "int".
    return AttributeValue::number(0, dtype->scalar.find("int") != std::string::npos);
  }
  return AttributeValue::components(std::vector<double>(size_t(dtype->components), 0.0));
}

// For a custom frequency this includes rows that were skipped and hold no value; for the others it
// counts just the stored entries.
size_t CustomAttribute::values_count() const {
  return is_custom_frequency() ? dense_values.size() : sparse_values.size();
}

void CustomAttribute::clear_values() {
  dense_values.clear();
  sparse_values.clear();
}

// Assigning row 3 of an empty custom-frequency attribute creates rows 0 to 2 without values, which
// later read as the default. Assigning an index again replaces its value.
void CustomAttribute::assign(int64_t index, AttributeValue value) {
  if (!is_custom_frequency()) {
    sparse_values.insert_or_assign(index, std::move(value));
    return;
  }
  if (index < 0) throw rz::InvalidValue("Custom frequency rows are non-negative");
  while (int64_t(dense_values.size()) <= index) dense_values.emplace_back();
  dense_values[size_t(index)] = std::move(value);
}

// The count is a minimum: if more rows are stored, they are all returned.
std::vector<AttributeValue> CustomAttribute::dense_with_defaults(int64_t count) const {
  std::vector<AttributeValue> out = dense_values;
  while (int64_t(out.size()) < count) out.emplace_back();
  for (AttributeValue& v : out) {
    if (v.is_none()) v = default_value;
  }
  return out;
}

std::map<int64_t, AttributeValue> CustomAttribute::sparse_with_defaults(int64_t count) const {
  std::map<int64_t, AttributeValue> out;
  for (int64_t i = 0; i < count; ++i) out.emplace(i, default_value);
  // Stored values replace the defaults, and those beyond the count are kept: a count of 2 with a
  // value at 5 gives keys 0, 1 and 5.
  for (const auto& [i, v] : sparse_values) out.insert_or_assign(i, v);
  return out;
}

// Unlike the two methods above, this returns exactly count values, ignoring stored ones beyond it;
// a negative count gives an empty list.
std::vector<AttributeValue> CustomAttribute::values_for(int64_t count) const {
  std::vector<AttributeValue> out;
  out.reserve(size_t(std::max<int64_t>(count, 0)));
  if (is_custom_frequency()) {
    for (int64_t i = 0; i < count; ++i) {
      const bool set = i < int64_t(dense_values.size()) && !dense_values[size_t(i)].is_none();
      out.push_back(set ? dense_values[size_t(i)] : default_value);
    }
  } else {
    for (int64_t i = 0; i < count; ++i) {
      const auto it = sparse_values.find(i);
      out.push_back(it != sparse_values.end() ? it->second : default_value);
    }
  }
  return out;
}

rz::array_base CustomAttribute::build_array(int64_t count, const rz::Device* device,
                                            bool requires_grad) const {
  // An attribute without an element type holds text and has no array form.
  if (!dtype) throw rz::WrongType("Custom attribute '" + key() + "' holds texts, not an array");
  const std::vector<AttributeValue> values = values_for(count);
  std::vector<char> host(size_t(std::max<int64_t>(count, 0)) * size_t(dtype->size));
  // Elements are packed without gaps, so element i starts at i times the element size.
  for (size_t i = 0; i < values.size(); ++i) {
    write_element(*dtype, values[i], host.data() + i * size_t(dtype->size), key());
  }
  const rz::Device& target = device ? *device : rz::get_device();
  rz::array_base out = rz::array_base::allocate(*dtype, {count}, target);
  // With no elements there is nothing to copy, and the empty array is returned as allocated.
  if (count > 0) {
    const rz::array_base source =
        rz::array_base::wrap(host.data(), *dtype, {count}, rz::runtime().cpu_device());
    out.assign(source);
  }
  if (requires_grad) out.set_requires_grad(true);
  return out;
}

// Tells whether two declarations can share one attribute. Names, defaults and the importers'
// attribute names are not compared, so declarations that differ only there still match.
bool CustomAttribute::specs_match(const CustomAttribute& existing,
                                  const CustomAttribute& incoming) {
  const auto same_type = [](ElementType a, ElementType b) {
    // Types match by pointer or by content, and two text attributes match because both pointers
    // are null.
    return a == b || (a && b && *a == *b);
  };
  return existing.frequency == incoming.frequency && same_type(existing.dtype, incoming.dtype) &&
         existing.assignment == incoming.assignment && existing.namespace_ == incoming.namespace_ &&
         existing.references == incoming.references &&
         existing.reference_value_transformer.same_as(incoming.reference_value_transformer);
}

}  // namespace rirura
