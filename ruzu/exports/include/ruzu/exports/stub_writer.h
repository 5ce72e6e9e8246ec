// The typed stub file of the `ruzu` package: header, the package's own import and top-level
// lines, type variables and generic classes, the vector, matrix, quaternion and transformation
// class stubs, merged stubs for names that are both a Python object and a built-in, and the
// built-in functions; then the checks of registered defaults.
//
// What only the interpreter knows (the names of a star-imported module, what a re-exported name
// is) reaches the writer through `PythonApi`, which the binding fills.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ruzu/exports/builtin_records.h"

namespace rz::exports {

// One parameter of a re-exported Python function's signature.
struct PythonParam {
  enum class Kind { ORDINARY, VAR_POSITIONAL, VAR_KEYWORD };
  std::string name;
  Kind kind = Kind::ORDINARY;
  std::optional<std::string> annotation;  // the interpreter's formatted annotation
  // The default's text: its formatted annotation when it is a class or a string, else its repr.
  std::optional<std::string> default_text;
  bool default_is_class_or_str = false;
};

struct PythonObject {
  bool is_class = false;
  bool is_codegen_internal_class = false;             // a class with a callable `ctype` or `cinit`
  std::optional<std::vector<PythonParam>> signature;  // none when it cannot be taken
  std::optional<std::string> return_annotation;
  std::string doc;
  // Defaults of the signature by parameter name, as reprs, for the re-export default check.
  std::vector<std::pair<std::string, std::string>> default_reprs;
};

struct PythonApi {
  // The names a star import of `module` binds; none when the module cannot be imported.
  std::function<std::optional<std::vector<std::string>>(const std::string& module)> star_names;
  // The object `module`.`name`; none when the module or the name is missing.
  std::function<std::optional<PythonObject>(const std::string& module, const std::string& name)>
      object;
};

struct StubInputs {
  std::string init_source;  // the package's __init__.py
  BuiltinRegistry builtins;
  PythonApi python;
};

// The whole stub text. RuntimeFailure from the default checks (after the text is complete) and
// from parameter lists no stub can express; on any failure `partial` holds what was written.
std::string export_stubs(const StubInputs& inputs, std::string* partial = nullptr);

// Pieces of the writer, for tests.
constexpr size_t kStubLineLength = 120;
std::string write_def(const std::string& name, const std::vector<std::string>& args,
                      const std::string& return_str, const std::string& indent = "");
std::string vector_type_stub(const std::string& code, const std::string& label);
std::string matrix_type_stub(const std::string& code, const std::string& label);
std::string transform_type_stub(const std::string& code, const std::string& label);
std::string format_annotation(const std::string& text);

}  // namespace rz::exports
