// The BVH handle: one native bounding-volume hierarchy over caller-owned box arrays, which the
// handle keeps alive (the native tree reads them in place).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ruzu/array.h"
#include "ruzu/device.h"

namespace rz::geometry {

// BVH construction algorithm selection; the value is the native constructor code.
enum class BvhConstructor : int32_t {
  SAH = 0,     // surface area heuristic, CPU; best queries
  MEDIAN = 1,  // centroid median split, CPU; faster build
  LBVH = 2,    // linear BVH built on a GPU
  CUBQL = -1,  // cuBQL builder; no grouped trees
};

// The member whose name equals `value` in upper case; InvalidValue "Unknown BVH constructor '...',
// expected one of: sah, median, lbvh, cubql" otherwise.
BvhConstructor bvh_constructor_from_str(std::string_view value);
std::string bvh_constructor_name(BvhConstructor constructor);

// A constructor given as a member or by name.
using BvhConstructorArg = std::variant<BvhConstructor, std::string>;
BvhConstructor to_bvh_constructor(const BvhConstructorArg& arg);

class Bvh {
 public:
  // Boxes `lowers`/`uppers` (contiguous vec3f, one per primitive) with optional int32 group ids.
  // Without a constructor: SAH on the CPU, LBVH elsewhere.
  Bvh(const array_base& lowers, const array_base& uppers,
      const std::optional<BvhConstructorArg>& constructor = std::nullopt,
      const std::optional<array_base>& groups = std::nullopt, int32_t leaf_size = 1);
  ~Bvh();
  Bvh(const Bvh&) = delete;
  Bvh& operator=(const Bvh&) = delete;

  uint64_t id() const { return id_; }
  const Device& device() const { return *device_; }
  const array_base& lowers() const { return lowers_; }
  const array_base& uppers() const { return uppers_; }
  const std::optional<array_base>& groups() const { return groups_; }
  // The algorithm the current tree was built with.
  BvhConstructor constructor() const { return constructor_; }

  // Refits the boxes to the current contents of the bound arrays, keeping the topology.
  void refit();
  // Builds a new topology in place (without a constructor: SAH on the CPU, LBVH elsewhere).
  void rebuild(const std::optional<BvhConstructorArg>& constructor = std::nullopt);

 private:
  uint64_t id_ = 0;
  const Device* device_ = nullptr;
  array_base lowers_;
  array_base uppers_;
  std::optional<array_base> groups_;
  BvhConstructor constructor_ = BvhConstructor::SAH;
};

// The text a CPU tree asked for LBVH warns with.
inline constexpr const char* kLbvhOnCpuWarning =
    "LBVH constructor is not available for a CPU tree. Falling back to SAH constructor.";

// Warnings of the geometry handles, on the standard error stream.
void log_warning(const std::string& message);

}  // namespace rz::geometry
