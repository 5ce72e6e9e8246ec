// Registers the test kernels of the runtime for the Python tests, and throws each runtime error
// so that the tests see which Python exception it becomes.
#include <pybind11/pybind11.h>

#include <string>

#include "ruzu/errors.h"
#include "ruzu/test/kernels.h"

namespace {

[[noreturn]] void throw_error(const std::string& kind, const std::string& message) {
  if (kind == "RuntimeFailure") throw rz::RuntimeFailure(message);
  if (kind == "InvalidValue") throw rz::InvalidValue(message);
  if (kind == "WrongType") throw rz::WrongType(message);
  if (kind == "NotSupported") throw rz::NotSupported(message);
  if (kind == "NotFound") throw rz::NotFound(message);
  throw rz::Error(message);
}

}  // namespace

// Built twice, as ruzu_test_kernels and ruzu_test_kernels_twin: two extension modules that
// register the same kernels from one header, as libraries that share kernels do.
#ifndef RUZU_TEST_KERNELS_MODULE
#define RUZU_TEST_KERNELS_MODULE ruzu_test_kernels
#endif

PYBIND11_MODULE(RUZU_TEST_KERNELS_MODULE, m) {
  m.doc() = "Kernels of the kernel runtime's tests, registered in module \"ruzu.test\".";
  m.attr("module") = rz::test::kSaxpy.module;
  m.attr("saxpy_address") = reinterpret_cast<uintptr_t>(&rz::test::kSaxpy);
  m.def("throw_error", &throw_error, pybind11::arg("kind"), pybind11::arg("message"));
  m.def("pooled_launches", &rz::pooled_launches,
        "Launches that ran split across the CPU worker pool so far.");
}
