// The scalar types by the names a user sees, and how NumPy's array interface spells each.
#pragma once

#include <string_view>

namespace rz {

struct ScalarName {
  const char* name;     // "float32"
  const char* typestr;  // "<f4": byte order, kind and size; bfloat16 reads as its bit pattern
};

inline constexpr ScalarName kScalarNames[] = {
    {"bool", "|b1"},    {"int8", "|i1"},    {"uint8", "|u1"},    {"int16", "<i2"},
    {"uint16", "<u2"},  {"int32", "<i4"},   {"uint32", "<u4"},   {"int64", "<i8"},
    {"uint64", "<u8"},  {"float16", "<f2"}, {"bfloat16", "<u2"}, {"float32", "<f4"},
    {"float64", "<f8"},
};

// The array-interface type string of the scalar `name`, or null for another name.
constexpr const char* numpy_typestr(std::string_view name) {
  for (const ScalarName& s : kScalarNames)
    if (name == s.name) return s.typestr;
  return nullptr;
}

}  // namespace rz
