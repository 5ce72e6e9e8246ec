#pragma once
// The interpreter's text forms of the few values asset preparation writes into log lines.

#include <string>
#include <vector>

#include "common/text.h"

namespace yarvel::engine::assets {

inline std::string python_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + common::python_text_repr(items[i]);
  return out + "]";
}

}  // namespace yarvel::engine::assets
