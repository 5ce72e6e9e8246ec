// Index: run state and output; the package's re-exports; name classification; header and
// package lines; class stubs; signature formatting; built-in and merged stubs; default checks.
#include "ruzu/exports/stub_writer.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "ruzu/errors.h"
#include "ruzu/exports/type_strings.h"

namespace rz::exports {

namespace {

using Annotations = std::vector<std::pair<std::string, std::string>>;
using NameSet = std::set<std::string>;

std::string strip(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string rstrip(std::string_view s) {
  const size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string base_name(const std::string& name) { return name.substr(name.find_first_not_of('*')); }

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The search for `from\s+(\S+)\s+import\s+(\w+)(?:\s+as\s+(\w+))?`: the module, the first imported
// name and its alias (empty when none).
struct ImportMatch {
  std::string module, name, alias;
};
std::optional<ImportMatch> search_import(std::string_view line) {
  for (size_t p = line.find("from"); p != std::string_view::npos; p = line.find("from", p + 1)) {
    size_t i = p + 4;
    const auto spaces = [&] {
      const size_t start = i;
      while (i < line.size() && is_space(line[i])) ++i;
      return i > start;
    };
    const auto word = [&](bool any_non_space) {
      const size_t start = i;
      while (i < line.size() && (any_non_space ? !is_space(line[i]) : is_word(line[i]))) ++i;
      return std::string(line.substr(start, i - start));
    };
    if (!spaces()) continue;
    ImportMatch m;
    m.module = word(true);
    if (m.module.empty() || !spaces() || line.substr(i, 6) != "import") continue;
    i += 6;
    if (!spaces()) continue;
    m.name = word(false);
    if (m.name.empty()) continue;
    const size_t after_name = i;
    if (spaces() && line.substr(i, 2) == "as") {
      i += 2;
      if (spaces()) m.alias = word(false);
    }
    if (m.alias.empty()) i = after_name;
    return m;
  }
  return std::nullopt;
}

// One `from <module> import ...` statement of the package file.
struct ImportFrom {
  size_t depth = 0;
  std::string module;
  bool relative = false;
  std::vector<std::pair<std::string, std::string>> aliases;  // name, as-name
};

// The from-imports of the package file, statements nested deeper after shallower ones (the
// breadth-first order of a walk over the parse tree), each depth in file order.
std::vector<ImportFrom> scan_import_froms(const std::string& source) {
  std::vector<ImportFrom> found;
  std::istringstream in(source);
  std::string line;
  while (std::getline(in, line)) {
    const size_t indent = line.find_first_not_of(" \t");
    if (indent == std::string::npos) continue;
    std::string text = line.substr(indent);
    if (!starts_with(text, "from ")) continue;
    // A parenthesised name list may go on over several lines.
    if (text.find('(') != std::string::npos && text.find(')') == std::string::npos) {
      std::string more;
      while (std::getline(in, more)) {
        text += " " + strip(more.substr(0, more.find('#')));
        if (more.find(')') != std::string::npos) break;
      }
    }
    text = text.substr(0, text.find('#'));
    const size_t import_at = text.find(" import ");
    if (import_at == std::string::npos) continue;
    ImportFrom stmt;
    stmt.depth = indent;
    std::string module = strip(text.substr(5, import_at - 5));
    const size_t dots = module.find_first_not_of('.');
    stmt.relative = dots != 0;
    stmt.module = dots == std::string::npos ? std::string() : module.substr(dots);
    std::string names = text.substr(import_at + 8);
    names.erase(std::remove(names.begin(), names.end(), '('), names.end());
    names.erase(std::remove(names.begin(), names.end(), ')'), names.end());
    std::istringstream list(names);
    std::string item;
    while (std::getline(list, item, ',')) {
      item = strip(item);
      if (item.empty()) continue;
      const size_t as_at = item.find(" as ");
      if (as_at == std::string::npos) {
        stmt.aliases.emplace_back(item, "");
      } else {
        stmt.aliases.emplace_back(strip(item.substr(0, as_at)), strip(item.substr(as_at + 4)));
      }
    }
    found.push_back(std::move(stmt));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ImportFrom& a, const ImportFrom& b) { return a.depth < b.depth; });
  return found;
}

std::string resolve_module(const std::string& module, bool relative) {
  if (!relative) return module;
  return module.empty() ? "ruzu" : "ruzu." + module;
}

struct ImportTarget {
  std::string module;
  std::string name;
  bool relative = false;
};

// The constraints of the generic scalar placeholders, in their declared order.
const std::vector<std::string>& constraints_of(std::string_view type) {
  static const std::vector<std::string> kNone;
  static const std::vector<std::string> kFloat = {"float", "float16", "bfloat16", "float32",
                                                  "float64"};
  static const std::vector<std::string> kScalar = {
      "int",    "float", "int8",   "uint8",   "int16",    "uint16",  "int32",
      "uint32", "int64", "uint64", "float16", "bfloat16", "float32", "float64"};
  if (type == "Float") return kFloat;
  if (type == "Scalar") return kScalar;
  return kNone;
}

// The host type name of a default value ("bool", "int", "float", "str", "type" or its scalar).
std::string host_type_of(const DefaultValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NoneType"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const std::string&) const { return "str"; }
    std::string operator()(const TypeName&) const { return "type"; }
    std::string operator()(const ScalarValue& s) const { return s.type; }
  };
  return std::visit(Visitor{}, v);
}

class StubRun {
 public:
  explicit StubRun(const StubInputs& in) : in_(in) {}

  std::string run(std::string* partial);

 private:
  void print(const std::string& text = "") {
    out_ += text;
    out_ += '\n';
  }

  // Names and classification.
  void collect_imports();
  bool prefers_builtin_stub(const std::string& name) const;
  bool needs_merged_stubs(const std::string& name) const;
  const Builtin* builtin(const std::string& key) const {
    for (const Builtin& b : in_.builtins)
      if (b.key == key) return &b;
    return nullptr;
  }
  const PythonObject* python_object(const std::string& name) const {
    const auto it = python_api_objects_.find(name);
    return it == python_api_objects_.end() || !it->second ? nullptr : &*it->second;
  }

  void write_header_and_package_lines();
  void write_class_stubs();
  void write_merged_section();
  void write_builtin_section();
  void check_defaults() const;

  // Signature formatting.
  std::string private_to_public(const std::string& t) const {
    static const std::map<std::string, std::string> kMap = {{"_BvhQueryAabb", "BvhQuery"},
                                                            {"_BvhQueryRay", "BvhQuery"},
                                                            {"_BvhQueryCapsule", "BvhQuery"},
                                                            {"_BvhQuerySphere", "BvhQuery"},
                                                            {"_MeshQuerySphere", "MeshQuery"}};
    const auto it = kMap.find(t);
    return it == kMap.end() ? t : it->second;
  }
  static std::optional<std::string> python_scalar_name(const std::string& t) {
    if (t == "float32") return "float";
    if (t == "int32") return "int";
    if (t == "bool") return "_builtins.bool";
    return std::nullopt;
  }
  std::string param_type_str(const std::string& t) const {
    const auto scalar = python_scalar_name(t);
    return scalar ? type_str(t) + " | " + *scalar : type_str(t);
  }
  std::vector<std::string> get_return_type(const BuiltinOverload& f) const {
    if (f.results.size() == 1) return {private_to_public(f.results[0])};
    return f.results;
  }
  static std::string return_type_str(const std::vector<std::string>& r,
                                     const std::optional<std::string>& scalar_override = {}) {
    if (r.empty()) return "None";
    if (r.size() == 1) return type_str(r[0], scalar_override);
    return type_str(r);
  }
  std::string get_return_type_str(const BuiltinOverload& f) const {
    return return_type_str(get_return_type(f));
  }
  Annotations annotations_of(
      const BuiltinOverload& f,
      const std::optional<std::pair<std::string, std::string>>& overrides = {}) const {
    Annotations a;
    for (const Param& p : f.inputs) {
      if (overrides && overrides->first == p.name) {
        a.emplace_back(p.name, overrides->second);
      } else {
        a.emplace_back(p.name, param_type_str(private_to_public(p.type)));
      }
    }
    return a;
  }
  std::vector<std::string> format_params(const BuiltinOverload& f, const Annotations& annotations,
                                         const NameSet& omit_defaults = {});
  std::vector<std::vector<std::string>> format_param_variants(const BuiltinOverload& f,
                                                              const Annotations& annotations,
                                                              const NameSet& omit_defaults = {});
  void write_stub(const std::string& key, const std::vector<std::string>& args,
                  const std::string& return_str, const std::string& doc, bool use_overload) {
    if (use_overload) print("@over");
    out_ += write_def(key, args, return_str);
    print("    \"\"\"" + rstrip(doc) + "\"\"\"");
    print("    ...\n");
  }
  void add_builtin_function_stub(
      const BuiltinOverload& f, bool use_overload = true,
      const std::optional<std::pair<std::string, std::string>>& overrides = {});
  void add_merged_builtin_function_stub(const std::vector<const BuiltinOverload*>& overloads);
  using Entry =
      std::pair<const BuiltinOverload*, std::optional<std::pair<std::string, std::string>>>;
  std::vector<Entry> merge_overloads_by_union(
      const std::vector<const BuiltinOverload*>& overloads) const;

  const StubInputs& in_;
  std::string out_;
  std::map<std::string, ImportTarget> python_api_imports_;
  NameSet conflicts_, prefer_builtin_, function_conflicts_, reexport_only_;
  std::map<std::string, std::optional<PythonObject>> python_api_objects_;
  std::set<std::pair<std::string, std::string>> emitted_default_params_;
};

// --- the package's re-exports and their classification ---

void StubRun::collect_imports() {
  for (const ImportFrom& stmt : scan_import_froms(in_.init_source)) {
    for (const auto& [name, as_name] : stmt.aliases) {
      if (name == "*") {
        const auto names = in_.python.star_names(resolve_module(stmt.module, stmt.relative));
        if (!names) continue;
        for (const std::string& n : *names)
          python_api_imports_[n] = ImportTarget{stmt.module, n, stmt.relative};
        continue;
      }
      python_api_imports_[as_name.empty() ? name : as_name] =
          ImportTarget{stmt.module, name, stmt.relative};
    }
  }
  for (const auto& [name, target] : python_api_imports_)
    if (builtin(name)) conflicts_.insert(name);
  for (const std::string& name : conflicts_) {
    const ImportTarget& target = python_api_imports_.at(name);
    python_api_objects_[name] =
        in_.python.object(resolve_module(target.module, target.relative), target.name);
  }
  for (const std::string& name : conflicts_)
    if (prefers_builtin_stub(name)) prefer_builtin_.insert(name);
  for (const std::string& name : conflicts_)
    if (needs_merged_stubs(name)) function_conflicts_.insert(name);
  for (const std::string& name : conflicts_)
    if (!function_conflicts_.count(name) && !prefer_builtin_.count(name))
      reexport_only_.insert(name);
}

bool StubRun::prefers_builtin_stub(const std::string& name) const {
  const PythonObject* obj = python_object(name);
  if (!obj || !obj->is_class || is_scalar_type(name)) return false;
  const Builtin* b = builtin(name);
  if (!b) return false;
  if (std::any_of(b->overloads.begin(), b->overloads.end(),
                  [](const BuiltinOverload& o) { return o.exported; }))
    return false;
  if (obj->is_codegen_internal_class) return true;
  return b->overloads.size() >= 2;
}

bool StubRun::needs_merged_stubs(const std::string& name) const {
  const PythonObject* obj = python_object(name);
  if (!obj || obj->is_class || is_scalar_type(name)) return false;
  const Builtin* b = builtin(name);
  if (!b || b->hidden || !obj->signature) return false;
  const auto py_count = static_cast<long>(
      std::count_if(obj->signature->begin(), obj->signature->end(),
                    [](const PythonParam& p) { return p.kind == PythonParam::Kind::ORDINARY; }));
  const long kernel_count =
      b->overloads.empty() ? 0 : static_cast<long>(b->overloads.front().inputs.size());
  return std::abs(py_count - kernel_count) > 1;
}

// --- header, type variables, generic classes and the package's own lines ---

void StubRun::write_header_and_package_lines() {
  print("# SPDX-FileCopyrightText: Copyright (c) 2026 The Yarvel Authors");
  print("# SPDX-License-Identifier: Apache-2.0");
  print();
  print(
      "# Autogenerated file, do not edit, this file provides stubs for builtins autocomplete in "
      "VSCode, PyCharm, etc");
  print();
  print("import builtins as _builtins");
  print("from collections.abc import Callable, Sequence");
  print("from typing import Any, Generic, Literal, TypeVar");
  print("from typing import overload as over");
  print();
  print("from ruzu._src.types import Float as Float");
  print("from ruzu._src.types import Int as Int");
  print("from ruzu._src.types import Scalar as Scalar");

  NameSet class_stub_types;
  for (const std::string& t : vector_types())
    if (!starts_with(t, "spatial_")) class_stub_types.insert(t);
  const NameSet skip_imported_types = {"Int", "Float", "Scalar", "_register_module_source"};
  std::vector<std::string> init_lines;
  {
    size_t start = 0;
    for (size_t i = 0; i <= in_.init_source.size(); ++i) {
      if (i == in_.init_source.size() || in_.init_source[i] == '\n') {
        init_lines.push_back(in_.init_source.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  std::vector<std::string> init_import_lines, init_other_lines;
  bool skip_runtime_dunder_getattr = false;
  for (const std::string& line : init_lines) {
    const bool indented_or_empty = line.empty() || is_space(line[0]);
    if (skip_runtime_dunder_getattr) {
      if (indented_or_empty) continue;
      skip_runtime_dunder_getattr = false;
    }
    if (starts_with(line, "#")) continue;
    if (starts_with(line, "def __getattr__(")) {
      skip_runtime_dunder_getattr = true;
      continue;
    }
    if (starts_with(line, "_register_module_source(")) continue;
    const bool top_level = line.empty() || !is_space(line[0]);
    const auto match = search_import(line);
    const bool is_import = top_level && (match || starts_with(line, "import ") ||
                                         line.find("import *") != std::string::npos);
    if (!is_import) {
      init_other_lines.push_back(line);
      continue;
    }
    if (!match) {
      init_import_lines.push_back(line);
      continue;
    }
    const std::string bound = match->alias.empty() ? match->name : match->alias;
    if (function_conflicts_.count(bound)) {
      init_other_lines.push_back("# Skipped: " + strip(line) + " (merged stubs generated below)");
    } else if (prefer_builtin_.count(bound)) {
      init_other_lines.push_back("# Skipped: " + strip(line) + " (kernel builtin stubs preferred)");
    } else if (class_stub_types.count(bound) || skip_imported_types.count(bound)) {
      continue;
    } else {
      init_import_lines.push_back(line);
    }
  }

  print();
  for (const std::string& line : init_import_lines) print(line);
  print("Length = TypeVar(\"Length\", bound=int)");
  print("Rows = TypeVar(\"Rows\", bound=int)");
  print("Cols = TypeVar(\"Cols\", bound=int)");
  print("DType = TypeVar(\"DType\")");
  for (const auto& [name, placeholder] :
       {std::pair{"DTypeFloat", "Float"}, std::pair{"DTypeScalar", "Scalar"}})
    print(std::string(name) + " = TypeVar(\"" + name + "\", " +
          joined(constraints_of(placeholder), ", ") + ")");
  print("NDim = TypeVar(\"NDim\", bound=int, default=int)");
  print("Shape = TypeVar(\"Shape\")");
  print("Capacity = TypeVar(\"Capacity\", bound=int)");
  print("class Vector(Generic[Scalar, Length]): ...");
  print("class Matrix(Generic[Scalar, Rows, Cols]): ...");
  print("class Quaternion(Generic[Float]): ...");
  print("class Transformation(Generic[Float]): ...");
  print("class Array(Generic[DType, NDim]): ...");
  print("class FabricArray(Generic[DType, NDim]): ...");
  print("class IndexedFabricArray(Generic[DType, NDim]): ...");
  print("class Tile(Generic[DType, Shape]): ...");
  print("class TileStack(Generic[DType, Capacity]): ...");
  bool prev_blank = false;
  for (const std::string& line : init_other_lines) {
    if (strip(line).empty()) {
      if (prev_blank) continue;
      print(line);
      prev_blank = true;
    } else {
      print(line);
      prev_blank = false;
    }
  }
  print();
}

// --- class stubs ---

void StubRun::write_class_stubs() {
  for (const char* length : {"2", "3", "4"})
    for (const char* suffix : {"h", "f", "d", "b", "ub", "s", "us", "i", "ui", "l", "ul"})
      out_ += vector_type_stub(std::string("vec") + length + suffix, "vector");
  for (const char* shape : {"22", "33", "44"})
    for (const char* suffix : {"h", "f", "d"})
      out_ += matrix_type_stub(std::string("mat") + shape + suffix, "matrix");
  for (const char* suffix : {"h", "f", "d"})
    out_ += vector_type_stub(std::string("quat") + suffix, "quaternion");
  for (const char* suffix : {"h", "f", "d"})
    out_ += transform_type_stub(std::string("transform") + suffix, "transformation");
}

// --- signature formatting ---

std::vector<std::string> StubRun::format_params(const BuiltinOverload& f,
                                                const Annotations& annotations,
                                                const NameSet& omit_defaults) {
  const auto default_of = [&](const std::string& base) -> const DefaultValue* {
    for (const auto& [name, value] : f.defaults)
      if (name == base) return &value;
    return nullptr;
  };
  const auto declared_type = [&](const std::string& name) {
    for (const Param& p : f.inputs)
      if (p.name == name) return p.type;
    return std::string();
  };
  std::vector<std::string> params;
  bool seen_default = false;
  bool kw_only = false;
  for (const auto& [name, annotation] : annotations) {
    const std::string base = base_name(name);
    if (starts_with(name, "*")) {
      if (default_of(base)) {
        throw RuntimeFailure("Built-in '" + f.key +
                             "' registers a default for the variadic parameter '" + name +
                             "', which cannot be expressed in a stub signature.");
      }
      params.push_back(name + ": " + annotation);
      kw_only = true;
      continue;
    }
    const DefaultValue* def = default_of(base);
    if (!def || omit_defaults.count(base)) {
      if (seen_default && !kw_only) {
        if (!omit_defaults.count(base)) {
          throw RuntimeFailure("Built-in '" + f.key +
                               "' registers a default for a positional parameter preceding the "
                               "required parameter '" +
                               name + "', which cannot be expressed in a stub signature.");
        }
        params.emplace_back("*");
        kw_only = true;
      }
      params.push_back(name + ": " + annotation);
      continue;
    }
    std::string text = annotation;
    if (!std::holds_alternative<std::monostate>(*def)) {
      const std::vector<std::string>& constraints = constraints_of(declared_type(name));
      const std::string value_type = host_type_of(*def);
      if (std::find(constraints.begin(), constraints.end(), value_type) != constraints.end()) {
        const std::string family = value_type == "bool" ? "_builtins.bool" : value_type;
        bool present = false;
        std::istringstream parts(annotation);
        std::string part;
        while (std::getline(parts, part, '|')) present = present || strip(part) == family;
        if (!present) text = annotation + " | " + family;
      }
    }
    params.push_back(name + ": " + text + " = " + format_default_value(*def));
    emitted_default_params_.emplace(f.key, base);
    seen_default = true;
  }
  return params;
}

std::vector<std::vector<std::string>> StubRun::format_param_variants(const BuiltinOverload& f,
                                                                     const Annotations& annotations,
                                                                     const NameSet& omit_defaults) {
  const NameSet omit = omit_defaults;
  std::vector<std::string> leading;
  for (const auto& [name, annotation] : annotations) {
    if (starts_with(name, "*")) break;
    leading.push_back(name);
  }
  std::optional<size_t> last;
  for (size_t i = 0; i < leading.size(); ++i)
    if (omit.count(base_name(leading[i]))) last = i;
  std::vector<std::vector<std::string>> variants;
  if (last) {
    NameSet extended = omit;
    for (size_t i = 0; i < *last; ++i) {
      const std::string base = base_name(leading[i]);
      for (const auto& [name, value] : f.defaults)
        if (name == base) extended.insert(base);
    }
    if (extended != omit) variants.push_back(format_params(f, annotations, extended));
  }
  variants.push_back(format_params(f, annotations, omit));
  return variants;
}

// --- built-in and merged stubs ---

void StubRun::add_builtin_function_stub(
    const BuiltinOverload& f, bool use_overload,
    const std::optional<std::pair<std::string, std::string>>& overrides) {
  if (f.hidden) return;
  const Annotations annotations = annotations_of(f, overrides);
  const std::vector<std::string> return_type = get_return_type(f);
  std::optional<std::string> dtype_typevar;
  for (const Param& p : f.inputs) {
    if (p.name != "dtype") continue;
    if (p.type == "Float") dtype_typevar = "DTypeFloat";
    if (p.type == "Scalar") dtype_typevar = "DTypeScalar";
  }
  std::optional<std::string> parameterized;
  if (dtype_typevar) {
    parameterized = return_type_str(return_type, dtype_typevar);
    if (parameterized->find(*dtype_typevar) == std::string::npos) parameterized.reset();
  }
  if (!parameterized) {
    write_stub(f.key, format_params(f, annotations), " -> " + return_type_str(return_type), f.doc,
               use_overload);
    return;
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> variants;
  const bool dtype_default = std::any_of(f.defaults.begin(), f.defaults.end(),
                                         [](const auto& d) { return d.first == "dtype"; });
  if (dtype_default) {
    Annotations omitted;
    for (const auto& a : annotations)
      if (a.first != "dtype") omitted.push_back(a);
    variants.emplace_back(format_params(f, omitted), return_type_str(return_type));
    emitted_default_params_.emplace(f.key, "dtype");
  }
  Annotations explicit_annotations = annotations;
  for (auto& a : explicit_annotations)
    if (a.first == "dtype") a.second = "type[" + *dtype_typevar + "]";
  for (auto& params : format_param_variants(f, explicit_annotations, {"dtype"}))
    variants.emplace_back(std::move(params), *parameterized);
  for (const auto& [params, ret] : variants)
    write_stub(f.key, params, " -> " + ret, f.doc, use_overload || variants.size() > 1);
}

void StubRun::add_merged_builtin_function_stub(
    const std::vector<const BuiltinOverload*>& overloads) {
  const BuiltinOverload& first = *overloads.front();
  std::vector<std::string> return_types;
  for (const BuiltinOverload* f : overloads) {
    const std::string rt = get_return_type_str(*f);
    if (std::find(return_types.begin(), return_types.end(), rt) == return_types.end())
      return_types.push_back(rt);
  }
  const std::vector<std::string> args = format_params(first, annotations_of(first));
  out_ +=
      write_def(first.key, args, return_types.empty() ? "" : " -> " + joined(return_types, " | "));
  print("    \"\"\"" + rstrip(first.doc) + "\"\"\"");
  print("    ...\n");
}

std::vector<StubRun::Entry> StubRun::merge_overloads_by_union(
    const std::vector<const BuiltinOverload*>& overloads) const {
  std::vector<Entry> result;
  if (overloads.size() <= 1) {
    for (const BuiltinOverload* f : overloads) result.emplace_back(f, std::nullopt);
    return result;
  }
  const auto pub = [&](const std::string& t) { return type_str(private_to_public(t)); };
  const auto group_key = [&](const BuiltinOverload& f) {
    std::vector<std::string> names;
    for (const Param& p : f.inputs) names.push_back(p.name);
    return std::pair{names, get_return_type_str(f)};
  };
  std::map<std::pair<std::vector<std::string>, std::string>, std::vector<const BuiltinOverload*>>
      groups;
  for (const BuiltinOverload* f : overloads) groups[group_key(*f)].push_back(f);
  std::set<const BuiltinOverload*> merged;
  for (const BuiltinOverload* f : overloads) {
    if (merged.count(f)) continue;
    const auto& group = groups.at(group_key(*f));
    if (group.size() >= 3) {
      std::vector<size_t> varying;
      for (size_t i = 0; i < f->inputs.size(); ++i) {
        std::set<std::string> texts;
        for (const BuiltinOverload* m : group) texts.insert(pub(m->inputs[i].type));
        if (texts.size() >= 2) varying.push_back(i);
      }
      if (varying.size() == 1) {
        const size_t vp = varying[0];
        std::vector<std::string> members, families;
        for (const BuiltinOverload* m : group) {
          const std::string text = pub(m->inputs[vp].type);
          if (std::find(members.begin(), members.end(), text) == members.end())
            members.push_back(text);
        }
        for (const BuiltinOverload* m : group) {
          const auto family = python_scalar_name(private_to_public(m->inputs[vp].type));
          if (family && std::find(families.begin(), families.end(), *family) == families.end())
            families.push_back(*family);
        }
        members.insert(members.end(), families.begin(), families.end());
        result.emplace_back(f, std::pair{f->inputs[vp].name, joined(members, " | ")});
        merged.insert(group.begin(), group.end());
        continue;
      }
    }
    result.emplace_back(f, std::nullopt);
  }
  std::set<std::pair<Annotations, std::string>> seen;
  std::vector<Entry> deduped;
  for (const Entry& e : result) {
    auto sig = std::pair{annotations_of(*e.first, e.second), get_return_type_str(*e.first)};
    if (seen.insert(std::move(sig)).second) deduped.push_back(e);
  }
  return deduped;
}

void StubRun::write_merged_section() {
  if (function_conflicts_.empty()) return;
  print("\n# ======================================================================");
  print("# Merged stubs for symbols with both Python API and kernel-scope versions");
  print("# ======================================================================\n");
  for (const std::string& name : function_conflicts_) {
    const PythonObject* obj = python_object(name);
    if (obj && obj->signature) {
      std::vector<std::string> params;
      for (const PythonParam& p : *obj->signature) {
        std::string text = p.kind == PythonParam::Kind::VAR_POSITIONAL ? "*" + p.name
                           : p.kind == PythonParam::Kind::VAR_KEYWORD  ? "**" + p.name
                                                                       : p.name;
        if (p.annotation) text += ": " + format_annotation(*p.annotation);
        if (p.default_text)
          text += " = " + (p.default_is_class_or_str ? format_annotation(*p.default_text)
                                                     : *p.default_text);
        params.push_back(std::move(text));
      }
      const std::string ret =
          obj->return_annotation ? " -> " + format_annotation(*obj->return_annotation) : "";
      std::string doc = strip(obj->doc);
      doc = doc.substr(0, doc.find('\n'));
      if (doc.empty()) doc = "Python API version.";
      print("@over");
      out_ += write_def(name, params, ret);
      print("    \"\"\"" + doc + "\"\"\"");
      print("    ...\n");
    }
    for (const BuiltinOverload& o : builtin(name)->overloads) add_builtin_function_stub(o);
  }
}

void StubRun::write_builtin_section() {
  const NameSet generic_types = {"Scalar", "Float", "Int", "Any", "int", "float", "str"};
  for (const Builtin& g : in_.builtins) {
    if (reexport_only_.count(g.key) || function_conflicts_.count(g.key)) continue;
    std::vector<const BuiltinOverload*> visible;
    for (const BuiltinOverload& o : g.overloads)
      if (!o.hidden) visible.push_back(&o);
    if (visible.size() >= 2) {
      const auto sorted_items = [](const BuiltinOverload& o) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const Param& p : o.inputs) items.emplace_back(p.name, p.type);
        std::sort(items.begin(), items.end());
        return items;
      };
      const auto first_inputs = sorted_items(*visible.front());
      if (std::all_of(visible.begin(), visible.end(),
                      [&](const BuiltinOverload* o) { return sorted_items(*o) == first_inputs; })) {
        add_merged_builtin_function_stub(visible);
        continue;
      }
      std::stable_sort(
          visible.begin(), visible.end(), [&](const BuiltinOverload* a, const BuiltinOverload* b) {
            const auto generic_count = [&](const BuiltinOverload* o) {
              return std::count_if(o->inputs.begin(), o->inputs.end(),
                                   [&](const Param& p) { return generic_types.count(p.type) > 0; });
            };
            return generic_count(a) < generic_count(b);
          });
    }
    const std::vector<Entry> stubs = merge_overloads_by_union(visible);
    for (const Entry& e : stubs) add_builtin_function_stub(*e.first, stubs.size() >= 2, e.second);
  }
}

void StubRun::check_defaults() const {
  std::set<std::pair<std::string, std::string>> expected;
  std::map<std::pair<std::string, std::string>, DefaultValue> registered;
  for (const Builtin& g : in_.builtins) {
    for (const BuiltinOverload& o : g.overloads) {
      if (o.hidden) continue;
      for (const auto& [name, value] : o.defaults) {
        const auto key = std::pair{g.key, name};
        const DefaultValue& previous = registered.emplace(key, value).first->second;
        if (previous.index() != value.index() || host_type_of(previous) != host_type_of(value) ||
            format_default_value(previous) != format_default_value(value)) {
          throw RuntimeFailure(
              "Visible overloads of built-in '" + g.key + "' register conflicting defaults for '" +
              name + "': " + repr_default_value(previous) + " and " + repr_default_value(value));
        }
        if (!reexport_only_.count(g.key)) {
          expected.insert(key);
          continue;
        }
        const PythonObject* obj = python_object(g.key);
        const std::pair<std::string, std::string>* python_default = nullptr;
        bool has_param = false;
        if (obj && obj->signature) {
          for (const PythonParam& p : *obj->signature) has_param = has_param || p.name == name;
          for (const auto& d : obj->default_reprs)
            if (d.first == name) python_default = &d;
        }
        if (!has_param) {
          throw RuntimeFailure("Built-in '" + g.key +
                               "' relies on its Python re-export for default '" + name +
                               "', but that parameter is not inspectable");
        }
        if (!python_default || python_default->second != repr_default_value(value)) {
          throw RuntimeFailure(
              "Built-in '" + g.key + "' registers default " + name + "=" +
              repr_default_value(value) + ", but its Python re-export uses " +
              (python_default ? python_default->second : "<class 'inspect._empty'>"));
        }
      }
    }
  }
  std::vector<std::string> missing;
  for (const auto& key : expected)
    if (!emitted_default_params_.count(key)) missing.push_back(key.first + "." + key.second);
  if (!missing.empty())
    throw RuntimeFailure("Registered built-in defaults were not emitted in the stub: " +
                         joined(missing, ", "));
}

std::string StubRun::run(std::string* partial) {
  try {
    collect_imports();
    write_header_and_package_lines();
    write_class_stubs();
    write_merged_section();
    write_builtin_section();
    check_defaults();
  } catch (...) {
    if (partial) *partial = out_;  // what was written before the failure stays written
    throw;
  }
  return out_;
}

std::string constructor_param_type_str(const std::string& t) {
  const auto& floats = float_types();
  const auto& ints = int_types();
  std::string family;
  if (std::find(floats.begin(), floats.end(), t) != floats.end())
    family = "float";
  else if (std::find(ints.begin(), ints.end(), t) != ints.end())
    family = "int";
  else if (t == "bool")
    family = "_builtins.bool";
  return family.empty() ? type_str(t) : type_str(t) + " | " + family;
}

// One constructor overload of a class block.
std::string constructor(const std::vector<std::string>& params, const std::string& sentence) {
  std::vector<std::string> args = {"self"};
  args.insert(args.end(), params.begin(), params.end());
  return "    @over\n" + write_def("__init__", args, " -> None", "    ") + "        \"\"\"" +
         sentence + "\"\"\"\n        ...\n\n";
}

// What every class block derives from its type, and its frame: the class line with the
// zero-initialised and copy overloads first, the filled-with-a-value overload last.
struct ClassBlock {
  ClassBlock(const std::string& code, const std::string& label, const Composite& c)
      : label(label),
        scalar_type_name(constructor_param_type_str(c.scalar)),
        narrow_scalar_name(type_str(c.scalar)),
        suffix(scalar_short_name(c.scalar)) {
    text = "class " + code + ":\n";
    add({}, "Construct a zero-initialized " + label + ".");
    add({"other: " + code}, "Construct a " + label + " by copy.");
  }
  void add(const std::vector<std::string>& params, const std::string& sentence) {
    text += constructor(params, sentence);
  }
  std::string finish() {
    add({"value: " + scalar_type_name}, "Construct a " + label + " filled with a value.");
    return text;
  }
  std::string label, scalar_type_name, narrow_scalar_name, suffix, text;
};

}  // namespace

std::string write_def(const std::string& name, const std::vector<std::string>& args,
                      const std::string& return_str, const std::string& indent) {
  const std::string line =
      indent + "def " + name + "(" + joined(args, ", ") + ")" + return_str + ":";
  if (line.size() <= kStubLineLength) return line + "\n";
  std::string block = indent + "def " + name + "(\n";
  for (const std::string& a : args) block += indent + "    " + a + ",\n";
  return block + indent + ")" + return_str + ":\n";
}

std::string vector_type_stub(const std::string& code, const std::string& label) {
  const auto c = composite_of(code);
  if (!c) throw InvalidValue("'" + code + "' is no vector or quaternion type");
  ClassBlock block(code, label, *c);
  std::vector<std::string> components;
  for (size_t i = 0; i < std::stoul(c->rows); ++i)
    components.push_back(std::string(1, "xyzw"[i]) + ": " + block.scalar_type_name);
  block.add(components, "Construct a " + label + " from its component values.");
  block.add({"args: Sequence[" + block.narrow_scalar_name + "]"},
            "Construct a " + label + " from a sequence of values.");
  return block.finish();
}

std::string matrix_type_stub(const std::string& code, const std::string& label) {
  const auto c = composite_of(code);
  if (!c || c->hint != "Matrix") throw InvalidValue("'" + code + "' is no matrix type");
  ClassBlock block(code, label, *c);
  const size_t rows = std::stoul(c->rows), cols = std::stoul(c->cols);
  std::vector<std::string> elements, row_vectors;
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j)
      elements.push_back("m" + std::to_string(i) + std::to_string(j) + ": " +
                         block.scalar_type_name);
  block.add(elements, "Construct a " + label + " from its component values.");
  // Square matrices only: the row count is also the row vectors' length.
  for (size_t i = 0; i < rows; ++i)
    row_vectors.push_back("v" + std::to_string(i) + ": vec" + std::to_string(rows) + block.suffix);
  block.add(row_vectors, "Construct a " + label + " from its row vectors.");
  block.add({"args: Sequence[" + block.narrow_scalar_name + "]"},
            "Construct a " + label + " from a sequence of values.");
  return block.finish();
}

std::string transform_type_stub(const std::string& code, const std::string& label) {
  const auto c = composite_of(code);
  if (!c || c->hint != "Transformation")
    throw InvalidValue("'" + code + "' is no transformation type");
  ClassBlock block(code, label, *c);
  block.add({"p: vec3" + block.suffix, "q: quat" + block.suffix},
            "Construct a " + label + " from its p and q components.");
  std::vector<std::string> components;
  for (const char* n : {"px", "py", "pz", "qx", "qy", "qz", "qw"})
    components.push_back(std::string(n) + ": " + block.scalar_type_name);
  block.add(components, "Construct a " + label + " from its component values.");
  block.add({"p: Sequence[" + block.narrow_scalar_name + "]",
             "q: Sequence[" + block.narrow_scalar_name + "]"},
            "Construct a " + label + " from two sequences of values.");
  return block.finish();
}

std::string format_annotation(const std::string& text) {
  std::string s = text;
  const auto replace_all = [&](const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
  };
  replace_all("ruzu._src.types.", "");
  replace_all("ruzu._src.context.", "");
  replace_all("ruzu.", "");
  replace_all("typing.", "");
  replace_all("NoneType", "None");
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const bool boundary_before = i == 0 || !is_word(s[i - 1]);
    const bool boundary_after = i + 4 >= s.size() || !is_word(s[i + 4]);
    if (s.compare(i, 4, "bool") == 0 && boundary_before && boundary_after) {
      out += "_builtins.bool";
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string export_stubs(const StubInputs& inputs, std::string* partial) {
  return StubRun(inputs).run(partial);
}

}  // namespace rz::exports
