// Registers the test kernels of the runtime for the Python tests.
#include <pybind11/pybind11.h>

#include "ruzu/test/kernels.h"

PYBIND11_MODULE(ruzu_test_kernels, m) {
  m.doc() = "Kernels of the kernel runtime's tests, registered in module \"ruzu.test\".";
  m.attr("module") = rz::test::kSaxpy.module;
}
