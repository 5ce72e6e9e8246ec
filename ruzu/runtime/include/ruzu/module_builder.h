// The build context of one variant of a kernel module (the module under one set of resolved
// options): the variant's kernels, one per distinct content hash, each given that hash and
// checked against the rules kernel code keeps, and the user functions built with them. There is
// no code generator here: building a kernel or function generates nothing, and asking for
// generated source refuses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/function.h"
#include "ruzu/kernel_module.h"
#include "ruzu/module_hasher.h"
#include "ruzu/option_value.h"

namespace rz {

// Code that breaks a rule of the kernel language (the interpreter's type error).
class CodegenTypeError : public WrongType {
 public:
  using WrongType::WrongType;
};

inline constexpr const char* KERNEL_RETURN_ERROR =
    "Ruzu kernels cannot return values. Write results to output arguments, and omit the return "
    "annotation or use `-> None`.";

class ModuleBuilder {
 public:
  // Takes the kernels of `hasher` (one made over the module's kernels and `options` when none is
  // given), sets each kernel's hash to its hash there and builds every kernel. Throws
  // CodegenTypeError from build_kernel.
  ModuleBuilder(KernelModule& module, std::map<std::string, OptionValue> options,
                const ModuleHasher* hasher = nullptr, std::string device = "cpu",
                std::optional<std::string> target = {});

  KernelModule& module() const { return module_; }
  const std::map<std::string, OptionValue>& options() const { return options_; }
  const std::string& device() const { return device_; }
  const std::optional<std::string>& target() const { return target_; }
  // One kernel per distinct hash, in ascending order of the hashes.
  const std::vector<KernelDecl*>& kernels() const { return kernels_; }
  // The user functions built, in build order.
  const std::vector<const Function*>& functions() const { return functions_; }

  // Throws CodegenTypeError "'<key>': " KERNEL_RETURN_ERROR for a kernel declared with a return
  // type or whose body returns a value.
  void build_kernel(const KernelDecl& kernel);
  // Records `func` as built; false when this builder built it before.
  bool build_function(const Function& func);
  static bool kernel_has_invalid_return_annotation(const KernelDecl& kernel);
  static bool kernel_has_value_return(const KernelDecl& kernel);

  // Generating source: both always throw RuntimeFailure kPrecompiledOnly.
  [[noreturn]] void codegen(const std::string& device) const;
  [[noreturn]] void codegen_functions(const std::string& device) const;

 private:
  KernelModule& module_;
  std::map<std::string, OptionValue> options_;
  std::string device_;
  std::optional<std::string> target_;
  std::unique_ptr<ModuleHasher> own_hasher_;
  std::vector<KernelDecl*> kernels_;
  std::vector<const Function*> functions_;
};

// Why generated source could not be compiled for Metal, or none: "float64" when, comments left
// out, it names float64 or double as a whole word; else the first name of `skipped` it holds as
// a whole word, followed by " (cuda-native)" when `is_cuda_native` says so of it and
// " (float64)" otherwise.
std::optional<std::string> metal_unsupported_reason(
    std::string_view source, const std::vector<std::string>& skipped,
    const std::function<bool(const std::string&)>& is_cuda_native);

}  // namespace rz
