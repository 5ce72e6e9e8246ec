// Element-wise arithmetic over arrays: map() and the array operators built on it.
//
// Every operand of map() is an array or a number; arrays take part component by component (a
// vec3f array adds to a vec3f array per component), numbers apply to every component. All array
// operands share one element type, shape and device. Integers follow the host language's rules for
// floor division and remainder (results rounded toward negative infinity). Metal arrays are
// computed on the host through their shared memory, after the device has finished its work.
#pragma once

#include <vector>

#include "ruzu/array.h"

namespace rz {

enum class Elementwise { add, sub, mul, div, floordiv, mod, pow, neg, pos };

// "add", "sub", ...
const char* elementwise_name(Elementwise f);
// 1 for neg and pos, 2 for the others.
int elementwise_arity(Elementwise f);

// One operand of map(): an array or a number.
class MapOperand {
 public:
  MapOperand(const array_base& a) : array_(&a) {}  // NOLINT: operands read like the expression
  MapOperand(double value) : number_(value) {}     // NOLINT
  MapOperand(int value) : number_(value), integral_(true) {}                           // NOLINT
  MapOperand(int64_t value) : number_(static_cast<double>(value)), integral_(true) {}  // NOLINT

  const array_base* array() const { return array_; }
  double number() const { return number_; }
  bool integral() const { return integral_; }

 private:
  const array_base* array_ = nullptr;
  double number_ = 0.0;
  bool integral_ = false;
};

// Applies `f` element by element. Without `out` the result is a new dense array on the operands'
// device; with `out` (of the operands' element type and shape) the results are written there and
// `out` is returned. Throws WrongType for a wrong operand count, no array operand, an element type
// without arithmetic (bool) or a fractional number over integers; InvalidValue for mismatched
// element types, shapes or devices and for integer division by zero; RuntimeFailure while a graph
// capture records on the device.
array_base map(Elementwise f, const std::vector<MapOperand>& operands,
               const array_base* out = nullptr);

#define RZ_ARRAY_BINARY_OPERATOR(op, f)                        \
  template <class T>                                           \
  array<T> operator op(const array<T>& a, const array<T>& b) { \
    return array<T>(map(Elementwise::f, {a, b}));              \
  }                                                            \
  template <class T>                                           \
  array<T> operator op(const array<T>& a, double b) {          \
    return array<T>(map(Elementwise::f, {a, b}));              \
  }                                                            \
  template <class T>                                           \
  array<T> operator op(double a, const array<T>& b) {          \
    return array<T>(map(Elementwise::f, {a, b}));              \
  }                                                            \
  template <class T>                                           \
  array<T>& operator op##=(array<T>& a, const array<T>& b) {   \
    map(Elementwise::f, {a, b}, &a);                           \
    return a;                                                  \
  }                                                            \
  template <class T>                                           \
  array<T>& operator op##=(array<T>& a, double b) {            \
    map(Elementwise::f, {a, b}, &a);                           \
    return a;                                                  \
  }
RZ_ARRAY_BINARY_OPERATOR(+, add)
RZ_ARRAY_BINARY_OPERATOR(-, sub)
RZ_ARRAY_BINARY_OPERATOR(*, mul)
RZ_ARRAY_BINARY_OPERATOR(/, div)
RZ_ARRAY_BINARY_OPERATOR(%, mod)
#undef RZ_ARRAY_BINARY_OPERATOR

template <class T>
array<T> operator-(const array<T>& a) {
  return array<T>(map(Elementwise::neg, {a}));
}
template <class T>
array<T> operator+(const array<T>& a) {
  return array<T>(map(Elementwise::pos, {a}));
}

}  // namespace rz
