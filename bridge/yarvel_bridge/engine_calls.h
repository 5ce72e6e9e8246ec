// The engine call convention inside the interpreter: find a function by module and dotted
// name, call it with its one JSON argument, and return its result as JSON text or bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace yarvel::bridge {

// All take the bridge module, whose imported standard modules they use.
pybind11::object resolve(pybind11::module_ bridge, const std::string& module,
                         const std::string& function);
pybind11::object invoke(pybind11::module_ bridge, const std::string& module,
                        const std::string& function, pybind11::object json_arg);
pybind11::object call_json(pybind11::module_ bridge, const std::string& module,
                           const std::string& function, pybind11::object json_arg);
pybind11::object json_default(pybind11::module_ bridge, pybind11::object o);
pybind11::object call_bytes(pybind11::module_ bridge, const std::string& module,
                            const std::string& function, pybind11::object json_arg);
pybind11::object as_buffer(pybind11::object r);
void add_path(pybind11::module_ bridge, pybind11::object path);
pybind11::str format_exception(pybind11::module_ bridge, pybind11::object exc);

// The name of an object's type, as messages show it.
std::string type_name(pybind11::handle object);

}  // namespace yarvel::bridge
