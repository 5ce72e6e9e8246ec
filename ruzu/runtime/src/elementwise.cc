/*
 * Applies one arithmetic operation element by element on the CPU to operands that are arrays or
 * plain numbers. The first array operand serves as the model that the other arrays and an optional
 * destination must match in dtype, shape and device, and its scalar type selects the functions
 * that read and write memory. Integer scalars are computed in int64 and the rest in double,
 * component by component, so one loop serves each supported type. Results land in a fresh array
 * and are copied to the destination last, so a failed check or a division by zero leaves the
 * destination untouched.
 */
#include "ruzu/elementwise.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ruzu/copy.h"

namespace rz {

namespace {

// Reads and writes one component of a scalar type through the widest value of its kind.
struct ScalarAccess {
  // Selects the integer or the real pair in compute. Integer elements stay out of double because a
  // double holds integers exactly only up to 2^53.
  bool integral;
  double (*read_real)(const void*);
  int64_t (*read_integer)(const void*);
  void (*write_real)(void*, double);
  void (*write_integer)(void*, int64_t);
};

template <class S>
ScalarAccess access_of() {
  constexpr bool integral = std::is_integral_v<S>;
  // Going through memcpy lets p have any alignment and avoids reading the bytes through a pointer
  // of the wrong type. An integer write keeps the low bits of the int64, so 130 stored as int8
  // becomes -126.
  return {integral,
          [](const void* p) {
            S s;
            std::memcpy(&s, p, sizeof(S));
            return static_cast<double>(s);
          },
          [](const void* p) {
            S s;
            std::memcpy(&s, p, sizeof(S));
            return static_cast<int64_t>(s);
          },
          [](void* p, double v) {
            const S s = static_cast<S>(v);
            std::memcpy(p, &s, sizeof(S));
          },
          [](void* p, int64_t v) {
            const S s = static_cast<S>(v);
            std::memcpy(p, &s, sizeof(S));
          }};
}

const ScalarAccess* find_access(const std::string& scalar) {
  // Built on first use and kept until exit, so the returned pointers stay valid. A scalar that is
  // absent, such as bool, gives nullptr, which map reports as WrongType.
  static const std::vector<std::pair<std::string, ScalarAccess>> table = {
      {"int8", access_of<int8>()},     {"uint8", access_of<uint8>()},
      {"int16", access_of<int16>()},   {"uint16", access_of<uint16>()},
      {"int32", access_of<int32>()},   {"uint32", access_of<uint32>()},
      {"int64", access_of<int64>()},   {"uint64", access_of<uint64>()},
      {"float16", access_of<half>()},  {"bfloat16", access_of<bfloat16>()},
      {"float32", access_of<float>()}, {"float64", access_of<double>()}};
  for (const auto& [name, access] : table) {
    if (name == scalar) return &access;
  }
  return nullptr;
}

std::string number_text(double v) {
  char buffer[32];
  // to_chars writes the shortest text that reads back as the same double and adds no terminating
  // zero, so the string must end at result.ptr. The longest such text has 24 characters, which
  // fits the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
  return std::string(buffer, result.ptr);
}

std::string head(Elementwise f) { return std::string("rz.map(") + elementwise_name(f) + ")"; }

double real_op(Elementwise f, double a, double b) {
  switch (f) {
    case Elementwise::add:
      return a + b;
    case Elementwise::sub:
      return a - b;
    case Elementwise::mul:
      return a * b;
    case Elementwise::div:
      return a / b;
    case Elementwise::floordiv:
      return std::floor(a / b);
    case Elementwise::mod: {
      // fmod takes the sign of the dividend; adding b moves the result to the sign of the divisor.
      // For -7 and 3, fmod gives -1 and the result is 2, which agrees with floordiv: 3 * -3 + 2 =
      // -7.
      const double r = std::fmod(a, b);
      return (r != 0.0 && ((r < 0.0) != (b < 0.0))) ? r + b : r;
    }
    case Elementwise::pow:
      return std::pow(a, b);
    case Elementwise::neg:
      return -a;
    case Elementwise::pos:
      return a;
  }
  return 0.0;
}

// Integer results wrap around on overflow, as the element types do.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

int64_t integer_power(Elementwise f, int64_t base, int64_t exponent) {
  // Without this test the loop below would not run for a negative exponent and the result would be
  // 1.
  if (exponent < 0) throw InvalidValue(head(f) + ": integer power with a negative exponent");
  uint64_t result = 1;
  uint64_t factor = static_cast<uint64_t>(base);
  // Squares and multiplies by the bits of the exponent. For 3 to the power 5 (binary 101), result
  // takes 3, factor grows to 9 and then 81, and result ends at 243. The arithmetic is unsigned
  // because signed overflow is undefined; exponent 0 gives 1 for every base.
  while (exponent > 0) {
    if (exponent & 1) result *= factor;
    factor *= factor;
    exponent >>= 1;
  }
  return wrap(result);
}

int64_t integer_op(Elementwise f, int64_t a, int64_t b) {
  const bool divides = f == Elementwise::div || f == Elementwise::floordiv || f == Elementwise::mod;
  // Integer division by zero is undefined in C++, so it must be caught before the switch. The real
  // path needs no such test: dividing doubles by zero gives an infinity or NaN.
  if (divides && b == 0) throw InvalidValue(head(f) + ": integer division by zero");
  // The lowest int64 divided by -1 does not fit in int64 and is undefined, for % as well. Negating
  // in unsigned arithmetic wraps to the lowest value instead, and a remainder by -1 is 0.
  if (divides && b == -1) return f == Elementwise::mod ? 0 : wrap(0 - static_cast<uint64_t>(a));
  const uint64_t ua = static_cast<uint64_t>(a);
  const uint64_t ub = static_cast<uint64_t>(b);
  switch (f) {
    case Elementwise::add:
      return wrap(ua + ub);
    case Elementwise::sub:
      return wrap(ua - ub);
    case Elementwise::mul:
      return wrap(ua * ub);
    case Elementwise::div:
      return a / b;
    case Elementwise::floordiv: {
      // C++ division truncates toward zero, so an inexact quotient of operands with different
      // signs is one too high: -7 / 2 gives -3 and becomes -4, while -8 / 2 is exact and stays -4.
      // The div case keeps the truncated -3.
      const int64_t q = a / b;
      return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
    }
    case Elementwise::mod: {
      const int64_t r = a % b;
      return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
    }
    case Elementwise::pow:
      return integer_power(f, a, b);
    case Elementwise::neg:
      return wrap(0 - ua);
    case Elementwise::pos:
      return a;
  }
  return 0;
}

// Byte offset of the element at row-major position `linear`.
int64_t element_offset(const array_base& a, int64_t linear) {
  int64_t offset = 0;
  // Peels off the last dimension first. With shape (2, 3), position 4 has index 4 % 3 = 1 in the
  // last dimension and 4 / 3 = 1 in the first, so the offset is strides[1] + strides[0]. An extent
  // of zero does not reach the division, since compute has no positions to visit in an empty
  // array.
  for (int d = a.ndim() - 1; d >= 0; --d) {
    const int64_t extent = a.shape()[d];
    offset += (linear % extent) * a.strides()[d];
    linear /= extent;
  }
  return offset;
}

// The array operand all others must agree with; checks the operands against it.
const array_base& check_operands(Elementwise f, const std::vector<MapOperand>& operands) {
  const int arity = elementwise_arity(f);
  if (static_cast<int>(operands.size()) != arity) {
    throw WrongType(head(f) + " takes " + std::to_string(arity) + " operand" +
                    (arity == 1 ? "" : "s") + ", got " + std::to_string(operands.size()));
  }
  // The result refers to an array held by the operands, so it is valid only as long as they are.
  const array_base* first = nullptr;
  for (const MapOperand& operand : operands) {
    const array_base* a = operand.array();
    if (a == nullptr) continue;
    if (!a->has_device()) throw WrongType(head(f) + " needs arrays with storage");
    if (first == nullptr) {
      first = a;
      continue;
    }
    if (!(a->dtype() == first->dtype())) {
      throw InvalidValue(head(f) + ": operand dtypes differ: " + first->dtype().name + " and " +
                         a->dtype().name);
    }
    if (!(a->shape() == first->shape())) {
      throw InvalidValue(head(f) + ": operand shapes differ: " + first->shape().str() + " and " +
                         a->shape().str());
    }
    // Devices are compared by address: two operands share a device only if they refer to the same
    // Device object.
    if (&a->device() != &first->device()) {
      throw InvalidValue(head(f) + ": operands are on different devices: " +
                         first->device().alias() + " and " + a->device().alias());
    }
  }
  if (first == nullptr) throw WrongType(head(f) + " needs at least one array operand");
  return *first;
}

void check_out(Elementwise f, const array_base& out, const array_base& like) {
  if (!out.has_device()) throw WrongType(head(f) + ": out needs storage");
  if (!(out.dtype() == like.dtype())) {
    throw InvalidValue(head(f) + ": out has dtype " + out.dtype().name + ", expected " +
                       like.dtype().name);
  }
  if (!(out.shape() == like.shape())) {
    throw InvalidValue(head(f) + ": out has shape " + out.shape().str() + ", expected " +
                       like.shape().str());
  }
  if (&out.device() != &like.device()) {
    throw InvalidValue(head(f) + ": out is on device " + out.device().alias() + ", expected " +
                       like.device().alias());
  }
}

// Computes into `result`, a dense array of the operands' layout.
void compute(Elementwise f, const std::vector<MapOperand>& operands, const ScalarAccess& access,
             const array_base& result) {
  const DType& dtype = result.dtype();
  const int arity = static_cast<int>(operands.size());
  // The result is addressed as i * dtype.size without strides, so it must be dense and row-major.
  // Operands may have other strides, which element_offset follows.
  char* out = static_cast<char*>(result.ptr());
  for (int64_t i = 0; i < result.size(); ++i) {
    // A null entry marks a number operand, whose value is used for every component. Two entries
    // suffice because check_operands has enforced the arity, which is 1 or 2.
    const char* element[2] = {nullptr, nullptr};
    for (int k = 0; k < arity; ++k) {
      if (const array_base* a = operands[k].array())
        element[k] = static_cast<const char*>(a->ptr()) + element_offset(*a, i);
    }
    for (int c = 0; c < dtype.components; ++c) {
      // With three components of 4 bytes and a dtype size of 12, component 1 of element 2 is
      // written at byte 2 * 12 + 4 = 28.
      const int64_t at = static_cast<int64_t>(c) * dtype.scalar_size;
      char* target = out + i * dtype.size + at;
      if (access.integral) {
        int64_t v[2] = {0, 0};
        for (int k = 0; k < arity; ++k) {
          v[k] = element[k] ? access.read_integer(element[k] + at)
                            : static_cast<int64_t>(operands[k].number());
        }
        access.write_integer(target, integer_op(f, v[0], v[1]));
      } else {
        double v[2] = {0.0, 0.0};
        for (int k = 0; k < arity; ++k)
          v[k] = element[k] ? access.read_real(element[k] + at) : operands[k].number();
        access.write_real(target, real_op(f, v[0], v[1]));
      }
    }
  }
}

}  // namespace

const char* elementwise_name(Elementwise f) {
  static const char* const names[] = {"add", "sub", "mul", "div", "floordiv",
                                      "mod", "pow", "neg", "pos"};
  // The enumerator's value is the index, so a new operation must take the matching place in this
  // list.
  return names[static_cast<int>(f)];
}

int elementwise_arity(Elementwise f) {
  return f == Elementwise::neg || f == Elementwise::pos ? 1 : 2;
}

array_base map(Elementwise f, const std::vector<MapOperand>& operands, const array_base* out) {
  const array_base& like = check_operands(f, operands);
  if (out != nullptr) check_out(f, *out, like);
  const ScalarAccess* access = find_access(like.dtype().scalar);
  if (access == nullptr) {
    throw WrongType(head(f) + " does not support arrays of " + like.dtype().name);
  }
  for (const MapOperand& operand : operands) {
    // Only a number applied to an integer array is tested: 2.0 passes, while 2.5 is refused
    // because the cast to int64 in compute would drop its fraction. NaN is refused too, since it
    // compares unequal to itself.
    if (operand.array() == nullptr && access->integral && !operand.integral() &&
        operand.number() != std::trunc(operand.number())) {
      throw WrongType(head(f) + ": cannot apply the fractional number " +
                      number_text(operand.number()) + " to an array of " + like.dtype().name);
    }
  }
  const Device& device = like.device();
  if (device.is_capturing()) {
    throw RuntimeFailure(head(f) + " cannot run while a graph capture records on device " +
                         device.alias());
  }
  // A fresh result, so an `out` that overlaps an operand reads no element it has overwritten.
  array_base result = array_base::allocate(like.dtype(), like.shape(), device);
  if (result.size() > 0) {
    // compute dereferences the arrays directly from the calling thread, so the device is
    // synchronized before the first element is read.
    device.synchronize();
    compute(f, operands, *access, result);
  }
  if (out == nullptr) return result;
  copy(*out, result);
  return *out;
}

}  // namespace rz
