// Custom attribute values to and from Python objects, shared by the modules that hand them out.
#pragma once

#include <pybind11/pybind11.h>

#include "rirura/sim/attribute_value.h"

namespace rirura {

// None, bool/int/float (NumPy scalars too), str, lists and tuples, arrays and kernel values (as
// their components).
AttributeValue value_from_python(const pybind11::handle& v);
pybind11::object value_to_python(const AttributeValue& v);

}  // namespace rirura
