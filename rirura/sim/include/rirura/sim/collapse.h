// The options and the result of ModelBuilder::collapse_fixed_joints, and the rules that renumber
// one stored reference (a custom attribute value) after bodies, joints, articulations or curves
// were removed. Indices are those before the collapse unless named new; -1 is the world (or no
// object) and is never renumbered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/attribute_value.h"
#include "rirura/sim/custom_attribute.h"
#include "ruzu/native/transform.h"

namespace rirura {

struct CollapseOptions {
  // Report every decision through the builder's log (info) and the constraint passes (warning).
  bool verbose = false;
  // Fixed joints that survive, named by label or by index; entries naming no fixed joint do
  // nothing.
  std::set<std::string> joints_to_keep_labels;
  std::set<int64_t> joints_to_keep_indices;
};

// Where one merged body went: its frame in the absorbing body's frame, and the label of the body
// its removed joint hung from ("world" for the world).
struct MergedBodyRecord {
  rz::transformf relative_xform;
  std::string parent_body;
};

struct CollapseResult {
  // Old to new index of every survivor (body_remap also maps -1 to -1); removed ones are absent.
  std::map<int, int> body_remap, joint_remap, articulation_remap;
  // Every merged body to the old index of the body that absorbed it (-1: the world) and to its
  // frame in that body's frame.
  std::map<int, int> body_merged_parent;
  std::map<int, rz::transformf> body_merged_transform;
  // The merged bodies in the order they were merged.
  std::vector<int> merge_order;
  // Merged body label to its record, in the order the labels were first merged.
  std::vector<std::pair<std::string, MergedBodyRecord>> merged_body_data;
};

// An index as Python's int() reads the value: integers, reals cut toward zero, texts spelling an
// integer; nothing for other values (null, lists, vectors, other texts, non-finite reals).
std::optional<int64_t> reference_index(const AttributeValue& value);

// A value naming objects of one kind, renumbered through `remap`: lists element by element, the
// components of an integer vector type, every other value read as an index (no entry: -1).
// Negative indices, values of a bool attribute and values that are no index stay unchanged.
AttributeValue remap_object_reference(const AttributeValue& value, const std::map<int, int>& remap,
                                      CustomAttribute::ElementType dtype);

}  // namespace rirura
