// Tendon routes: the guide record a caller describes one guide of a route with, the guide kinds
// and the guide flag bits. The fields hold the caller's values as given (numbers, texts,
// sequences) because ModelBuilder::add_tendon checks and converts them itself, with a message
// for each kind of bad value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/attribute_value.h"

namespace rirura {

// How a tendon meets a guide: fixed to it, wrapped over a roller, or threaded through a hole.
enum class TendonGuideType : int32_t {
  ATTACHMENT = 0,
  ROLLER = 1,
  PINHOLE = 2,
};

enum class TendonGuideFlags : int32_t {
  DYNAMIC = 1 << 0,  // the tendon may leave and rejoin the roller while it moves
};

const char* tendon_guide_type_name(TendonGuideType type);
std::optional<TendonGuideType> tendon_guide_type_from_int(int64_t value);

struct TendonGuide {
  AttributeValue body = AttributeValue::number(-1, true);  // -1: the world
  AttributeValue guide_type = AttributeValue::number(0, true);
  AttributeValue radius = AttributeValue::number(0.0);
  AttributeValue orientation = AttributeValue::number(1, true);
  AttributeValue mu = AttributeValue::number(0.0);
  bool dynamic = false;
  AttributeValue offset = AttributeValue::components({0.0, 0.0, 0.0});
  AttributeValue axis = AttributeValue::components({0.0, 0.0, 1.0});
  // Material of the segment that arrives at this guide (the first guide has none).
  AttributeValue compliance = AttributeValue::number(0.0);
  AttributeValue damping = AttributeValue::number(0.0);
  AttributeValue rest_length = AttributeValue::number(-1.0);
  std::vector<std::pair<std::string, AttributeValue>> custom_attributes;
  std::vector<std::pair<std::string, AttributeValue>> segment_custom_attributes;
};

}  // namespace rirura
