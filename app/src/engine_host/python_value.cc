/*
 * Converts a tagged C++ value to and from the flat C record that the shim's calls exchange, and
 * compares two such values.
 */
#include "app/engine_host/python_value.h"

namespace yarvel::app::engine_host {

PythonValue PythonValue::buffer(int64_t count) { return PythonValue(Kind::buffer, count); }
PythonValue PythonValue::none() { return PythonValue(Kind::none); }
PythonValue PythonValue::object() { return PythonValue(Kind::object); }

// Booleans share the integer slot. A buffer, none or object has no argument form and goes out as
// none, so buffer(12) does not survive a round trip.
yl_py_value PythonValue::toRecord() const {
  switch (kind_) {
    case Kind::integer:
      return {YL_PY_INTEGER, 0, integer_, 0};
    case Kind::real:
      return {YL_PY_REAL, 0, 0, real_};
    case Kind::boolean:
      return {YL_PY_BOOLEAN, 0, integer_, 0};
    case Kind::buffer:
    case Kind::none:
    case Kind::object:
      break;
  }
  return {YL_PY_NONE, 0, 0, 0};
}

PythonValue PythonValue::fromRecord(const yl_py_value& record) {
  switch (record.tag) {
    case YL_PY_NONE:
      return none();
    case YL_PY_INTEGER:
      return PythonValue(record.integer);
    case YL_PY_REAL:
      return PythonValue(record.real);
    case YL_PY_BOOLEAN:
      return PythonValue(record.integer != 0);
    case YL_PY_BUFFER:
      return buffer(record.integer);
    default:
      // A tag not listed above becomes an opaque object instead of an error.
      return object();
  }
}

bool operator==(const PythonValue& a, const PythonValue& b) {
  // Kinds are not converted, so integer 1 and real 1.0 differ.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case PythonValue::Kind::real:
      return a.real_ == b.real_;
    case PythonValue::Kind::integer:
    case PythonValue::Kind::boolean:
    case PythonValue::Kind::buffer:
      return a.integer_ == b.integer_;
    case PythonValue::Kind::none:
    case PythonValue::Kind::object:
      // These kinds carry no payload to compare, so two objects are equal whatever Python values
      // they came from.
      return true;
  }
  return false;
}

}  // namespace yarvel::app::engine_host
