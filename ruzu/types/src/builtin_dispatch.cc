#include "ruzu/types/builtin_dispatch.h"

#include <string>
#include <unordered_map>

namespace rz::types {

const BuiltinEntry* find_builtin(std::string_view key, std::string_view params) {
  static const auto index = [] {
    std::unordered_map<std::string, const BuiltinEntry*> map;
    for (std::size_t i = 0; i < kBuiltinEntryCount; ++i)
      map.emplace(std::string(kBuiltinEntries[i].key) + "(" + kBuiltinEntries[i].params + ")",
                  &kBuiltinEntries[i]);
    return map;
  }();
  const auto it = index.find(std::string(key) + "(" + std::string(params) + ")");
  return it == index.end() ? nullptr : it->second;
}

}  // namespace rz::types
