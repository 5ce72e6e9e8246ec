#include "ruzu/kernel.h"

#include <algorithm>
#include <deque>

namespace rz {

namespace {

// The static kernel table; a deque so entries never move.
std::deque<Kernel>& kernel_table() {
  static std::deque<Kernel> table;
  return table;
}

}  // namespace

std::string ArgSignature::type_text() const {
  if (!is_array) return dtype.name;
  return std::string(is_indexed ? "indexedarray" : "array") + "(ndim=" + std::to_string(ndim) +
         ", dtype=" + dtype.name + ")";
}

const Kernel& add_kernel(Kernel kernel) {
  if (find_kernel(kernel.module, kernel.key) != nullptr) {
    throw InvalidValue("Kernel '" + kernel.key + "' is already registered in module '" +
                       kernel.module + "'");
  }
  kernel_table().push_back(std::move(kernel));
  return kernel_table().back();
}

const Kernel* find_kernel(std::string_view module, std::string_view key) {
  for (const Kernel& k : kernel_table()) {
    if (k.module == module && k.key == key) return &k;
  }
  return nullptr;
}

namespace detail {

void apply_access(Kernel& kernel, const KernelOptions& options) {
  for (const auto& [name, access] : options.access) {
    auto found = std::find_if(kernel.args.begin(), kernel.args.end(),
                              [&name](const ArgSignature& a) { return a.name == name; });
    if (found == kernel.args.end() || !found->is_array) {
      throw InvalidValue("Kernel '" + kernel.key + "' declares the access of '" + name +
                         "', which is not one of its array arguments");
    }
    found->access = access;
  }
}

}  // namespace detail

std::vector<const Kernel*> registered_kernels() {
  std::vector<const Kernel*> all;
  for (const Kernel& k : kernel_table()) all.push_back(&k);
  return all;
}

}  // namespace rz
