// _MonolithFinder: answers imports of the package's binding submodules with the one library.
#pragma once

#include <pybind11/pybind11.h>

namespace yarvel::mujoco {

// Creates the finder class in `package`; its lookups use the package's `_machinery`.
pybind11::object make_monolith_finder_class(pybind11::module_ package);

}  // namespace yarvel::mujoco
