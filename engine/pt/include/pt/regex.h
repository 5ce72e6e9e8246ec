// The engine's shared regular expressions (common/regex.h) under the names this area uses.
#pragma once

#include "common/regex.h"

namespace yarvel::engine::pt {

using common::InvalidPattern;
using common::regex_fullmatch;
using common::regex_remove;
using common::regex_search;

}  // namespace yarvel::engine::pt
