// Kernel-language functions: the record of one function overload (a built-in of the runtime or a
// user function declared from Python), its overload registry and the host evaluation of built-ins
// through the exported evaluators `rz_builtin_<key>_<type names>`.
//
// Types are named by their type codes ("float32", "vec3f", "mat22f", "quatf", ...). The generic
// placeholders are "Float", "Int" and "Scalar"; any other code holding "?" is generic too (a vector
// of generic scalar "vec3?"). The host's literal types "float", "int" and "bool" stand for
// "float32", "int32" and "bool".
//
// Thread-safety: the registries (built-in functions, function identifiers, call descriptors) take
// one process-wide lock; a Function is changed only by the thread that declares it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz {

// One parameter of a function: its name (a leading "*" marks the variadic positional parameter,
// "**" the variadic keyword parameter) and its type code.
struct Param {
  std::string name;
  std::string type;
};

// A value passed to or returned from a built-in: its type code and its native bytes (a 16-bit
// pattern for float16 and bfloat16).
struct Value {
  std::string type;
  std::vector<std::byte> bytes;

  template <class T>
  static Value of(std::string type, const T& value) {
    Value v{std::move(type), std::vector<std::byte>(sizeof(T))};
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
  }
  // A type given where a built-in takes its requested scalar type.
  static Value type_name(const std::string& name) {
    Value v{"type", std::vector<std::byte>(name.size())};
    std::memcpy(v.bytes.data(), name.data(), name.size());
    return v;
  }
  template <class T>
  T as() const {
    T out{};
    std::memcpy(&out, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return out;
  }
};

bool is_generic_type(std::string_view type);
// True for "Float", "Int" and "Scalar".
bool is_generic_scalar(std::string_view type);
// The kernel type of a host literal type ("float" → "float32"), every other type unchanged.
std::string type_to_ruzu(std::string_view type);
// Whether the concrete `type` fits the (possibly generic) `declared` type.
bool type_matches_template(std::string_view type, std::string_view declared);
// The concrete scalar types a generic scalar placeholder stands for.
std::vector<std::string> template_scalars(std::string_view placeholder);

// The signature string of a list of types: their type codes joined by "_", generic placeholders
// written "?f", "?i" and "?s". Keys the overloads of functions and kernels.
std::string get_signature(std::span<const std::string> types);
inline bool is_generic_signature(std::string_view sig) {
  return sig.find('?') != std::string_view::npos;
}

// An array type code in either spelling ("array(ndim=1, dtype=float32)", "array<float32>"),
// indexed and fabric arrays included.
bool is_array_type(std::string_view type);
// Exportable under a plain symbol: not variadic, no array or Any/Callable/tuple inputs.
bool is_simple_signature(bool variadic, std::span<const Param> inputs);
// The evaluator symbol: "rz_builtin_" + key + the exported input types + `template_args`,
// joined by "_".
std::string mangle_builtin(std::string_view key, std::span<const Param> export_args,
                           std::span<const std::string> template_args = {});

// "<key>_<n>" with n counting the earlier calls for the same key in this process.
std::string generate_unique_function_identifier(const std::string& key);

class Function;

// What hashing, signatures and stubs need of a kernel's or function's code: its source text, its
// arguments with their types, its return type, and what the code refers to, each in the order the
// declaration lists it.
struct AdjointRecord {
  struct StaticExpression {
    std::string text;
    std::string constant_bytes;          // the value's constant bytes (ModuleHasher)...
    const Function* function = nullptr;  // ...or the function it names
  };
  std::string source;
  std::vector<Param> args;
  std::optional<std::string> return_type;
  // The digest of an argument's struct type (or of an array argument's struct element type), by
  // argument name.
  std::map<std::string, std::array<uint8_t, 32>> struct_hashes;
  std::vector<std::pair<std::string, std::string>> constants;  // name, constant bytes
  std::vector<StaticExpression> static_expressions;            // resolved, then deferred
  std::vector<std::string> types;                              // type codes
  std::vector<const Function*> functions;
  // The function the record was made from: its defining module and qualified name (the code of
  // some modules hashes in a form of its own), and the host-language function itself, held
  // untyped for the hashing hooks that ask about it (none when declared from C++).
  std::string module;
  std::string qualname;
  std::shared_ptr<void> host_function;
  // The body returns a value (outside the functions and classes it defines).
  bool returns_value = false;
};

struct FunctionSpec {
  std::string key;
  std::string namespace_name = "rz::";
  std::vector<Param> inputs;
  std::vector<std::string> results;  // result types in order; empty for a void function
  bool user = false;                 // declared from Python, with a body there
  bool exported = false;             // a built-in with a host evaluator
  bool variadic = false;
  bool generic = false;
  bool hidden = false;
  bool is_differentiable = true;
  bool skip_adding_overload = false;
  // The parameter that names the requested scalar type: not exported, it is the last type name
  // of the evaluator's symbol.
  std::optional<std::string> template_scalar_param;
  std::optional<std::string> native_func;
  std::map<std::string, Value> defaults;
  std::string doc;
  std::string group;
  std::string module;  // the kernel module a user function belongs to
  // Native snippets of a function declared from native code.
  std::optional<std::string> native_snippet;
  std::optional<std::string> adj_native_snippet;
  std::optional<std::string> replay_snippet;
  // The host-language body of a user function, kept untyped: the runtime only holds it.
  std::shared_ptr<void> host_body;
  // The code record of a user function; "noinline" or "forceinline" when one is asked for.
  std::shared_ptr<const AdjointRecord> adj;
  std::optional<std::string> inline_hint;
};

class Function;

// Passing kinds of the evaluator's arguments.
enum class BuiltinParamKind : uint8_t {
  BUILTIN = 1,
  SCALAR = 2,
  SCALAR_FLOAT_16 = 3,
  SCALAR_BFLOAT_16 = 4
};

// Everything that a call of one built-in overload for one set of argument types needs.
struct BuiltinCallDesc {
  void* c_func = nullptr;
  std::vector<std::string> arg_types;
  std::vector<BuiltinParamKind> param_kinds;
  std::vector<std::string> value_types;
  std::vector<std::pair<size_t, Value>> overload_defaults_by_index;
  const Function* overload = nullptr;
  std::shared_ptr<const void> call_interface;  // how the evaluator is called
};

class Function {
 public:
  explicit Function(FunctionSpec spec);
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  const FunctionSpec& spec() const { return spec_; }
  const std::string& key() const { return spec_.key; }
  const std::vector<Param>& input_types() const { return spec_.inputs; }
  const std::vector<std::string>& value_types() const { return spec_.results; }
  const std::string& native_func() const { return native_func_; }
  const std::optional<std::string>& mangled_name() const { return mangled_name_; }
  const std::optional<std::string>& template_scalar_default() const {
    return template_scalar_default_;
  }
  const Function* generic_parent() const { return generic_parent_; }
  const Function* custom_grad_func() const { return custom_grad_func_; }
  const Function* custom_replay_func() const { return custom_replay_func_; }
  void set_custom_grad_func(const Function* f) { custom_grad_func_ = f; }
  void set_custom_replay_func(const Function* f) { custom_replay_func_ = f; }
  void set_group(std::string group) { spec_.group = std::move(group); }
  void set_hidden(bool hidden) { spec_.hidden = hidden; }

  bool is_builtin() const { return !spec_.user; }
  // Exportable under a plain symbol: not variadic, no array or Any/Callable/tuple inputs.
  bool is_simple() const;
  // "rz_builtin_" + key + the exported input type names + `template_args`, joined by "_".
  std::string mangle(std::span<const std::string> template_args = {}) const;
  // The exported inputs: every input except the template scalar parameter.
  std::vector<Param> export_args() const;
  // The signature string of the inputs.
  std::string signature() const;

  // Registers `f` as an overload (built-ins: non-variadic first, then registration order; user
  // functions: by signature, a template when generic, the same signature replacing in place).
  void add_overload(Function* f);
  // The overload taking arguments of these types: exact matches first, then with erasure
  // (handle for uint64); a user template instantiated on first use.
  const Function* get_overload(std::span<const std::string> arg_types) const;

  const std::vector<Function*>& overloads() const { return overloads_; }
  const std::vector<std::pair<std::string, Function*>>& user_overloads() const {
    return user_overloads_;
  }
  const std::vector<std::pair<std::string, Function*>>& user_templates() const {
    return user_templates_;
  }

  // "<Function key(a: float32, b: vec3f)>".
  std::string repr() const;

 private:
  FunctionSpec spec_;
  std::string native_func_;
  std::optional<std::string> mangled_name_;
  std::optional<std::string> template_scalar_default_;
  const Function* generic_parent_ = nullptr;
  const Function* custom_grad_func_ = nullptr;
  const Function* custom_replay_func_ = nullptr;
  std::vector<Function*> overloads_;
  mutable std::vector<std::pair<std::string, Function*>> user_overloads_;
  std::vector<std::pair<std::string, Function*>> user_templates_;
};

// Makes a function record that lives as long as the process.
Function* make_function(FunctionSpec spec);

// Built-in registration: the record of one signature, added to the overloads of the first record
// of its key. Returns the new overload.
Function* add_builtin(FunctionSpec spec);
// The first record of each built-in key. The built-ins with host evaluators are registered on
// first use, one overload per exported evaluator.
const std::map<std::string, Function*, std::less<>>& builtin_functions();
// The built-in of `key`; NotFound when none.
const Function& get_builtin_function(std::string_view key);

// The call descriptor of `func` for arguments of `param_types` (one per input, host literal types
// allowed) and the requested scalar type, cached per (overload, types, scalar) with misses cached
// as null. WrongType for a host sequence type ("list", "tuple", "str", "ndarray").
const BuiltinCallDesc* get_builtin_call_desc(const Function& func,
                                             const std::vector<std::string>& param_types,
                                             const std::optional<std::string>& scalar = {});
// Calls the evaluator: the values in the order of `desc.arg_types`; returns the results.
std::vector<Value> call_builtin_from_desc(const BuiltinCallDesc& desc,
                                          std::span<const Value> params);

// A host call of a built-in: positional values, then values by parameter name.
struct BuiltinCall {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;
};
// Chooses the overload of `func` and the values to pass. RuntimeFailure "Couldn't find a
// function '<key>' compatible with the arguments '<types>'" when none serves.
std::pair<const BuiltinCallDesc*, std::vector<Value>> resolve_builtin_call(const Function& func,
                                                                           const BuiltinCall& call);
// Resolves and evaluates.
std::vector<Value> call_builtin(const Function& func, const BuiltinCall& call);

// Attaches a hand-written gradient (`grad`: the forward inputs, then one adjoint per result) to
// the overload of `forward` it matches; RuntimeFailure naming `grad_name` when none does or a
// side is generic, or an input is unannotated (typed "Any").
void add_custom_grad(Function& forward, FunctionSpec grad, const std::string& grad_name);
// Attaches a replay function (the forward inputs) to the overload its argument types select.
void add_custom_replay(Function& forward, FunctionSpec replay, const std::string& replay_name);

// A function made part of the documented API: as a built-in ("ruzu.<key>") or on a public module.
struct ApiFunctionRegistration {
  std::string public_name;
  Function* function = nullptr;
  std::optional<std::string> module;
  std::optional<bool> python_callable;
  std::optional<bool> differentiable;
};
// Without `module`, sets the group ("Other" by default) and hidden flag and makes the function the
// built-in of its key; with it, InvalidValue for a group or hidden flag, or a function without a
// host body, and RuntimeFailure for a public name already registered.
void register_api_function(Function& function, const std::optional<std::string>& group, bool hidden,
                           const std::optional<std::string>& module,
                           std::optional<bool> python_callable, std::optional<bool> differentiable);
const std::map<std::string, ApiFunctionRegistration, std::less<>>& api_functions();

// Bytes of one value of a concrete type code; 0 when the code names no native value type.
size_t type_size(std::string_view type);

}  // namespace rz
