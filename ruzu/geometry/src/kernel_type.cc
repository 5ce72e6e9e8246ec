/*
 * Describes kernel argument types as trees of tagged nodes, encodes them as short text codes,
 * joins the codes into signatures and matches concrete types against generic templates. Static
 * factories fill in the fields that a kind uses, and the free functions then branch on the kind
 * and recurse into the nested types. A vector or matrix size of 0 and an array without ndim are
 * open and are written as '?', the character by which a signature is later recognized as generic.
 */
#include "ruzu/geometry/kernel_type.h"

#include <algorithm>
#include <map>
#include <utility>

#include "ruzu/errors.h"

namespace rz::geometry {

namespace {

using Kind = KernelType::Kind;

// Scalar names and their codes.
const std::map<std::string, std::string>& scalar_codes() {
  // Apart from bool, the digit is the size in bytes, so int32 is i4 and float64 is f8.
  static const std::map<std::string, std::string> codes = {
      {"bool", "b"},     {"int8", "i1"},    {"int16", "i2"},     {"int32", "i4"},
      {"int64", "i8"},   {"uint8", "u1"},   {"uint16", "u2"},    {"uint32", "u4"},
      {"uint64", "u8"},  {"float16", "f2"}, {"bfloat16", "bf2"}, {"float32", "f4"},
      {"float64", "f8"},
  };
  return codes;
}

// The runtime's fixed types.
const std::map<std::string, std::string>& named_codes() {
  // handle has the same code as uint64, so signatures do not tell the two apart, although
  // operator== does because their kinds and names differ.
  static const std::map<std::string, std::string> codes = {
      {"str", "str"},
      {"handle", "u8"},
      {"shape_t", "sh"},
      {"range_t", "rg"},
      {"launch_bounds_1", "lb1"},
      {"launch_bounds_2", "lb2"},
      {"launch_bounds_3", "lb3"},
      {"launch_bounds_4", "lb4"},
      {"hash_grid_query_h", "hgqh"},
      {"hash_grid_query", "hgq"},
      {"hash_grid_query_d", "hgqd"},
      {"MeshQuery", "mqa"},
      {"MeshQueryAABB", "mqab"},
      {"_MeshQuerySphere", "mqs"},
      {"MeshQueryPoint", "mqp"},
      {"MeshQueryRay", "mqr"},
      {"BvhQuery", "bvhq"},
      {"_BvhQueryAabb", "bvhqa"},
      {"_BvhQueryRay", "bvhqr"},
      {"_BvhQueryCapsule", "bvhqc"},
      {"_BvhQuerySphere", "bvhqs"},
      {"Texture1D", "t1"},
      {"Texture2D", "t2"},
      {"Texture3D", "t3"},
  };
  return codes;
}

// Scalar name of a value-type suffix ("f" in vec3f).
const std::map<std::string, std::string>& scalar_suffixes() {
  // The whole remainder of a type name is looked up here rather than its first letter, so ub, us
  // and ui do not clash with b, s and i.
  static const std::map<std::string, std::string> suffixes = {
      {"b", "int8"},    {"ub", "uint8"},    {"s", "int16"},   {"us", "uint16"},
      {"i", "int32"},   {"ui", "uint32"},   {"l", "int64"},   {"ul", "uint64"},
      {"h", "float16"}, {"bf", "bfloat16"}, {"f", "float32"}, {"d", "float64"},
  };
  return suffixes;
}

// The substring covers signed and unsigned names alike, such as int8 and uint64.
bool is_int_scalar(const KernelType& t) {
  return t.kind() == Kind::scalar && t.name() != "bool" &&
         t.name().find("int") != std::string::npos;
}
// The substring also matches bfloat16, so that type fits a Float template too.
bool is_float_scalar(const KernelType& t) {
  return t.kind() == Kind::scalar && t.name().find("float") != std::string::npos;
}
// bool belongs to neither group, so a Scalar template rejects it.
bool is_scalar(const KernelType& t) { return is_int_scalar(t) || is_float_scalar(t); }

// Turns an open size into the '?' that is_generic_signature searches for: a float32 vector of
// length 0 gets the code v?f4.
std::string open_or(int size) { return size == 0 ? "?" : std::to_string(size); }

// fixedarray shares its prefix with array, in step with family_fits, so a signature does not
// separate the two. The return after the switch covers a value that matches no enumerator.
const char* family_prefix(ArrayFamily family) {
  switch (family) {
    case ArrayFamily::array:
    case ArrayFamily::fixedarray:
      return "a";
    case ArrayFamily::indexedarray:
      return "ia";
    case ArrayFamily::fabricarray:
      return "fa";
    case ArrayFamily::indexedfabricarray:
      return "ifa";
  }
  return "a";
}

const char* family_name(ArrayFamily family) {
  switch (family) {
    case ArrayFamily::array:
      return "array";
    case ArrayFamily::fixedarray:
      return "fixedarray";
    case ArrayFamily::indexedarray:
      return "indexedarray";
    case ArrayFamily::fabricarray:
      return "fabricarray";
    case ArrayFamily::indexedfabricarray:
      return "indexedfabricarray";
  }
  return "array";
}

// Whether an array of family `a` may stand where family `b` is declared (the same family).
bool family_fits(ArrayFamily a, ArrayFamily b) {
  // Folds fixedarray into array before comparing, which makes those two interchangeable in both
  // directions while the other families match just themselves.
  const auto plain = [](ArrayFamily f) {
    return f == ArrayFamily::fixedarray ? ArrayFamily::array : f;
  };
  return plain(a) == plain(b);
}

// Nothing separates the codes, so the callers write the element count in front: a tuple of int32
// and float32 becomes tpl2i4f4.
std::string codes_of(const std::vector<KernelType>& types) {
  std::string out;
  for (const KernelType& t : types) out += get_type_code(t);
  return out;
}

}  // namespace

// The order of the members is kept and counts in operator==, so Union[a, b] and Union[b, a] are
// different types.
KernelType KernelType::union_of(std::vector<KernelType> members) {
  KernelType t(Kind::union_type);
  t.elements_ = std::move(members);
  return t;
}

// Rejecting unknown names here is what lets get_type_code look the name up with at() and not
// handle a missing key.
KernelType KernelType::scalar(const std::string& name) {
  if (!scalar_codes().count(name)) throw WrongType("Unrecognized type '" + name + "'");
  KernelType t(Kind::scalar);
  t.name_ = name;
  return t;
}

// A length of 0 leaves the length open and makes the type generic. The scalar is copied into a
// node of its own, so the argument need not outlive the result.
KernelType KernelType::vector(int length, const KernelType& scalar) {
  KernelType t(Kind::vector);
  t.element_ = std::make_shared<KernelType>(scalar);
  t.shape_ = {length};
  return t;
}

KernelType KernelType::matrix(int rows, int cols, const KernelType& scalar) {
  KernelType t(Kind::matrix);
  t.element_ = std::make_shared<KernelType>(scalar);
  t.shape_ = {rows, cols};
  return t;
}

// The shape is fixed, so neither the text form nor the code mentions it; a float32 quaternion is
// simply qf4.
KernelType KernelType::quat(const KernelType& scalar) {
  KernelType t(Kind::quat);
  t.element_ = std::make_shared<KernelType>(scalar);
  t.shape_ = {4};
  return t;
}

KernelType KernelType::transform(const KernelType& scalar) {
  KernelType t(Kind::transform);
  t.element_ = std::make_shared<KernelType>(scalar);
  t.shape_ = {7};
  return t;
}

// Scalar names are tried first, then the name is split into a known prefix, optional size digits
// and a scalar suffix. For example, vec3f becomes a float32 vector of length 3 and spatial_matrixd
// a 6 by 6 float64 matrix.
KernelType KernelType::of(const DType& dtype) {
  const std::string& n = dtype.name;
  if (scalar_codes().count(n)) return scalar(n);
  const auto suffixed = [&](const std::string& prefix, std::string& rest) {
    // With position 0, rfind can match only at the start of the name, so this is a prefix test.
    if (n.rfind(prefix, 0) != 0) return false;
    rest = n.substr(prefix.size());
    return true;
  };
  const auto scalar_of = [&](const std::string& suffix) {
    const auto it = scalar_suffixes().find(suffix);
    // The message quotes the full type name, not just the suffix that was not found.
    if (it == scalar_suffixes().end()) throw WrongType("Unrecognized type '" + n + "'");
    return scalar(it->second);
  };
  std::string rest;
  if (suffixed("spatial_vector", rest)) return vector(6, scalar_of(rest));
  if (suffixed("spatial_matrix", rest)) return matrix(6, 6, scalar_of(rest));
  if (suffixed("transform", rest)) return transform(scalar_of(rest));
  if (suffixed("quat", rest)) return quat(scalar_of(rest));
  // The length is a single digit: for vec3f, '3' - '0' gives 3 and the suffix is f. Without the
  // empty test, a bare vec would make substr(1) throw std::out_of_range instead of reaching the
  // WrongType below.
  if (suffixed("vec", rest) && !rest.empty())
    return vector(rest[0] - '0', scalar_of(rest.substr(1)));
  // Two size digits and at least one suffix character are needed. So mat34d gives 3 rows, 4
  // columns and float64, while mat33 without a suffix falls through to the throw.
  if (suffixed("mat", rest) && rest.size() > 2) {
    return matrix(rest[0] - '0', rest[1] - '0', scalar_of(rest.substr(2)));
  }
  throw WrongType("Unrecognized type '" + n + "'");
}

KernelType KernelType::of(const ArgSignature& arg) {
  const KernelType value = of(arg.dtype);
  return arg.is_array ? array(value, arg.ndim) : value;
}

// Leaving out ndim leaves the number of dimensions open, which shows as '?' in the code.
KernelType KernelType::array(const KernelType& dtype, std::optional<int> ndim, ArrayFamily family) {
  KernelType t(Kind::array);
  t.element_ = std::make_shared<KernelType>(dtype);
  t.ndim_ = ndim;
  t.family_ = family;
  return t;
}

KernelType KernelType::tuple(std::vector<KernelType> elements) {
  KernelType t(Kind::tuple);
  t.elements_ = std::move(elements);
  return t;
}

// Unlike a type made by tuple, this one is not generic in itself, and its code starts with tplt
// instead of tpl.
KernelType KernelType::tuple_value(std::vector<KernelType> types) {
  KernelType t(Kind::tuple_t);
  t.elements_ = std::move(types);
  return t;
}

// The name is used unchanged as the type code, so it must already be in the form that signatures
// need.
KernelType KernelType::structure(const std::string& native_name) {
  KernelType t(Kind::structure);
  t.name_ = native_name;
  return t;
}

// any_shape_ keeps an omitted shape apart from a given but empty one, since shape_ is empty in
// both cases.
KernelType KernelType::tile(const KernelType& dtype, std::optional<std::vector<int>> shape,
                            const std::string& storage) {
  KernelType t(Kind::tile);
  t.element_ = std::make_shared<KernelType>(dtype);
  t.any_shape_ = !shape.has_value();
  if (shape) t.shape_ = *shape;
  t.name_ = storage;
  return t;
}

// The capacity is part of the type code and of equality, but the text form leaves it out, so two
// stacks that print alike can still differ.
KernelType KernelType::tile_stack(const KernelType& dtype, int capacity) {
  KernelType t(Kind::tile_stack);
  t.element_ = std::make_shared<KernelType>(dtype);
  t.capacity_ = capacity;
  return t;
}

KernelType KernelType::reference(const KernelType& to) {
  KernelType t(Kind::reference);
  t.element_ = std::make_shared<KernelType>(to);
  return t;
}

// The name is not checked here; an unknown one fails later, when get_type_code looks it up.
KernelType KernelType::named(const std::string& name) {
  KernelType t(Kind::named);
  t.name_ = name;
  return t;
}

KernelType KernelType::native(const std::string& type_code) {
  KernelType t(Kind::native);
  t.name_ = type_code;
  return t;
}

// Building such a type does not throw. The text is kept so that get_type_code can quote it when it
// refuses the type.
KernelType KernelType::unrecognized(const std::string& text) {
  KernelType t(Kind::unrecognized);
  t.name_ = text;
  return t;
}

bool KernelType::is_value() const {
  return kind_ == Kind::vector || kind_ == Kind::matrix || kind_ == Kind::quat ||
         kind_ == Kind::transform;
}

bool KernelType::operator==(const KernelType& other) const {
  if (kind_ != other.kind_ || name_ != other.name_ || shape_ != other.shape_ ||
      ndim_ != other.ndim_ || any_shape_ != other.any_shape_ || capacity_ != other.capacity_ ||
      elements_ != other.elements_) {
    return false;
  }
  // The family is left out of the comparison above because array and fixedarray count as equal,
  // which a plain comparison of the enum would deny.
  if (kind_ == Kind::array && !family_fits(family_, other.family_)) return false;
  // Past this line both pointers are null or both are set, so the dereference below needs just one
  // null test.
  if ((element_ == nullptr) != (other.element_ == nullptr)) return false;
  return element_ == nullptr || *element_ == *other.element_;
}

// Produces readable text for messages, with '?' for open sizes. It also prints kinds that
// get_type_code refuses, such as unions, so error messages can include it.
std::string KernelType::str() const {
  switch (kind_) {
    case Kind::any:
      return "typing.Any";
    case Kind::ellipsis:
      return "Ellipsis";
    case Kind::scalar_any:
      return "Scalar";
    case Kind::float_any:
      return "Float";
    case Kind::int_any:
      return "Int";
    case Kind::scalar:
    case Kind::named:
    case Kind::structure:
    case Kind::unrecognized:
      return name_;
    case Kind::native:
      return "native(" + name_ + ")";
    case Kind::function:
      return "Function";
    case Kind::vector:
      return "vector(length=" + open_or(shape_[0]) + ", dtype=" + element_->str() + ")";
    case Kind::matrix:
      return "matrix(shape=(" + open_or(shape_[0]) + ", " + open_or(shape_[1]) +
             "), dtype=" + element_->str() + ")";
    case Kind::quat:
      return "quaternion(dtype=" + element_->str() + ")";
    case Kind::transform:
      return "transformation(dtype=" + element_->str() + ")";
    case Kind::array:
      return std::string(family_name(family_)) + "(ndim=" + (ndim_ ? std::to_string(*ndim_) : "?") +
             ", dtype=" + element_->str() + ")";
    case Kind::tile:
      return "tile(dtype=" + element_->str() + ", storage=" + name_ + ")";
    case Kind::tile_stack:
      return "tile_stack(dtype=" + element_->str() + ")";
    case Kind::reference:
      return "Reference(" + element_->str() + ")";
    case Kind::tuple:
    case Kind::tuple_t:
    case Kind::union_type: {
      std::string out = kind_ == Kind::union_type ? "Union[" : "tuple[";
      for (size_t i = 0; i < elements_.size(); ++i) out += (i ? ", " : "") + elements_[i].str();
      return out + "]";
    }
  }
  return "";
}

// Builds the code from the outside in by recursing into the element, so a two-dimensional array of
// float32 vectors of length 3 becomes a2v3f4. An unsupported type nested at any depth therefore
// makes the whole call throw.
std::string get_type_code(const KernelType& t) {
  switch (t.kind()) {
    case Kind::any:
    case Kind::ellipsis:
      return "?";
    case Kind::function:
      return "c";
    case Kind::union_type:
      throw WrongType(
          "Union type annotations are only supported at Python scope and are invalid in Ruzu "
          "kernels/functions");
    case Kind::scalar:
      return scalar_codes().at(t.name());
    case Kind::named: {
      const auto it = named_codes().find(t.name());
      if (it == named_codes().end()) throw WrongType("Unrecognized type '" + t.name() + "'");
      return it->second;
    }
    case Kind::quat:
      return "q" + get_type_code(t.element());
    case Kind::transform:
      return "t" + get_type_code(t.element());
    case Kind::vector:
      return "v" + open_or(t.shape()[0]) + get_type_code(t.element());
    case Kind::matrix:
      // Rows and columns follow each other without a separator, as in m34f4 for a 3 by 4 float32
      // matrix.
      return "m" + open_or(t.shape()[0]) + open_or(t.shape()[1]) + get_type_code(t.element());
    case Kind::array: {
      const std::string n = t.ndim() ? std::to_string(*t.ndim()) : "?";
      return family_prefix(t.family()) + n + get_type_code(t.element());
    }
    case Kind::tuple:
      return "tpl" + std::to_string(t.elements().size()) + codes_of(t.elements());
    case Kind::tuple_t:
      return "tplt" + std::to_string(t.elements().size()) + codes_of(t.elements());
    case Kind::structure:
      return t.name();
    case Kind::tile: {
      // A shared float32 tile of shape 8 by 8 gives ts88f4. Storage other than "shared" is written
      // as r, and an open shape puts a '?' where the sizes would be.
      std::string shape = t.any_shape() ? "?" : "";
      for (int s : t.shape()) shape += std::to_string(s);
      return std::string("t") + (t.name() == "shared" ? "s" : "r") + shape +
             get_type_code(t.element());
    }
    case Kind::tile_stack:
      return "ts" + std::to_string(t.capacity()) + get_type_code(t.element());
    case Kind::scalar_any:
      return "s?";
    case Kind::float_any:
      return "f?";
    case Kind::int_any:
      return "i?";
    case Kind::reference:
      return "ref" + get_type_code(t.element());
    case Kind::native:
      return "nt" + t.name();
    case Kind::unrecognized:
      // Leaves the switch for the throw below, which also catches a kind that matches no case.
      break;
  }
  throw WrongType("Unrecognized type '" + t.str() + "'");
}

// Joins the codes with underscores, so an int32 and a one-dimensional float32 array give i4_a1f4.
// No arguments give an empty signature.
std::string get_signature(const std::vector<KernelType>& arg_types,
                          const std::optional<std::string>& func_name,
                          const std::vector<std::string>* arg_names) {
  std::string sig;
  for (size_t i = 0; i < arg_types.size(); ++i) {
    std::string code;
    try {
      code = get_type_code(arg_types[i]);
    } catch (const std::exception& e) {
      // Without names, arguments are counted from 1 in the message. When names are given there
      // must be one for each argument, because at() throws std::out_of_range otherwise.
      const std::string arg =
          arg_names != nullptr ? "'" + arg_names->at(i) + "'" : std::to_string(i + 1);
      const std::string func = func_name ? " of function " + *func_name : "";
      throw RuntimeFailure("Failed to determine type code for argument " + arg + func + ": " +
                           e.what());
    }
    sig += (i ? "_" : "") + code;
  }
  return sig;
}

// This does not always agree with type_is_generic. An array of float32 with open ndim has a '?'
// but is not generic there, while a tuple type is generic there even when its code has no '?'.
bool is_generic_signature(const std::string& sig) { return sig.find('?') != std::string::npos; }

bool type_is_generic_scalar(const KernelType& t) {
  return t.kind() == Kind::scalar_any || t.kind() == Kind::float_any || t.kind() == Kind::int_any;
}

bool type_is_generic(const KernelType& t) {
  if (t.kind() == Kind::any || type_is_generic_scalar(t)) return true;
  // Just the element decides; an open ndim alone does not make an array generic.
  if (t.is_array()) return type_is_generic(t.element());
  if (t.kind() == Kind::tuple) return true;
  if (t.is_value()) {
    if (type_is_generic(t.element())) return true;
    // One open dimension is enough, so a matrix of shape 3 by 0 is generic.
    return std::find(t.shape().begin(), t.shape().end(), 0) != t.shape().end();
  }
  return false;
}

// Compares exactly: an open size of 0 equals only another 0. Types that are not vectors, matrices,
// quaternions or transforms give false even when they are identical.
bool type_generic_equal(const KernelType& a, const KernelType& b) {
  if (!a.is_value() || !b.is_value() || a.kind() != b.kind()) return false;
  return a.shape() == b.shape() && a.element() == b.element();
}

// Tests a concrete argument type against a template that may contain open parts, recursing into
// elements. The two sides are not interchangeable, since a generic argument is refused at once
// whatever the template is.
bool type_matches_template(const KernelType& arg, const KernelType& tmpl) {
  if (type_is_generic(arg)) return false;
  if (!type_is_generic(tmpl)) {
    if (arg.is_array() && tmpl.is_array() && family_fits(arg.family(), tmpl.family())) {
      if (!type_matches_template(arg.element(), tmpl.element())) return false;
      // For a template with a concrete element, the ndim must be equal, so an open ndim in the
      // template does not accept a two-dimensional argument on this path.
      return arg.ndim() == tmpl.ndim();
    }
    return arg == tmpl;
  }
  if (tmpl.kind() == Kind::any) return true;
  if (tmpl.is_array()) {
    if (!arg.is_array() || !family_fits(arg.family(), tmpl.family())) return false;
    if (!type_matches_template(arg.element(), tmpl.element())) return false;
    // Here the element is generic, and a template without ndim accepts any number of dimensions.
    return !tmpl.ndim() || arg.ndim() == tmpl.ndim();
  }
  if (tmpl.kind() == Kind::float_any) return is_float_scalar(arg);
  if (tmpl.kind() == Kind::int_any) return is_int_scalar(arg);
  if (tmpl.kind() == Kind::scalar_any) return is_scalar(arg);
  // Among generic templates, just tuples and the value types get this far, so this line settles
  // the tuples.
  if (!tmpl.is_value()) return true;
  if (!arg.is_value()) return false;
  if (!type_matches_template(arg.element(), tmpl.element())) return false;
  // Separates vectors with one size from matrices with two, and keeps the loop below from indexing
  // past the end of the argument's shape.
  if (arg.shape().size() != tmpl.shape().size()) return false;
  for (size_t i = 0; i < tmpl.shape().size(); ++i) {
    // A 0 in the template accepts any size. Template 3 by 0 takes a 3 by 4 argument but refuses a
    // 4 by 4 one at the first dimension.
    if (tmpl.shape()[i] != 0 && arg.shape()[i] != tmpl.shape()[i]) return false;
  }
  return true;
}

}  // namespace rz::geometry
