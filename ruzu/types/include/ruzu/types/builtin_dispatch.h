// The built-in evaluators as one table of untyped thunks, found by key and operand type codes.
#pragma once

#include <cstddef>
#include <string_view>

namespace rz::types {

// One evaluator: a(rguments) point at native operand values in parameter order, r(esults) at
// result buffers in result order.
struct BuiltinEntry {
  const char* key;
  const char* params;   // type codes joined by ","
  const char* results;  // type codes joined by ","
  void (*call)(void* const* a, void* const* r);
};

extern const BuiltinEntry kBuiltinEntries[];
extern const std::size_t kBuiltinEntryCount;

// The evaluator of `key` for exactly these parameter codes, or null.
const BuiltinEntry* find_builtin(std::string_view key, std::string_view params);

}  // namespace rz::types
