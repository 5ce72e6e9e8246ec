// Element types of arrays: the native value types with the names a user sees (float32, vec3f,
// mat33d, quatf, transformf, ...) and their sizes.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "ruzu/native/value_types.h"

namespace rz {

// What the runtime needs to know of an element type at run time.
struct DType {
  std::string name;     // e.g. "float32", "vec3f"
  std::string scalar;   // name of the component type, e.g. "float32"
  int32_t size = 0;     // bytes of one element
  int32_t scalar_size;  // bytes of one component
  int32_t components;   // scalars per element
  int32_t rows;         // inner extents of an element: 0 for a scalar,
  int32_t cols;         // (components, 0) for a vector, (rows, cols) for a matrix
  int32_t alignment = 0;  // byte alignment of one element
  bool record = false;    // a record of named fields (a struct type): no scalar components

  bool operator==(const DType& other) const {
    return name == other.name && size == other.size && alignment == other.alignment;
  }
};

namespace detail {

template <class T>
struct scalar_code;
#define RZ_SCALAR_CODE(T, name, code)           \
  template <>                                   \
  struct scalar_code<T> {                       \
    static constexpr const char* full = name;   \
    static constexpr const char* suffix = code; \
  };
RZ_SCALAR_CODE(bool, "bool", "")
RZ_SCALAR_CODE(int8, "int8", "b")
RZ_SCALAR_CODE(uint8, "uint8", "ub")
RZ_SCALAR_CODE(int16, "int16", "s")
RZ_SCALAR_CODE(uint16, "uint16", "us")
RZ_SCALAR_CODE(int32, "int32", "i")
RZ_SCALAR_CODE(uint32, "uint32", "ui")
RZ_SCALAR_CODE(int64, "int64", "l")
RZ_SCALAR_CODE(uint64, "uint64", "ul")
RZ_SCALAR_CODE(half, "float16", "h")
RZ_SCALAR_CODE(bfloat16, "bfloat16", "bf")
RZ_SCALAR_CODE(float, "float32", "f")
RZ_SCALAR_CODE(double, "float64", "d")
#undef RZ_SCALAR_CODE

template <class T>
struct type_traits {
  using scalar = T;
  static constexpr int components = 1;
  static constexpr int rows = 0;
  static constexpr int cols = 0;
  static std::string name() { return scalar_code<T>::full; }
};

template <unsigned N, class T>
struct type_traits<vec_t<N, T>> {
  using scalar = T;
  static constexpr int components = N;
  static constexpr int rows = N;
  static constexpr int cols = 0;
  static std::string name() {
    if constexpr (N == 6) return std::string("spatial_vector") + scalar_code<T>::suffix;
    return "vec" + std::to_string(N) + scalar_code<T>::suffix;
  }
};

template <unsigned R, unsigned C, class T>
struct type_traits<mat_t<R, C, T>> {
  using scalar = T;
  static constexpr int components = R * C;
  static constexpr int rows = R;
  static constexpr int cols = C;
  static std::string name() {
    if constexpr (R == 6 && C == 6) return std::string("spatial_matrix") + scalar_code<T>::suffix;
    return "mat" + std::to_string(R) + std::to_string(C) + scalar_code<T>::suffix;
  }
};

template <class T>
struct type_traits<quat_t<T>> {
  using scalar = T;
  static constexpr int components = 4;
  static constexpr int rows = 4;
  static constexpr int cols = 0;
  static std::string name() { return std::string("quat") + scalar_code<T>::suffix; }
};

template <class T>
struct type_traits<transform_t<T>> {
  using scalar = T;
  static constexpr int components = 7;
  static constexpr int rows = 7;
  static constexpr int cols = 0;
  static std::string name() { return std::string("transform") + scalar_code<T>::suffix; }
};

}  // namespace detail

// Every element type an array may hold, for lookups by name (the Python surface): the value types
// and the record types registered so far.
const DType* find_dtype(const std::string& name);

// The record element type `name` of `size` bytes aligned to `alignment` (a power of two), registered
// on first use. Registering a name again with another layout makes a new type under that name (a
// redefined struct); arrays of the old one keep theirs.
const DType& register_record_dtype(const std::string& name, int32_t size, int32_t alignment);

// The host-language type of a record type (the Python struct type its arrays show), untyped: the
// runtime only keeps it. Binding again replaces the type and returns the one it replaced (null
// when none); a redefined struct is a new record type with its own binding.
const void* bind_record_host_type(const DType& record, const void* host_type);
const void* record_host_type(const DType& record);  // null when none is bound

// C++ structs as array elements and kernel arguments: name the struct once, in the library that
// owns it, and dtype_of<T>() is its record type (registered on first use, with T's size and
// alignment), so rz::array<T>, rz::kernel_array<T> and by-value arguments of T work as for the
// value types.
//
//   struct Particle { rz::vec3f x; float mass; };
//   template <> struct rz::record_type<Particle> { static constexpr const char* name = "sim.Particle"; };
template <class T>
const DType& value_dtype_of();

template <class T>
struct record_type;  // specialised with `static constexpr const char* name`

template <class T>
concept RecordType = requires { record_type<T>::name; };

// The run-time description of the value type T.

template <class T>
const DType& dtype_of() {
  if constexpr (RecordType<std::remove_cv_t<T>>) {
    static_assert(std::is_trivially_copyable_v<T>, "record types are copied as bytes");
    static const DType& record = register_record_dtype(record_type<std::remove_cv_t<T>>::name,
                                                       static_cast<int32_t>(sizeof(T)),
                                                       static_cast<int32_t>(alignof(T)));
    return record;
  } else {
    return value_dtype_of<T>();
  }
}

template <class T>
const DType& value_dtype_of() {
  using traits = detail::type_traits<std::remove_cv_t<T>>;
  static_assert(sizeof(T) == sizeof(typename traits::scalar) * traits::components,
                "array elements are unpadded value types");
  static const DType dtype{traits::name(),
                           detail::scalar_code<typename traits::scalar>::full,
                           static_cast<int32_t>(sizeof(T)),
                           static_cast<int32_t>(sizeof(typename traits::scalar)),
                           traits::components,
                           traits::rows,
                           traits::cols,
                           static_cast<int32_t>(alignof(T))};
  return dtype;
}

}  // namespace rz
