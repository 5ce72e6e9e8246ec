/*
 * Keeps records of callable functions, finds the overload that fits a call's argument types, and
 * runs the native evaluators of built-ins through libffi. Records live until exit, so the tables
 * link them by raw pointer. Built-ins are registered by key from a static signature list at the
 * first lookup; user functions hold concrete and template overloads, and a template match adds a
 * concrete instance. A built-in call binds its values to parameters, obtains a cached descriptor
 * with the resolved symbol, then makes the foreign call. One recursive mutex serializes record
 * creation, built-in registration and the descriptor cache.
 */
#include "ruzu/function.h"

#include <dlfcn.h>
#include <ffi.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "builtin_signatures.h"
#include "ruzu/dtype.h"
#include "ruzu/errors.h"

namespace rz {

namespace {

// Recursive because the locked paths nest: builtin_functions holds the mutex while registration
// enters add_builtin, which locks it again and reaches make_function, which locks it a third time.
// A plain mutex would deadlock.
std::recursive_mutex& registry_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

const std::vector<std::string>& float_types() {
  static const std::vector<std::string> types = {"float16", "bfloat16", "float32", "float64"};
  return types;
}
const std::vector<std::string>& int_types() {
  static const std::vector<std::string> types = {"int8",  "uint8",  "int16", "uint16",
                                                 "int32", "uint32", "int64", "uint64"};
  return types;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> template_scalars_of(std::string_view placeholder);

// `pattern` with each "?" standing for one or more characters and each generic scalar
// placeholder ("Float", "Int", "Scalar") for one of its scalar types.
bool glob_match(std::string_view text, std::string_view pattern) {
  // Each step consumes the head of both strings, so a match is complete only when both run out
  // together.
  if (pattern.empty()) return text.empty();
  for (std::string_view placeholder : {"Float", "Int", "Scalar"}) {
    if (pattern.substr(0, placeholder.size()) != placeholder) continue;
    // The rest of the text must match as well, or the next scalar is tried. Once a placeholder
    // heads the pattern it is not compared as literal text, hence the plain false after the loop.
    for (const std::string& scalar : template_scalars_of(placeholder)) {
      if (text.substr(0, scalar.size()) == scalar &&
          glob_match(text.substr(scalar.size()), pattern.substr(placeholder.size()))) {
        return true;
      }
    }
    return false;
  }
  if (pattern[0] == '?') {
    // Tries the shortest stretch first and lengthens it until the rest fits. For "array(ndim=2,
    // dtype=float32)" against "array(ndim=?, dtype=Float)", the "?" takes "2", the middle matches
    // literally and Float takes "float32".
    for (size_t n = 1; n <= text.size(); ++n) {
      if (glob_match(text.substr(n), pattern.substr(1))) return true;
    }
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && glob_match(text.substr(1), pattern.substr(1));
}

std::string strip_reference(const std::string& type) {
  // "ref(float32)" has 12 characters, so 12 - 5 = 7 characters from position 4 leave "float32".
  if (type.rfind("ref(", 0) == 0 && type.back() == ')') return type.substr(4, type.size() - 5);
  return type;
}

std::vector<std::string> types_of(const std::vector<Param>& params) {
  std::vector<std::string> out;
  for (const Param& p : params) out.push_back(p.type);
  return out;
}

// The list ends with a null pointer, so an empty list is a lone null and gives an empty vector.
std::vector<std::string> split(const char* const* names) {
  std::vector<std::string> out;
  for (; *names != nullptr; ++names) out.emplace_back(*names);
  return out;
}

// Decides how an argument travels to native code: these types go by pointer, scalars by value.
// Only the prefix is tested, so any name that starts with one of these counts.
bool is_composite(std::string_view type) {
  for (std::string_view prefix : {"vec", "mat", "quat", "transform", "spatial_"}) {
    if (type.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Matching of a call's type against an overload's declared type; with erasure, handle stands
// for uint64.
bool matches(const std::string& given, const std::string& declared, bool allow_erasure) {
  const std::string t = type_to_ruzu(given);
  if (t == declared) return true;
  // Generic types are settled before erasure is considered, so a handle does not fit "Int" even
  // though it can stand for uint64.
  if (is_generic_type(declared)) return type_matches_template(t, declared);
  if (!allow_erasure) return false;
  auto erase = [](const std::string& s) { return s == "handle" ? std::string("uint64") : s; };
  return erase(t) == erase(declared);
}

bool match_args(const Function& f, std::span<const std::string> arg_types, bool allow_erasure) {
  const auto& inputs = f.input_types();
  if (arg_types.size() > inputs.size()) return false;
  // Parameters with defaults may be left out, which counts on them being the last ones. With three
  // inputs and one default, two or three argument types are accepted. Whether the omitted
  // parameters are the ones with defaults is not checked here.
  const size_t required = inputs.size() - f.spec().defaults.size();
  if (arg_types.size() < required) return false;
  for (size_t i = 0; i < arg_types.size(); ++i) {
    if (!matches(arg_types[i], inputs[i].type, allow_erasure)) return false;
  }
  return true;
}

// "*args" becomes "args", the form under which defaults and keyword arguments are looked up.
std::string strip_star(const std::string& name) {
  size_t at = 0;
  while (at < name.size() && name[at] == '*') ++at;
  return name.substr(at);
}

std::vector<std::string> template_scalars_of(std::string_view placeholder) {
  return template_scalars(placeholder);
}

}  // namespace

bool is_generic_scalar(std::string_view type) {
  return type == "Float" || type == "Int" || type == "Scalar";
}

bool is_generic_type(std::string_view type) {
  if (type.find('?') != std::string_view::npos) return true;
  // A placeholder alone or inside a composite ("array(ndim=1, dtype=Float)").
  for (std::string_view placeholder : {"Float", "Int", "Scalar"}) {
    for (size_t at = type.find(placeholder); at != std::string_view::npos;
         at = type.find(placeholder, at + 1)) {
      // A placeholder counts only as a whole word between these delimiters, so "Interval" is not
      // generic although it begins with "Int".
      const bool starts =
          at == 0 || type[at - 1] == '=' || type[at - 1] == '(' || type[at - 1] == ' ';
      const size_t end = at + placeholder.size();
      const bool ends = end == type.size() || type[end] == ')' || type[end] == ',';
      if (starts && ends) return true;
    }
  }
  return false;
}

std::string type_to_ruzu(std::string_view type) {
  if (type == "float") return "float32";
  if (type == "int") return "int32";
  return std::string(type);
}

std::vector<std::string> template_scalars(std::string_view placeholder) {
  if (placeholder == "Float") return float_types();
  if (placeholder == "Int") return int_types();
  // Any placeholder other than "Float" and "Int" gets the full list, integers first. The order
  // matters: it decides the order in which add_builtin creates variants and which scalar front()
  // yields as a default.
  std::vector<std::string> all = int_types();
  all.insert(all.end(), float_types().begin(), float_types().end());
  return all;
}

bool type_matches_template(std::string_view type, std::string_view declared) {
  const std::string t = type_to_ruzu(type);
  // Equality comes first so that a generic type also matches itself; after that a lone placeholder
  // is looked up in its list and a composite goes through the glob.
  if (t == declared) return true;
  if (is_generic_scalar(declared)) return contains(template_scalars(declared), t);
  return is_generic_type(declared) && glob_match(t, declared);
}

// Builds the text that identifies an overload: "int" and "Float" give "int32_?f". Literal names
// are normalized, so "int" and "int32" cannot become two overloads, and the "?" marks keep
// placeholders apart from concrete types.
std::string get_signature(std::span<const std::string> types) {
  std::string sig;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) sig += "_";
    const std::string& t = types[i];
    if (t == "Float") {
      sig += "?f";
    } else if (t == "Int") {
      sig += "?i";
    } else if (t == "Scalar") {
      sig += "?s";
    } else {
      sig += type_to_ruzu(t);
    }
  }
  return sig;
}

std::string generate_unique_function_identifier(const std::string& key) {
  static std::map<std::string, int64_t> counts;
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  // The count is kept per key, so a function defined twice under the key "step" gets "step_0" and
  // then "step_1".
  const int64_t n = counts[key]++;
  return key + "_" + std::to_string(n);
}

size_t type_size(std::string_view type) {
  const std::string t = type_to_ruzu(type);
  // A result of 0 means the type has no known native size. get_builtin_call_desc relies on that to
  // refuse an overload whose result it could not allocate.
  if (t == "bool") return 1;
  const DType* d = find_dtype(t);
  return d != nullptr ? static_cast<size_t>(d->size) : 0;
}

// The native name is taken from the spec when one is given, which is how template instances and
// companions share the name of their source. Otherwise a user function gets a numbered name and a
// built-in uses its key.
Function::Function(FunctionSpec spec) : spec_(std::move(spec)) {
  if (spec_.native_func) {
    native_func_ = *spec_.native_func;
  } else {
    native_func_ = spec_.user ? generate_unique_function_identifier(spec_.key) : spec_.key;
  }
  if (spec_.exported && spec_.template_scalar_param) {
    const auto param = std::find_if(spec_.inputs.begin(), spec_.inputs.end(), [&](const Param& p) {
      return p.name == *spec_.template_scalar_param;
    });
    if (param == spec_.inputs.end() || !is_generic_scalar(param->type)) {
      throw RuntimeFailure("Built-in '" + spec_.key + "' exports no runtime argument but takes " +
                           *spec_.template_scalar_param +
                           ". Give it a single parameter naming a scalar type, or register it "
                           "with `export=False`.");
    }
    const auto scalars = template_scalars(param->type);
    // "Float" and "Scalar" include float32 and default to it; "Int" does not, so it falls back to
    // its first entry, int8.
    template_scalar_default_ = contains(scalars, "float32") ? "float32" : scalars.front();
  }
  // Must follow the choice of the default scalar, which is part of the name. Functions that are
  // not exported or not simple are left without a mangled name, and get_builtin_call_desc then
  // refuses them.
  if (spec_.exported && is_simple()) {
    mangled_name_ = template_scalar_default_
                        ? mangle(std::span<const std::string>(&*template_scalar_default_, 1))
                        : mangle();
  }
  // Stores this object's own address in its overload list, so the object must not move afterwards;
  // make_function ensures that by holding it through a unique_ptr.
  if (!spec_.skip_adding_overload) add_overload(this);
}

bool is_array_type(std::string_view type) {
  for (std::string_view name : {"array", "indexedarray", "fabricarray", "indexedfabricarray"}) {
    // The name must be followed by "(" or "<", so a bare "array" does not count. The size test
    // also keeps the index of that next character in range.
    if (type.size() > name.size() && type.substr(0, name.size()) == name &&
        (type[name.size()] == '(' || type[name.size()] == '<')) {
      return true;
    }
  }
  return false;
}

// Simple signatures are the ones that can be spelled into a symbol name. Arrays, "Any", "Callable"
// and "tuple" do not fix one native argument type, and variadic functions have no fixed count.
bool is_simple_signature(bool variadic, std::span<const Param> inputs) {
  if (variadic) return false;
  return std::none_of(inputs.begin(), inputs.end(), [](const Param& p) {
    return is_array_type(p.type) || p.type == "Any" || p.type == "Callable" || p.type == "tuple";
  });
}

std::string mangle_builtin(std::string_view key, std::span<const Param> export_args,
                           std::span<const std::string> template_args) {
  // The result must equal the exported symbol letter for letter, because dlsym looks it up. A key
  // "foo" with two float32 parameters and the requested scalar float16 gives
  // "rz_builtin_foo_float32_float32_float16".
  std::string name = "rz_builtin_" + std::string(key);
  for (const Param& p : export_args) name += "_" + p.type;
  for (const std::string& t : template_args) name += "_" + t;
  return name;
}

bool Function::is_simple() const { return is_simple_signature(spec_.variadic, spec_.inputs); }

std::vector<Param> Function::export_args() const {
  std::vector<Param> out;
  for (const Param& p : spec_.inputs) {
    // The requested-scalar parameter is no native argument: it chooses which symbol is called and
    // enters the name through template_args instead.
    if (spec_.template_scalar_param && p.name == *spec_.template_scalar_param) continue;
    out.push_back(p);
  }
  return out;
}

std::string Function::mangle(std::span<const std::string> template_args) const {
  return mangle_builtin(spec_.key, export_args(), template_args);
}

std::string Function::signature() const {
  const auto types = types_of(spec_.inputs);
  return get_signature(types);
}

void Function::add_overload(Function* f) {
  if (is_builtin()) {
    overloads_.push_back(f);
    // Moves variadic overloads behind the others, so a call prefers a fixed signature. The stable
    // sort keeps registration order within each group, and lookup takes the first match.
    std::stable_sort(overloads_.begin(), overloads_.end(),
                     [](const Function* a, const Function* b) {
                       return !a->spec_.variadic && b->spec_.variadic;
                     });
    return;
  }
  const std::string sig = f->signature();
  std::vector<std::string> stripped;
  for (const Param& p : f->spec_.inputs) stripped.push_back(strip_reference(p.type));
  const std::string sig_without_refs = get_signature(stripped);
  for (const auto* table : {&user_overloads_, &user_templates_}) {
    for (const auto& [existing_sig, overload] : *table) {
      // An equal signature is a redefinition and is replaced further down. Only signatures that
      // become equal once references are stripped, such as "ref(float32)" and "float32", are
      // refused, since the same argument types would fit both.
      if (existing_sig == sig) continue;
      std::vector<std::string> other;
      for (const Param& p : overload->spec_.inputs) other.push_back(strip_reference(p.type));
      if (get_signature(other) == sig_without_refs) {
        throw RuntimeFailure("Cannot overload Ruzu function '" + spec_.key +
                             "' with signatures that differ only by `rz.ref[T]`; use distinct "
                             "value types or a different function name.");
      }
    }
  }
  auto& table = is_generic_signature(sig) ? user_templates_ : user_overloads_;
  for (auto& entry : table) {
    if (entry.first == sig) {
      // A redefinition takes over the old entry's place, so the order of lookup does not change.
      // The replaced record stays allocated, and pointers to it remain valid.
      entry.second = f;
      return;
    }
  }
  table.emplace_back(sig, f);
}

const Function* Function::get_overload(std::span<const std::string> arg_types) const {
  if (is_builtin()) {
    // Concrete variants before the generic record they were expanded from.
    for (bool generic : {false, true}) {
      // The passes run in order of preference: concrete exact, concrete with handle erasure,
      // generic exact, generic with erasure. Within a pass the first overload in list order wins.
      for (bool erasure : {false, true}) {
        for (const Function* f : overloads_) {
          if (f->spec_.generic == generic && match_args(*f, arg_types, erasure)) return f;
        }
      }
    }
    return nullptr;
  }
  // An exact match in any concrete overload beats an erased one, and both beat the templates.
  // Instances made from templates earlier are in this list too, so a repeated call finds its
  // instance here.
  for (bool erasure : {false, true}) {
    for (const auto& [sig, f] : user_overloads_) {
      if (match_args(*f, arg_types, erasure)) return f;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());  // instances are cached
  for (const auto& [sig, f] : user_templates_) {
    if (!match_args(*f, arg_types, false)) continue;
    // Instantiate: the concrete types for the given arguments, the defaults' types beyond them.
    FunctionSpec concrete = f->spec_;
    for (size_t i = 0; i < concrete.inputs.size(); ++i) {
      if (i < arg_types.size()) {
        // Literal types are normalized, so calls with "int" and "int32" lead to the same instance
        // signature.
        concrete.inputs[i].type = type_to_ruzu(arg_types[i]);
      } else {
        // A parameter left out of the call would keep its generic type, so it takes the type of
        // its default value, without the reference wrapper.
        const auto d = concrete.defaults.find(strip_star(concrete.inputs[i].name));
        if (d != concrete.defaults.end()) concrete.inputs[i].type = strip_reference(d->second.type);
      }
    }
    concrete.native_func = f->native_func_;
    // Otherwise the constructor would list the instance as an overload of itself. It belongs in
    // this function's list, where it is appended below.
    concrete.skip_adding_overload = true;
    Function* instance = make_function(std::move(concrete));
    instance->generic_parent_ = f;
    const std::string instance_sig = instance->signature();
    user_overloads_.emplace_back(instance_sig, instance);
    return instance;
  }
  return nullptr;
}

std::string Function::repr() const {
  std::string inputs;
  for (const Param& p : spec_.inputs) {
    if (!inputs.empty()) inputs += ", ";
    inputs += p.name + ": " + p.type;
  }
  return "<Function " + spec_.key + "(" + inputs + ")>";
}

Function* make_function(FunctionSpec spec) {
  // Nothing is removed from this list, so the returned pointers stay valid until exit. The
  // overload tables and the descriptor cache, which uses the address as part of its key, depend on
  // that.
  static std::deque<std::unique_ptr<Function>> records;
  auto record = std::make_unique<Function>(std::move(spec));
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  records.push_back(std::move(record));
  return records.back().get();
}

namespace {

// std::less<> allows a lookup by string_view without building a std::string.
std::map<std::string, Function*, std::less<>>& builtin_table() {
  static std::map<std::string, Function*, std::less<>> table;
  return table;
}

// Parameter names of the exported evaluators, by position.
std::string param_name(size_t i) {
  static const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // Positions past the named ones get a numbered name: position 8 becomes "a8".
  return i < std::size(kNames) ? kNames[i] : "a" + std::to_string(i);
}

void register_exported_builtins() {
  // One overload per (key, parameter types); the requested-scalar evaluators of one key and
  // parameters are one overload with a generic scalar parameter.
  std::map<std::tuple<std::string, std::string>, std::vector<const detail::BuiltinSignature*>>
      scalar_groups;
  std::vector<std::tuple<std::string, std::string>> scalar_order;
  for (size_t i = 0; i < detail::kBuiltinSignatureCount; ++i) {
    const detail::BuiltinSignature& s = detail::kBuiltinSignatures[i];
    // A row that names a scalar is one of several evaluators behind the same parameters and is set
    // aside for grouping. A row without one is complete and is registered at once.
    if (*s.scalar != '\0') {
      std::string params;
      for (const std::string& p : split(s.params)) params += p + ",";
      auto group_key = std::make_tuple(std::string(s.key), params);
      // The map sorts its keys, so the order of first appearance is recorded separately. It
      // decides the order of the overloads, and with it which one a lookup meets first.
      if (!scalar_groups.count(group_key)) scalar_order.push_back(group_key);
      scalar_groups[group_key].push_back(&s);
      continue;
    }
    FunctionSpec spec;
    spec.key = s.key;
    spec.exported = true;
    const auto params = split(s.params);
    for (size_t p = 0; p < params.size(); ++p) spec.inputs.push_back({param_name(p), params[p]});
    spec.results = split(s.results);
    add_builtin(std::move(spec));
  }
  for (const auto& group_key : scalar_order) {
    const auto& rows = scalar_groups[group_key];
    std::set<std::string> scalars;
    for (const auto* row : rows) scalars.insert(row->scalar);
    bool all_float = true;
    for (const std::string& s : scalars) all_float = all_float && contains(float_types(), s);
    FunctionSpec spec;
    spec.key = std::get<0>(group_key);
    spec.exported = true;
    const auto params = split(rows.front()->params);
    for (size_t p = 0; p < params.size(); ++p) spec.inputs.push_back({param_name(p), params[p]});
    // Rows for float16 and float32, for example, merge into one overload with a trailing "dtype"
    // parameter of type Float. A single scalar outside the float types widens it to Scalar.
    spec.inputs.push_back({"dtype", all_float ? "Float" : "Scalar"});
    spec.template_scalar_param = "dtype";
    // The result type of the default scalar; the call descriptor finds each scalar's own.
    spec.results = split(rows.front()->results);
    for (const auto* row : rows) {
      if (std::string(row->scalar) == "float32") spec.results = split(row->results);
    }
    add_builtin(std::move(spec));
  }
}

// The result types of an evaluator of `func` with the requested scalar `scalar`.
std::optional<std::vector<std::string>> evaluator_results(const Function& func,
                                                          const std::string& scalar) {
  std::vector<std::string> params;
  for (const Param& p : func.export_args()) params.push_back(p.type);
  for (size_t i = 0; i < detail::kBuiltinSignatureCount; ++i) {
    const detail::BuiltinSignature& s = detail::kBuiltinSignatures[i];
    // Key, requested scalar and native parameters must all agree, since overloads of one key can
    // share a scalar and still differ in parameters.
    if (s.key == func.key() && s.scalar == scalar && split(s.params) == params) {
      return split(s.results);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

Function* add_one_builtin(FunctionSpec spec) {
  auto& table = builtin_table();
  auto found = table.find(spec.key);
  // The first record of a key becomes its table entry and lists itself as an overload in its
  // constructor. Later ones are created without that step and are added to the first record's
  // list, so a lookup by key reaches them all.
  if (found == table.end()) {
    Function* f = make_function(std::move(spec));
    table.emplace(f->key(), f);
    return f;
  }
  spec.skip_adding_overload = true;
  Function* f = make_function(std::move(spec));
  found->second->add_overload(f);
  return f;
}

// Replaces each generic scalar placeholder of `type` by its scalar in `choice`.
std::string substitute(const std::string& type, const std::map<std::string, std::string>& choice) {
  // The whole type string is the lookup key, so only a type that consists of the placeholder alone
  // is replaced; a longer type that contains one comes back unchanged.
  const auto found = choice.find(type);
  return found == choice.end() ? type : found->second;
}

}  // namespace

Function* add_builtin(FunctionSpec spec) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  spec.user = false;
  // An exported built-in with generic scalar inputs stands for its concrete variants: one per
  // choice of scalar for each placeholder (a placeholder takes one scalar throughout), the
  // generic record itself never evaluated.
  std::vector<std::string> placeholders;
  for (const Param& p : spec.inputs) {
    const bool template_param = spec.template_scalar_param && p.name == *spec.template_scalar_param;
    // The requested-scalar parameter is left out because it is resolved at call time, and a
    // placeholder used twice is listed once. Two Float parameters therefore give 4 variants, not
    // 16.
    if (is_generic_scalar(p.type) && !template_param && !contains(placeholders, p.type)) {
      placeholders.push_back(p.type);
    }
  }
  if (placeholders.empty() || !spec.exported) return add_one_builtin(std::move(spec));
  FunctionSpec generic = spec;
  // The flag makes get_builtin_call_desc and resolve_builtin_call pass over this record, while
  // get_overload still tries it last.
  generic.generic = true;
  Function* record = add_one_builtin(std::move(generic));
  // Starts with one empty choice, so the first placeholder has something to extend. Each round
  // multiplies the list by the number of its scalars: Float and Int together give 4 * 8 = 32
  // choices.
  std::vector<std::map<std::string, std::string>> choices = {{}};
  for (const std::string& placeholder : placeholders) {
    std::vector<std::map<std::string, std::string>> next;
    for (const auto& choice : choices) {
      for (const std::string& scalar : template_scalars(placeholder)) {
        auto extended = choice;
        extended[placeholder] = scalar;
        next.push_back(std::move(extended));
      }
    }
    choices = std::move(next);
  }
  for (const auto& choice : choices) {
    // Each variant starts from the untouched spec, so the substitutions of one choice do not leak
    // into the next.
    FunctionSpec concrete = spec;
    for (Param& p : concrete.inputs) p.type = substitute(p.type, choice);
    for (std::string& r : concrete.results) r = substitute(r, choice);
    add_one_builtin(std::move(concrete));
  }
  return record;
}

const std::map<std::string, Function*, std::less<>>& builtin_functions() {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  // Runs the registration once, at the first call. Nothing in it may call builtin_functions,
  // because re-entering the initialization of a static is undefined behavior; it works on
  // builtin_table instead.
  static const bool registered = (register_exported_builtins(), true);
  (void)registered;
  return builtin_table();
}

const Function& get_builtin_function(std::string_view key) {
  const auto& table = builtin_functions();
  auto found = table.find(key);
  if (found == table.end()) throw NotFound("No built-in function '" + std::string(key) + "'");
  return *found->second;
}

namespace {

void require_annotations(const std::vector<Param>& params, const std::string& name) {
  for (const Param& p : params) {
    // "Any" is not a generic type to is_generic_type, so it needs this test of its own.
    if (p.type == "Any")
      throw RuntimeFailure("Incomplete argument annotations on function " + name);
  }
}

bool any_generic(const std::vector<Param>& params) {
  return std::any_of(params.begin(), params.end(),
                     [](const Param& p) { return is_generic_type(p.type); });
}

// The forward inputs, then the adjoint of each result.
std::vector<Param> expected_grad_args(const Function& f) {
  std::vector<Param> out = f.input_types();
  const auto& results = f.value_types();
  for (size_t i = 0; i < results.size(); ++i) {
    // A function of x: float32 with one float32 result expects (x: float32, adj_ret: float32).
    // Several results give adj_ret_0, adj_ret_1 and so on, in order.
    out.push_back({results.size() == 1 ? "adj_ret" : "adj_ret_" + std::to_string(i), results[i]});
  }
  return out;
}

bool grad_matches(const Function& f, const std::vector<Param>& grad_args) {
  const auto expected = expected_grad_args(f);
  if (expected.size() != grad_args.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Types are compared by position and names are ignored, with literal names normalized, so
    // "float" agrees with "float32".
    if (type_to_ruzu(grad_args[i].type) != type_to_ruzu(expected[i].type)) return false;
  }
  return true;
}

std::string args_text(const std::vector<Param>& params) {
  std::string out;
  for (const Param& p : params) out += (out.empty() ? "" : ", ") + p.name + ": " + p.type;
  return out;
}

Function* companion(const Function& f, FunctionSpec spec) {
  spec.key = f.key();
  // A companion shares the key, native name and module of its forward function. It is reachable
  // only through that function, so it is kept out of the overload lists.
  spec.native_func = f.native_func();
  spec.namespace_name = f.spec().namespace_name;
  spec.module = f.spec().module;
  spec.user = true;
  spec.skip_adding_overload = true;
  return make_function(std::move(spec));
}

// The checks shared by gradient and replay functions (`kind`), in their order.
void check_companion(const Function& forward, const std::vector<Param>& inputs,
                     const std::string& name, const std::string& kind) {
  const std::string lead = "Cannot define custom " + kind + " definition for " + forward.key();
  if (any_generic(forward.input_types())) {
    throw RuntimeFailure(lead +
                         " since functions with generic input arguments are not yet supported.");
  }
  require_annotations(inputs, name);
  if (any_generic(inputs)) {
    throw RuntimeFailure(lead + " since the provided " + kind +
                         " function has generic input arguments.");
  }
}

}  // namespace

void add_custom_grad(Function& forward, FunctionSpec grad, const std::string& grad_name) {
  check_companion(forward, grad.inputs, grad_name, "grad");
  std::vector<std::string> grad_types;
  for (const Param& p : grad.inputs) grad_types.push_back(p.type);
  const std::string grad_sig = get_signature(grad_types);
  // A copy, because the spec is moved into the companion while these arguments serve for matching
  // and for the error text.
  const std::vector<Param> grad_args = grad.inputs;
  if (!forward.user_overloads().empty()) {
    for (const auto& [sig, overload] : forward.user_overloads()) {
      // The signature of a gradient begins with that of its forward overload, as "float32_float32"
      // begins with "float32". The prefix test discards most mismatches cheaply, and grad_matches
      // then compares the full list.
      if (grad_sig.rfind(sig, 0) != 0 || !grad_matches(*overload, grad_args)) continue;
      overload->set_custom_grad_func(companion(*overload, std::move(grad)));
      return;
    }
    throw RuntimeFailure("No function overload found for gradient function " + grad_name +
                         " for function " + forward.key());
  }
  // Reached when the function has no user overloads; the gradient then has to fit the function
  // itself.
  if (!grad_matches(forward, grad_args)) {
    throw RuntimeFailure("Gradient function " + grad_name + " for function " + forward.key() +
                         " has an incorrect signature. The arguments must match the forward "
                         "function arguments plus the adjoint variables corresponding to the "
                         "return variables:\n" +
                         args_text(expected_grad_args(forward)));
  }
  forward.set_custom_grad_func(companion(forward, std::move(grad)));
}

void add_custom_replay(Function& forward, FunctionSpec replay, const std::string& replay_name) {
  check_companion(forward, replay.inputs, replay_name, "replay");
  std::vector<std::string> types;
  for (const Param& p : replay.inputs) types.push_back(p.type);
  // A replay takes the forward arguments alone, so the ordinary overload lookup finds its target,
  // including its rule that trailing defaults may be left out. The const_cast is needed because
  // that lookup returns a const pointer and the replay is attached to the record it found.
  Function* f = const_cast<Function*>(forward.get_overload(types));
  if (f == nullptr) {
    throw RuntimeFailure("Could not find forward definition of function " + forward.key() +
                         " that matches custom replay definition with arguments:\n" +
                         args_text(replay.inputs));
  }
  f->set_custom_replay_func(companion(*f, std::move(replay)));
}

std::map<std::string, ApiFunctionRegistration, std::less<>>& api_table() {
  static std::map<std::string, ApiFunctionRegistration, std::less<>> table;
  return table;
}

const std::map<std::string, ApiFunctionRegistration, std::less<>>& api_functions() {
  return api_table();
}

void register_api_function(Function& function, const std::optional<std::string>& group, bool hidden,
                           const std::optional<std::string>& module,
                           std::optional<bool> python_callable,
                           std::optional<bool> differentiable) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  std::string public_name;
  // Without a module the function is registered as a built-in and replaces the table entry of its
  // key. With one it is only listed for documentation, and the checks in that branch run before
  // anything is changed.
  if (!module) {
    function.set_group(group.value_or("Other"));
    function.set_hidden(hidden);
    builtin_functions();  // the exported built-ins first, so this entry is not overwritten
    // The table keeps the address only, so the function must outlive it.
    builtin_table()[function.key()] = &function;
    public_name = "ruzu." + function.key();
  } else {
    if (group || hidden) {
      throw InvalidValue(
          "The `group` and `hidden` arguments only apply to built-ins, registered without "
          "`module`.");
    }
    if (!function.spec().user || !function.spec().host_body) {
      throw InvalidValue("The function '" + function.key() +
                         "' has no Python implementation to document.");
    }
    public_name = *module + "." + function.key();
    if (api_table().count(public_name)) {
      throw RuntimeFailure("An API function named '" + public_name + "' is already registered.");
    }
  }
  // Assignment lets a built-in be registered again under the same name; for a module function, a
  // taken name has already thrown above.
  api_table()[public_name] = {public_name, &function, module, python_callable, differentiable};
}

namespace {

// The foreign-call interface of one descriptor.
struct CallInterface {
  ffi_cif cif{};
  // ffi_prep_cif stores a pointer to this vector's data in the cif, so the two must live together
  // and the vector must not grow once the cif is prepared.
  std::vector<ffi_type*> arg_ffi;
};
struct CachedDesc {
  BuiltinCallDesc desc;
  std::shared_ptr<CallInterface> call = std::make_shared<CallInterface>();
};

// libffi has no type for 16-bit floats, so both kinds travel as their raw bits in a uint16. An
// unlisted type gives nullptr, and the descriptor is then refused.
ffi_type* ffi_scalar(const std::string& type) {
  static const std::map<std::string, ffi_type*> kTypes = {
      {"bool", &ffi_type_uint8},     {"int8", &ffi_type_sint8},      {"uint8", &ffi_type_uint8},
      {"int16", &ffi_type_sint16},   {"uint16", &ffi_type_uint16},   {"int32", &ffi_type_sint32},
      {"uint32", &ffi_type_uint32},  {"int64", &ffi_type_sint64},    {"uint64", &ffi_type_uint64},
      {"float16", &ffi_type_uint16}, {"bfloat16", &ffi_type_uint16}, {"float32", &ffi_type_float},
      {"float64", &ffi_type_double}};
  auto found = kTypes.find(type);
  return found == kTypes.end() ? nullptr : found->second;
}

bool is_host_sequence(std::string_view type) {
  return type == "list" || type == "tuple" || type == "str" || type == "ndarray";
}

// A host value type fits a scalar argument type: the literal types stand for their 32-bit kinds.
bool scalar_fits(const std::string& given, const std::string& arg) {
  if (given == arg) return true;
  if (given == "float") return arg == "float32";
  // An int literal fits int32 and nothing else, so it does not fit a float32 or int64 parameter
  // and the search goes on to the next overload.
  if (given == "int") return arg == "int32";
  return false;
}

}  // namespace

// Returns the call descriptor of one overload for the given argument types, or nullptr if they do
// not fit, which lets the caller try another overload. The pointer stays valid because the cache
// owns each descriptor and removes none.
const BuiltinCallDesc* get_builtin_call_desc(const Function& func,
                                             const std::vector<std::string>& param_types,
                                             const std::optional<std::string>& scalar_in) {
  using Key = std::tuple<const Function*, std::vector<std::string>, std::optional<std::string>>;
  static std::map<Key, std::unique_ptr<CachedDesc>> cache;
  std::lock_guard<std::recursive_mutex> lock(registry_mutex());
  Key key{&func, param_types, scalar_in};
  if (auto hit = cache.find(key); hit != cache.end()) {
    // Refusals are cached as a null entry, so a hit can also mean that this combination is known
    // not to fit.
    return hit->second ? &hit->second->desc : nullptr;
  }
  auto build = [&]() -> std::unique_ptr<CachedDesc> {
    if (!func.mangled_name() || func.spec().generic) return nullptr;
    if (func.input_types().size() != param_types.size()) return nullptr;
    std::optional<std::string> scalar = scalar_in;
    // A requested scalar on an overload without such a parameter is a mismatch. Where the
    // parameter exists, a missing scalar takes the default, and a given one must belong to the
    // placeholder's list.
    if (!func.spec().template_scalar_param) {
      if (scalar) return nullptr;
    } else if (!scalar) {
      scalar = func.template_scalar_default();
    } else {
      scalar = type_to_ruzu(*scalar);
      const auto param = std::find_if(
          func.input_types().begin(), func.input_types().end(),
          [&](const Param& p) { return p.name == *func.spec().template_scalar_param; });
      if (!contains(template_scalars(param->type), *scalar)) return nullptr;
    }
    auto out = std::make_unique<CachedDesc>();
    size_t position = 0;
    for (size_t i = 0; i < func.input_types().size(); ++i) {
      const Param& p = func.input_types()[i];
      if (func.spec().template_scalar_param && p.name == *func.spec().template_scalar_param) {
        continue;
      }
      const std::string& given = param_types[i];
      BuiltinParamKind kind;
      if (is_composite(given)) {
        // Composites have to match exactly, since the native code reads them through a bare
        // pointer and no conversion takes place.
        if (!is_composite(p.type) || given != p.type) return nullptr;
        kind = BuiltinParamKind::BUILTIN;
      } else if (is_host_sequence(given)) {
        // Throws instead of returning nullptr, which ends the search over the overloads with a
        // precise message.
        throw WrongType(
            "Built-in functions cannot be called with non-Ruzu array types, such as lists, "
            "tuples, and NumPy arrays. Use a Ruzu type such as `rz.vec`, `rz.mat`, `rz.quat`, or "
            "`rz.transform`.");
      } else if (is_composite(p.type)) {
        return nullptr;
      } else {
        if (!scalar_fits(given, p.type)) return nullptr;
        kind = p.type == "float16"    ? BuiltinParamKind::SCALAR_FLOAT_16
               : p.type == "bfloat16" ? BuiltinParamKind::SCALAR_BFLOAT_16
                                      : BuiltinParamKind::SCALAR;
      }
      out->desc.arg_types.push_back(p.type);
      out->desc.param_kinds.push_back(kind);
      // The order of these entries has to agree with the slots filled in call_builtin_from_desc:
      // the arguments first, then one pointer for each result.
      out->call->arg_ffi.push_back(kind == BuiltinParamKind::BUILTIN ? &ffi_type_pointer
                                                                     : ffi_scalar(p.type));
      if (out->call->arg_ffi.back() == nullptr) return nullptr;
      ++position;
    }
    std::vector<std::string> results = func.value_types();
    if (scalar && func.spec().template_scalar_param) {
      // The record carries the result types of its default scalar only, so those of the requested
      // scalar are read from the signature table.
      const auto found = evaluator_results(func, *scalar);
      if (!found) return nullptr;
      results = *found;
    }
    for (const std::string& r : results) {
      if (type_size(r) == 0) return nullptr;  // no native form
      out->call->arg_ffi.push_back(&ffi_type_pointer);
    }
    out->desc.value_types = results;
    const std::string symbol = func.spec().template_scalar_param
                                   ? func.mangle(std::span<const std::string>(&*scalar, 1))
                                   : *func.mangled_name();
    // RTLD_DEFAULT searches the libraries already loaded into the process. A missing symbol
    // throws, because the signature table promised it, whereas a type mismatch returns nullptr.
    out->desc.c_func = dlsym(RTLD_DEFAULT, symbol.c_str());
    if (out->desc.c_func == nullptr) {
      throw NotFound("The runtime's native library has no symbol '" + symbol + "'");
    }
    for (size_t i = 0; i < func.input_types().size(); ++i) {
      const auto d = func.spec().defaults.find(strip_star(func.input_types()[i].name));
      // The index counts all input parameters, including the requested scalar, so it can differ
      // from the position in arg_types.
      if (d != func.spec().defaults.end())
        out->desc.overload_defaults_by_index.emplace_back(i, d->second);
    }
    out->desc.overload = &func;
    out->desc.call_interface = out->call;
    if (ffi_prep_cif(&out->call->cif, FFI_DEFAULT_ABI,
                     static_cast<unsigned>(out->call->arg_ffi.size()), &ffi_type_void,
                     out->call->arg_ffi.data()) != FFI_OK) {
      return nullptr;
    }
    return out;
  };
  // Built before the slot is created: if build throws, no null entry is left behind that later
  // calls would take for a known mismatch.
  auto built = build();
  auto& slot = cache[key];
  slot = std::move(built);
  return slot ? &slot->desc : nullptr;
}

// Runs the native function on copies of the values and returns its results. The native function
// returns void and writes each result through a pointer passed after the arguments.
std::vector<Value> call_builtin_from_desc(const BuiltinCallDesc& desc,
                                          std::span<const Value> params) {
  const auto* call = static_cast<const CallInterface*>(desc.call_interface.get());
  if (params.size() < desc.arg_types.size()) {
    throw InvalidValue("Built-in '" + (desc.overload ? desc.overload->key() : std::string()) +
                       "' takes " + std::to_string(desc.arg_types.size()) + " values, got " +
                       std::to_string(params.size()));
  }
  std::vector<std::vector<std::byte>> storage;
  // Sized once at the start, because slots holds addresses of its elements and a reallocation
  // would leave them dangling.
  std::vector<void*> pointers(desc.arg_types.size() + desc.value_types.size());
  std::vector<void*> slots(pointers.size());
  storage.reserve(pointers.size());
  for (size_t i = 0; i < desc.arg_types.size(); ++i) {
    const size_t size = type_size(desc.arg_types[i]);
    if (type_to_ruzu(params[i].type) != desc.arg_types[i] && params[i].type != "float" &&
        params[i].type != "int") {
      throw WrongType("Built-in argument " + std::to_string(i) + " is a " + params[i].type +
                      ", expected " + desc.arg_types[i]);
    }
    // The buffer is at least as large as the native type and starts zeroed, so a value with fewer
    // bytes is padded with zeros and the call does not read past the end.
    storage.emplace_back(std::max(size, params[i].bytes.size()));
    std::memcpy(storage.back().data(), params[i].bytes.data(), params[i].bytes.size());
    if (desc.param_kinds[i] == BuiltinParamKind::BUILTIN) {
      pointers[i] = storage.back().data();
      // libffi expects the address of each argument. For a composite the argument is itself a
      // pointer, so the slot refers to the pointer; for a scalar it refers to the value.
      slots[i] = &pointers[i];
    } else {
      slots[i] = storage.back().data();
    }
  }
  std::vector<Value> results;
  for (const std::string& r : desc.value_types) {
    results.push_back({r, std::vector<std::byte>(type_size(r))});
  }
  // Addresses are taken only after all results have been added, since growing the list could move
  // them. With two arguments and one result, the result uses slot 2.
  for (size_t r = 0; r < results.size(); ++r) {
    const size_t i = desc.arg_types.size() + r;
    pointers[i] = results[r].bytes.data();
    slots[i] = &pointers[i];
  }
  ffi_call(const_cast<ffi_cif*>(&call->cif), FFI_FN(desc.c_func), nullptr, slots.data());
  return results;
}

std::pair<const BuiltinCallDesc*, std::vector<Value>> resolve_builtin_call(
    const Function& func, const BuiltinCall& call) {
  // Binds the call to one overload's parameters: positions first, then names, then defaults.
  auto bind = [&](const Function& f) -> std::optional<std::vector<Value>> {
    const auto& inputs = f.input_types();
    if (call.args.size() > inputs.size()) return std::nullopt;
    std::vector<std::optional<Value>> bound(inputs.size());
    for (size_t i = 0; i < call.args.size(); ++i) bound[i] = call.args[i];
    for (const auto& [name, value] : call.kwargs) {
      // A name that no parameter has, or one already filled by position, rules out this overload
      // but not the call; the next overload may still accept it.
      auto at = std::find_if(inputs.begin(), inputs.end(),
                             [&](const Param& p) { return strip_star(p.name) == name; });
      if (at == inputs.end()) return std::nullopt;
      auto& slot = bound[static_cast<size_t>(at - inputs.begin())];
      if (slot) return std::nullopt;
      slot = value;
    }
    std::vector<Value> out;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!bound[i]) {
        const auto d = f.spec().defaults.find(strip_star(inputs[i].name));
        if (d == f.spec().defaults.end()) {
          // A requested-scalar parameter left out takes the default scalar.
          if (f.spec().template_scalar_param && inputs[i].name == *f.spec().template_scalar_param) {
            // Empty bytes mean that no scalar was named. The loop below then leaves scalar unset,
            // and get_builtin_call_desc applies the default.
            out.push_back({"type", {}});
            continue;
          }
          return std::nullopt;
        }
        bound[i] = d->second;
      }
      out.push_back(*bound[i]);
    }
    return out;
  };
  // The first overload that both binds and yields a descriptor wins, so list order decides between
  // several that fit.
  for (const Function* overload : func.overloads()) {
    if (overload->spec().generic) continue;
    auto values = bind(*overload);
    if (!values) continue;
    std::vector<std::string> types;
    std::optional<std::string> scalar;
    for (size_t i = 0; i < values->size(); ++i) {
      const Param& p = overload->input_types()[i];
      if (overload->spec().template_scalar_param &&
          p.name == *overload->spec().template_scalar_param) {
        // The value names a type: its bytes hold the type's name.
        const Value& v = (*values)[i];
        if (v.type != "type") {
          scalar = "UnsupportedScalarType";  // not a type: matches no scalar
        } else if (!v.bytes.empty()) {
          scalar = std::string(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
        }
        // The placeholder only keeps types aligned with the parameters; get_builtin_call_desc
        // skips this position and reads the scalar separately.
        types.push_back(p.type);
        continue;
      }
      types.push_back((*values)[i].type);
    }
    const BuiltinCallDesc* desc = get_builtin_call_desc(*overload, types, scalar);
    if (desc == nullptr) continue;
    // Leaves out the requested scalar, so the values line up one to one with arg_types in the
    // descriptor.
    std::vector<Value> passed;
    for (size_t i = 0; i < values->size(); ++i) {
      const Param& p = overload->input_types()[i];
      if (overload->spec().template_scalar_param &&
          p.name == *overload->spec().template_scalar_param) {
        continue;
      }
      passed.push_back((*values)[i]);
    }
    return {desc, std::move(passed)};
  }
  std::string names;
  auto add_name = [&names](const Value& v) {
    if (!names.empty()) names += ", ";
    names += v.type;
  };
  for (const Value& v : call.args) add_name(v);
  for (const auto& [name, v] : call.kwargs) add_name(v);
  throw RuntimeFailure("Couldn't find a function '" + func.key() +
                       "' compatible with the arguments '" + names + "'");
}

std::vector<Value> call_builtin(const Function& func, const BuiltinCall& call) {
  // The descriptor is not null here, since a failed search has thrown.
  auto [desc, values] = resolve_builtin_call(func, call);
  return call_builtin_from_desc(*desc, values);
}

}  // namespace rz
