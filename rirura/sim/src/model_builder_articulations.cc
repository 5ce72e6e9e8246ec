// Articulations: grouping joints into one, base joints of imported root bodies and folding
// imported joints into an articulation.
#include <algorithm>
#include <set>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// The range check lets an error message be built even for a bad index: 12 with four labels gives
// "#12" instead of reading past the list.
std::string name_or_index(const std::vector<std::string>& labels, int index) {
  if (index >= 0 && index < int(labels.size())) return labels[size_t(index)];
  return "#" + std::to_string(index);
}

}  // namespace

// Groups existing joints into one new articulation, stored as a joint range, a label and a world,
// with the owner index written back to each joint. All the joint checks run before the first
// push_back, so a list they refuse leaves the articulation lists untouched.
void ModelBuilder::add_articulation(const std::vector<int>& joints,
                                    const std::optional<std::string>& label,
                                    const CustomValues& custom_attributes) {
  if (joints.empty()) throw rz::InvalidValue("Cannot create an articulation with no joints");
  std::vector<int> sorted = joints;
  std::sort(sorted.begin(), sorted.end());
  // An unsorted list is refused rather than silently reordered. Equal neighbours still pass here
  // and are caught by the next loop.
  if (sorted != joints) {
    throw rz::InvalidValue("Joints must be provided in monotonically increasing order. Got " +
                           python_int_list_text(joints) + ", expected " +
                           python_int_list_text(sorted));
  }
  for (size_t i = 1; i < sorted.size(); ++i) {
    // Only a start and an end are stored, so a hole would pull in a foreign joint: {4, 6} would
    // also cover joint 5. A repeated index stops here too, as 4 is not 4 + 1.
    if (sorted[i] != sorted[i - 1] + 1) {
      throw rz::InvalidValue("Joints must be contiguous. Got indices " +
                             python_int_list_text(sorted) + ", but there is a gap between " +
                             std::to_string(sorted[i - 1]) + " and " + std::to_string(sorted[i]) +
                             ". Create all joints for an articulation before creating joints "
                             "for another articulation.");
    }
  }
  const int count = joint_count();
  for (int j : joints) {
    // Must come before the unchecked joint_articulation, joint_child and joint_parent lookups by
    // j.
    if (j < 0 || j >= count) {
      throw rz::InvalidValue("Joint index " + std::to_string(j) +
                             " is out of range. Valid range is 0 to " + std::to_string(count - 1));
    }
    // A negative owner means the joint is not in an articulation yet; 0 is a real owner.
    const int owner = joint_articulation[size_t(j)];
    if (owner >= 0) {
      throw rz::InvalidValue("Joint " + std::to_string(j) + " ('" + joint_label[size_t(j)] +
                             "') already belongs to articulation " + std::to_string(owner) + " ('" +
                             articulation_label.at(size_t(owner)) +
                             "'). Each joint can only belong to one articulation.");
    }
  }
  for (int j : joints) {
    // A joint past the end of joint_world has no world to compare and is let through.
    if (j < int(joint_world.size()) && joint_world[size_t(j)] != current_world_) {
      throw rz::InvalidValue("Joint " + std::to_string(j) + " belongs to world " +
                             std::to_string(joint_world[size_t(j)]) + ", but current world is " +
                             std::to_string(current_world_) +
                             ". All joints in an articulation must belong to the same world.");
    }
  }
  // Remembers the first parent seen for each child body. Joints 1->3 and 2->3 are refused because
  // body 3 would hang from two parents, while two joints that share both child and parent pass.
  std::map<int, int> parent_of;
  for (int j : joints) {
    const int child = joint_child[size_t(j)], parent = joint_parent[size_t(j)];
    const auto [it, inserted] = parent_of.emplace(child, parent);
    if (!inserted && it->second != parent) {
      throw rz::InvalidValue("Body " + std::to_string(child) +
                             " has multiple parents in this articulation: " +
                             std::to_string(it->second) + " and " + std::to_string(parent) +
                             ". This creates an invalid tree structure. Loop-closing joints must "
                             "not be part of an articulation.");
    }
  }
  _validate_kinematic_articulation_joints(joints);
  const int index = articulation_count();
  // The range is half-open: joints 4, 5 and 6 are stored as start 4 and end 7.
  // _finalize_imported_articulation later extends it by moving the end.
  articulation_start.push_back(sorted.front());
  articulation_end.push_back(sorted.back() + 1);
  // A missing and an empty label are treated alike; the third articulation then becomes
  // "articulation_2".
  articulation_label.push_back(label && !label->empty() ? *label
                                                        : "articulation_" + std::to_string(index));
  articulation_world.push_back(current_world_);
  // This entry makes a later add_articulation with the same joint fail, and it is what
  // _find_articulation_for_body reads.
  for (int j : joints) joint_articulation[size_t(j)] = index;
  if (!custom_attributes.empty()) {
    _process_custom_attributes({index}, false, custom_attributes, AttributeFrequency::ARTICULATION);
  }
}

// Throws on settings that contradict each other and changes nothing. The floating option has three
// states, so its presence and its value are tested separately: floating=false together with a
// base_joint is refused just like floating=true.
void ModelBuilder::_validate_base_joint_params(std::optional<bool> floating,
                                               const std::optional<BaseJoint>& base_joint,
                                               int parent) {
  if (floating && base_joint) {
    throw rz::InvalidValue(
        std::string("Cannot specify both 'floating' and 'base_joint' parameters. These are "
                    "mutually exclusive ways to control root attachment:\n  - Use 'floating' for "
                    "simple FREE/FIXED joints\n  - Use 'base_joint' dict for custom joint "
                    "parameters\nCurrent values: floating=") +
        (*floating ? "True" : "False") + ", base_joint={dict}");
  }
  // An unset floating passes with a body as parent, since _add_base_joint then picks a fixed
  // joint.
  if (floating && *floating && parent != -1) {
    throw rz::InvalidValue(
        "Cannot create FREE joint when parent_body=" + std::to_string(parent) +
        " (not world). FREE joints must connect to world frame (parent_body=-1).\nDid you mean:\n"
        "  - Use floating=False to create FIXED joint to parent\n  - Use base_joint dict with D6 "
        "joint parameters for 6-DOF mobility attached to parent");
  }
  if (!base_joint) return;
  // The set sorts the names and drops repeats, so the message does not depend on the order of the
  // keys.
  std::set<std::string> offending;
  for (const std::string& key : base_joint->keys) {
    if (key == "parent" || key == "child" || key == "parent_xform" || key == "child_xform") {
      offending.insert(key);
    }
  }
  if (offending.empty()) return;
  std::string keys = "{";
  // The text starts as "{" with size 1, so only the first name goes without a comma: "{'child',
  // 'parent'}".
  for (const std::string& key : offending) keys += (keys.size() > 1 ? ", '" : "'") + key + "'";
  keys += "}";
  throw rz::InvalidValue(
      "base_joint dict cannot specify " + keys +
      ". These parameters are automatically set based on parent_body and attachment:\n  - "
      "'parent' is set from parent_body parameter (currently " +
      std::to_string(parent) +
      ")\n  - 'child' is set to the imported root body\n  - 'parent_xform' and 'child_xform' are "
      "set from xform parameter\nPlease remove " +
      keys + " from the base_joint dict and use the parent_body argument instead.");
}

// Connects an imported root body to the world or to a body of an existing articulation and returns
// the new joint's index. The joint is not put into an articulation here;
// _finalize_imported_articulation does that for a list of joints.
int ModelBuilder::_add_base_joint(int child, std::optional<bool> floating,
                                  const std::optional<BaseJoint>& base_joint,
                                  const std::optional<std::string>& label,
                                  std::optional<rz::transformf> parent_xform,
                                  std::optional<rz::transformf> child_xform, int parent) {
  _validate_base_joint_params(floating, base_joint, parent);
  _validate_parent_body(parent, child);
  // This tests whether an articulation was found, not its number, so articulation 0 counts. The
  // check runs before a joint is added.
  if (parent != -1 && !_find_articulation_for_body(parent)) {
    throw rz::InvalidValue(
        "Cannot attach to parent_body '" + name_or_index(body_label, parent) +
        "': body is not part of any articulation. Only bodies within articulations can be used "
        "as parent_body. To create an independent articulation, use parent_body=-1 (default).");
  }
  // For a world parent the default is the child's current pose, which keeps the body where it was
  // placed. With a body as parent the joint frame starts at that parent's origin.
  if (!parent_xform) {
    parent_xform = parent == -1 ? body_q.at(size_t(child)) : rz::transformf::identity();
  }
  if (!child_xform) child_xform = rz::transformf::identity();
  if (base_joint) {
    if (!base_joint->joint_type) {
      throw rz::WrongType(
          "ModelBuilder.add_joint() missing 1 required positional argument: 'joint_type'");
    }
    // The options are copied, so the caller's base_joint keeps its own transforms.
    JointOptions options = base_joint->options;
    options.parent_xform = parent_xform;
    options.child_xform = child_xform;
    // A label given inside base_joint wins over the label argument, even if the one inside is
    // empty, because the key's presence is what counts.
    const bool has_label = std::find(base_joint->keys.begin(), base_joint->keys.end(), "label") !=
                           base_joint->keys.end();
    if (label && !has_label) options.label = label;
    return add_joint(*base_joint->joint_type, parent, child, options);
  }
  // An unset floating follows the parent: free for the world, fixed for a body. An explicit false
  // gives a fixed joint in both cases.
  if ((floating && *floating) || (!floating && parent == -1)) {
    FreeOptions free;
    free.label = label;
    return add_joint_free(child, free);
  }
  FixedOptions fixed;
  fixed.parent_xform = parent_xform;
  fixed.child_xform = child_xform;
  fixed.label = label;
  return add_joint_fixed(parent, child, fixed);
}

// With the world as parent the imported joints become an articulation of their own; otherwise they
// are folded into the parent body's articulation by extending its range. The label and custom
// attributes are used only in the first case. An empty import does nothing.
void ModelBuilder::_finalize_imported_articulation(const std::vector<int>& joint_indices,
                                                   int parent_body,
                                                   const std::optional<std::string>& label,
                                                   const CustomValues& custom_attributes) {
  if (joint_indices.empty()) return;
  if (parent_body == -1) {
    add_articulation(joint_indices, label, custom_attributes);
    return;
  }
  // Throws if the parent's articulation is not the latest one; an empty result means the body has
  // none.
  const std::optional<int> parent_articulation = _check_sequential_composition(parent_body);
  if (!parent_articulation) {
    throw rz::InvalidValue(
        "Cannot attach to parent_body '" + name_or_index(body_label, parent_body) +
        "': body is not part of any articulation. Only bodies within articulations can be used "
        "as parent_body. To create an independent articulation, use parent_body=-1 (default).");
  }
  // Indices past the joints would otherwise fail halfway through the reassignment.
  for (int j : joint_indices) {
    if (j < 0 || j >= joint_count()) {
      throw rz::InvalidValue("Joint index " + std::to_string(j) +
                             " is out of range. Valid range is 0 to " +
                             std::to_string(joint_count() - 1));
    }
  }
  _validate_kinematic_articulation_joints(joint_indices);
  const int old_end = articulation_end.at(size_t(*parent_articulation));
  // The max keeps the range from shrinking when the imported joints all lie below the old end.
  const int new_end =
      std::max(old_end, *std::max_element(joint_indices.begin(), joint_indices.end()) + 1);
  // Each index the range would newly cover must be an imported joint. With an old end of 5,
  // importing {5, 6} passes, but importing {6, 7} throws at 5, since the extended range would take
  // in a joint that was not imported.
  for (int j = old_end; j < new_end; ++j) {
    if (std::find(joint_indices.begin(), joint_indices.end(), j) != joint_indices.end()) continue;
    const int owner = joint_articulation.at(size_t(j));
    throw rz::InvalidValue("Cannot attach imported joints to articulation #" +
                           std::to_string(*parent_articulation) + ": " +
                           (owner == -1 ? std::string("loop-closing joint")
                                        : "joint owned by articulation #" + std::to_string(owner)) +
                           " '" + name_or_index(joint_label, j) + "' at index " +
                           std::to_string(j) +
                           " lies between the existing regular joints and the imported joints.");
  }
  // Ownership and range change only after the checks above, and must change together so that both
  // describe the same joints.
  for (int j : joint_indices) joint_articulation.at(size_t(j)) = *parent_articulation;
  articulation_end[size_t(*parent_articulation)] = new_end;
}

// Returns the parent body's articulation if it has the highest index. The world and a body without
// an articulation both give an empty result, which the caller has to tell apart.
std::optional<int> ModelBuilder::_check_sequential_composition(int parent_body) const {
  if (parent_body == -1) return std::nullopt;
  const std::optional<int> parent_articulation = _find_articulation_for_body(parent_body);
  if (!parent_articulation) return std::nullopt;
  const int count = articulation_count();
  // With three articulations only #2 can be extended; a parent in #1 throws, because growing an
  // earlier range could run into the joints of a later one.
  if (*parent_articulation == count - 1) return parent_articulation;
  throw rz::InvalidValue("Cannot attach to parent_body " + name_or_index(body_label, parent_body) +
                         " in articulation #" + std::to_string(*parent_articulation) +
                         " (most recent is #" + std::to_string(count - 1) +
                         "). Attach to the most recently added articulation or build in order.");
}

// Looks first for a joint that has the body as its child, then for joints that have it as their
// parent. The second search finds bodies that are only parents within an articulation. Both loops
// need joint_articulation to run parallel to the joint lists.
std::optional<int> ModelBuilder::_find_articulation_for_body(int body_id) const {
  for (size_t j = 0; j < joint_child.size(); ++j) {
    // Joints outside an articulation are skipped, so a loop-closing joint to the same body does
    // not hide the joint that gives its owner.
    if (joint_child[j] == body_id && joint_articulation[j] >= 0) return joint_articulation[j];
  }
  std::vector<int> found;
  for (size_t j = 0; j < joint_parent.size(); ++j) {
    const int a = joint_articulation[j];
    // Each articulation is collected once, in joint order, so several child joints in one
    // articulation do not set off the warning below.
    if (joint_parent[j] == body_id && a >= 0 &&
        std::find(found.begin(), found.end(), a) == found.end()) {
      found.push_back(a);
    }
  }
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) {
    warn("Body " + std::to_string(body_id) + " is a parent in multiple articulations " +
             python_int_list_text(found) + ". Using articulation " + std::to_string(found.front()) +
             ". This may indicate an unusual model structure.",
         WarningCategory::VadedeDazozer, 3);
  }
  return found.front();
}

}  // namespace rirura
