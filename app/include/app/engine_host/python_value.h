#pragma once
// A tagged scalar of the fast call: what goes to a resolved engine function as an argument and
// what comes back from it. Buffers, none and other objects travel as the interpreter's None.

#include <concepts>
#include <cstdint>

#include "yarvel/python_shim.h"

namespace yarvel::app::engine_host {

class PythonValue {
 public:
  enum class Kind { integer, real, boolean, buffer, none, object };

  template <std::integral T>
  requires(!std::same_as<T, bool>) PythonValue(T value)
      : kind_(Kind::integer), integer_(static_cast<int64_t>(value)) {}
  PythonValue(double value) : kind_(Kind::real), real_(value) {}
  PythonValue(bool value) : kind_(Kind::boolean), integer_(value ? 1 : 0) {}

  // `count`: bytes copied into the caller's destination.
  static PythonValue buffer(int64_t count);
  static PythonValue none();
  static PythonValue object();

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  bool boolean() const { return integer_ != 0; }
  int64_t bufferCount() const { return integer_; }

  yl_py_value toRecord() const;
  static PythonValue fromRecord(const yl_py_value& record);

  friend bool operator==(const PythonValue& a, const PythonValue& b);

 private:
  explicit PythonValue(Kind kind, int64_t integer = 0) : kind_(kind), integer_(integer) {}

  Kind kind_;
  int64_t integer_ = 0;
  double real_ = 0;
};

}  // namespace yarvel::app::engine_host
