/*
 * Collects the distinct kernels of a module, refuses kernels that return a value, and finds why a
 * source cannot run on Metal. No code is generated here: both codegen calls throw. The constructor
 * takes its kernels from a hasher, stamps each with its hash and then checks them. The Metal check
 * is purely textual, searching for whole words once comments are removed.
 */
#include "ruzu/module_builder.h"

#include <algorithm>

#include "ruzu/module.h"

namespace rz {

namespace {

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Letters outside ASCII are word characters too; their UTF-8 bytes all lie above 0x7F.
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
         u == '_';
}

// Whether a word boundary lies before byte `at` of `text`.
bool at_boundary(std::string_view text, size_t at) {
  // Positions outside the text count as non-word, so a word at the very start or end still has its
  // boundary.
  const bool before = at > 0 && is_word_byte(text[at - 1]);
  const bool after = at < text.size() && is_word_byte(text[at]);
  return before != after;
}

bool holds_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // A hit inside a longer name fails and the search moves on by one byte: for "double" in "double2
  // double" the first hit is refused because of the 2, and the second matches.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at_boundary(text, at) && at_boundary(text, at + word.size())) return true;
  }
  return false;
}

// The source without its line comments and (shortest) block comments.
std::string without_comments(std::string_view source) {
  std::string out;
  for (size_t at = 0; at < source.size();) {
    if (source.compare(at, 2, "//") == 0) {
      // Stops at the newline and so keeps it; a comment that ends the text gives npos, which min
      // brings back to the size.
      at = std::min(source.find('\n', at), source.size());
    } else if (const size_t end = source.compare(at, 2, "/*") == 0 ? source.find("*/", at + 2)
                                                                   : std::string_view::npos;
               end != std::string_view::npos) {
      at = end + 2;
    } else {
      // A block comment that is never closed also lands here, so its text is kept.
      out += source[at++];
    }
  }
  return out;
}

}  // namespace

ModuleBuilder::ModuleBuilder(KernelModule& module, std::map<std::string, OptionValue> options,
                             const ModuleHasher* hasher, std::string device,
                             std::optional<std::string> target)
    : module_(module),
      options_(std::move(options)),
      device_(std::move(device)),
      target_(std::move(target)) {
  if (hasher == nullptr) {
    // The hasher is kept as a member because the raw pointer is used after this block ends.
    own_hasher_ = std::make_unique<ModuleHasher>(module_.kernels(), options_);
    hasher = own_hasher_.get();
  }
  // The hasher's map is keyed by hash, so kernels with equal hashes appear here once.
  for (const auto& [kernel_hash, kernel] : hasher->unique_kernels()) {
    kernel->set_hash(kernel_hash);
    kernels_.push_back(kernel);
  }
  // This runs after all hashes are set, so a refused kernel throws with the hashes already
  // stamped.
  for (const KernelDecl* kernel : kernels_) build_kernel(*kernel);
}

bool ModuleBuilder::kernel_has_invalid_return_annotation(const KernelDecl& kernel) {
  return kernel.return_annotation().has_value();
}

bool ModuleBuilder::kernel_has_value_return(const KernelDecl& kernel) {
  return kernel.adj().returns_value;
}

void ModuleBuilder::build_kernel(const KernelDecl& kernel) {
  if (kernel_has_invalid_return_annotation(kernel) || kernel_has_value_return(kernel)) {
    throw CodegenTypeError("'" + kernel.key() + "': " + KERNEL_RETURN_ERROR);
  }
}

bool ModuleBuilder::build_function(const Function& func) {
  // Functions are told apart by address; false means this one was already listed.
  if (std::find(functions_.begin(), functions_.end(), &func) != functions_.end()) return false;
  functions_.push_back(&func);
  return true;
}

void ModuleBuilder::codegen(const std::string&) const { throw RuntimeFailure(kPrecompiledOnly); }

void ModuleBuilder::codegen_functions(const std::string&) const {
  throw RuntimeFailure(kPrecompiledOnly);
}

std::optional<std::string> metal_unsupported_reason(
    std::string_view source, const std::vector<std::string>& skipped,
    const std::function<bool(const std::string&)>& is_cuda_native) {
  const std::string code = without_comments(source);
  // Double precision in the code itself is reported ahead of any skipped name; after that the
  // first match in the order of skipped decides.
  if (holds_word(code, "float64") || holds_word(code, "double")) return "float64";
  for (const std::string& name : skipped) {
    if (holds_word(code, name)) {
      return name + (is_cuda_native(name) ? " (cuda-native)" : " (float64)");
    }
  }
  return std::nullopt;
}

}  // namespace rz
