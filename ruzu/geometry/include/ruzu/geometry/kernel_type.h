// Kernel-language types as overload signatures see them: concrete value types, arrays, tuples,
// structs, tiles, references, the runtime's fixed query and handle types, and the generic
// placeholders (Any, Scalar, Float, Int, open lengths and dimension counts). Each type has a
// short text code; the codes of a function's arguments joined by "_" are its signature, and a
// "?" in a code marks a part left open.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruzu/dtype.h"
#include "ruzu/errors.h"
#include "ruzu/kernel.h"

namespace rz::geometry {

enum class ArrayFamily { array, fixedarray, indexedarray, fabricarray, indexedfabricarray };

class KernelType {
 public:
  enum class Kind {
    any,         // typing.Any
    ellipsis,    // ...
    scalar_any,  // Scalar
    float_any,   // Float
    int_any,     // Int
    scalar,      // int8 ... float64 and bool, by name
    vector,      // shape (n), n 0 when open
    matrix,      // shape (rows, cols), 0 when open
    quat,
    transform,
    array,
    tuple,      // a tuple annotation
    tuple_t,    // the runtime's tuple value type
    structure,  // a struct, by its native name
    tile,
    tile_stack,
    reference,
    function,      // a kernel-runtime function type
    union_type,    // Union/Optional annotations, refused in kernels
    named,         // the runtime's fixed types by name: "str", "handle", "shape_t", "range_t",
                   // "launch_bounds_1".."launch_bounds_4", query and texture types
    native,        // a registered native value type, by its type code
    unrecognized,  // an object with no kernel type, kept by its text for the message
  };

  static KernelType any() { return KernelType(Kind::any); }
  static KernelType ellipsis() { return KernelType(Kind::ellipsis); }
  static KernelType scalar_any() { return KernelType(Kind::scalar_any); }
  static KernelType float_any() { return KernelType(Kind::float_any); }
  static KernelType int_any() { return KernelType(Kind::int_any); }
  static KernelType function() { return KernelType(Kind::function); }
  static KernelType union_of(std::vector<KernelType> members);
  // A scalar by its name ("float32", "int8", "bool", ...); WrongType for another name.
  static KernelType scalar(const std::string& name);
  static KernelType vector(int length, const KernelType& scalar);
  static KernelType matrix(int rows, int cols, const KernelType& scalar);
  static KernelType quat(const KernelType& scalar);
  static KernelType transform(const KernelType& scalar);
  // The element type of arrays (float32, vec3f, mat33d, quatf, transformh, spatial_vectorf, ...).
  static KernelType of(const DType& dtype);
  // The declared type of a registered kernel's argument.
  static KernelType of(const ArgSignature& arg);
  // ndim none: any dimension count.
  static KernelType array(const KernelType& dtype, std::optional<int> ndim,
                          ArrayFamily family = ArrayFamily::array);
  static KernelType tuple(std::vector<KernelType> elements);
  static KernelType tuple_value(std::vector<KernelType> types);
  static KernelType structure(const std::string& native_name);
  // shape none: any shape; dtype Any allowed.
  static KernelType tile(const KernelType& dtype, std::optional<std::vector<int>> shape,
                         const std::string& storage);
  static KernelType tile_stack(const KernelType& dtype, int capacity);
  static KernelType reference(const KernelType& to);
  static KernelType named(const std::string& name);
  static KernelType native(const std::string& type_code);
  static KernelType unrecognized(const std::string& text);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // Scalar type of a vector, matrix, quaternion or transform; element type of an array, tile,
  // tile stack or reference.
  const KernelType& element() const { return *element_; }
  const std::vector<int>& shape() const { return shape_; }
  const std::optional<int>& ndim() const { return ndim_; }
  bool any_shape() const { return any_shape_; }
  int capacity() const { return capacity_; }
  ArrayFamily family() const { return family_; }
  const std::vector<KernelType>& elements() const { return elements_; }
  bool is_array() const { return kind_ == Kind::array; }
  // Vector, matrix, quaternion and transform types.
  bool is_value() const;

  bool operator==(const KernelType& other) const;
  // Text for messages: "float32", "vec3f", "array(ndim=1, dtype=float32)", ...
  std::string str() const;

 private:
  explicit KernelType(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string name_;
  std::shared_ptr<const KernelType> element_;
  std::vector<int> shape_;
  std::optional<int> ndim_;
  bool any_shape_ = false;
  ArrayFamily family_ = ArrayFamily::array;
  std::vector<KernelType> elements_;
  int capacity_ = 0;
};

// The code of one argument type; WrongType for a type that has none.
std::string get_type_code(const KernelType& arg_type);
// The codes joined by "_"; RuntimeFailure "Failed to determine type code for argument ..." naming
// the argument (by name, else its 1-based position) and the function when given.
std::string get_signature(const std::vector<KernelType>& arg_types,
                          const std::optional<std::string>& func_name = std::nullopt,
                          const std::vector<std::string>* arg_names = nullptr);
bool is_generic_signature(const std::string& sig);

// Whether a type leaves something open.
bool type_is_generic(const KernelType& t);
// Whether `t` is Scalar, Float or Int.
bool type_is_generic_scalar(const KernelType& t);
// Whether two value types are of one kind with equal parameters.
bool type_generic_equal(const KernelType& a, const KernelType& b);
// Whether an argument of type `arg_type` may be passed for a parameter of `template_type`.
bool type_matches_template(const KernelType& arg_type, const KernelType& template_type);

}  // namespace rz::geometry
