// The signatures of the exported built-in evaluators (generated from evaluators.table).
#pragma once

#include <cstddef>

namespace rz::detail {

struct BuiltinSignature {
  const char* key;
  const char* scalar;   // the requested scalar type, or ""
  const char* const* params;   // type names, ending in null
  const char* const* results;  // type names, ending in null
};

extern const BuiltinSignature kBuiltinSignatures[];
extern const size_t kBuiltinSignatureCount;

}  // namespace rz::detail
