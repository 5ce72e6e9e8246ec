// Shared pieces of the Python value types: element kinds, per-class layout and the storage
// that composite values keep their elements in.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rz::types {

namespace py = pybind11;

enum class ElemKind { f16, bf16, f32, f64, i8, u8, i16, u16, i32, u32, i64, u64, boolean };

std::size_t elem_size(ElemKind kind);
// The scalar type's name as the evaluators spell it ("float32", "bool").
const char* elem_name(ElemKind kind);
// The catalogue's suffix letter(s) ("f" for float32), empty for bool and bfloat16.
const char* elem_suffix(ElemKind kind);
// The struct format character of the stored element (for the buffer protocol).
const char* elem_format(ElemKind kind);

// Stores one value already in stored form (a bit pattern for the 16-bit floats) into p, with
// the conversions of native element assignment; raises TypeError for values the type refuses.
void store_raw(ElemKind kind, void* p, py::handle value);
// The stored form at p as a Python number or truth value.
py::object load_raw(ElemKind kind, const void* p);
// Value to stored form (the 16-bit floats become bit patterns; others pass unchanged).
py::object scalar_import(ElemKind kind, py::handle value);
py::object scalar_export(ElemKind kind, py::handle stored);

enum class CompositeKind { vector, matrix, quaternion, transformation };

// What the methods of a composite class need of it, read once from its class attributes.
struct ClassInfo {
  CompositeKind kind = CompositeKind::vector;
  std::size_t length = 0;  // flat element count
  std::size_t rows = 0, cols = 0;
  ElemKind elem = ElemKind::f32;
  bool generic = false;        // made with Any or a generic scalar marker
  bool native_scalar = false;  // int32, float32 or bool: elements read as plain numbers
  py::object cls;              // the factory-made class
  py::object scalar_type;
  std::string code;  // evaluator type code ("vec3f"), empty where no evaluator exists
  std::map<std::string, std::size_t> components;
  std::size_t nbytes() const { return length * elem_size(elem); }
};

// Element storage of one composite value.
struct CompositeValue {
  explicit CompositeValue(std::shared_ptr<const ClassInfo> i)
      : info(std::move(i)), words((info->nbytes() + 7) / 8 + 1, 0) {}
  std::shared_ptr<const ClassInfo> info;
  std::vector<std::uint64_t> words;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(words.data()); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(words.data()); }
  void* at(std::size_t i) { return data() + i * elem_size(info->elem); }
  const void* at(std::size_t i) const { return data() + i * elem_size(info->elem); }
};

// The layout of a composite class (walking its bases to the factory-made class), or null.
std::shared_ptr<const ClassInfo> class_info(py::handle type);
void register_class(py::handle cls, std::shared_ptr<ClassInfo> info);
// The class that answers for an evaluator result code ("vec3f" gives vec3f).
void register_result_class(const std::string& code, py::handle cls);
py::object result_class(const std::string& code);

// The module's scalar classes by element kind, set when the catalogue is made.
void register_scalar_class(ElemKind kind, py::handle cls);
py::object scalar_class(ElemKind kind);
// The element kind of a scalar class (float32 -> f32), if it is one of the module's.
bool scalar_kind_of(py::handle cls, ElemKind* kind);

// An element value as the element reads hand it out: plain for int32, float32 and bool, else a
// scalar instance of the element type.
py::object element_value(const ClassInfo& info, const CompositeValue& v, std::size_t i);

// Sets the Python exception `kind` with `message` and throws it through pybind11.
[[noreturn]] void raise(PyObject* kind, const std::string& message);

// Host evaluation of one built-in on Python values; raises RuntimeError "Couldn't find a
// function ..." when no evaluator takes the operands' types.
py::object evaluate_builtin(const std::string& key, const std::vector<py::object>& args);
bool is_no_overload(const py::error_already_set& e);

}  // namespace rz::types
