// The consistency checks that finalize runs on a filled builder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/topology.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// Checks a builder's arrays against each other without changing them: world grouping, articulation
// membership, index ranges, list lengths, shape settings and joint order. Most faults throw
// rz::InvalidValue at once with the offending index and label, while negative gaps and badly
// ordered joints only warn and make their check return false. _validate_structure covers
// references first and then hands over to the equality and length checks; _validate_joints builds
// the articulated mask that the connection check needs. Within a method, lengths and ranges are
// often tested early because later steps index without bounds checks, so the order of steps
// matters.
std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", '" : "'") + values[i] + "'";
  return out + "]";
}

// Six significant digits hide the noise of a float widened to double: 0.3f prints as 0.3, not
// 0.300000012.
std::string g6(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.6g", value);
  return buffer;
}

// Returns a reference, possibly to the fallback itself, so a temporary fallback is fine only when
// the result is copied within the same expression. Callers use it for lists that may be shorter
// than the entity count.
template <class T>
const T& entry_or(const std::vector<T>& list, size_t i, const T& fallback) {
  return i < list.size() ? list[i] : fallback;
}

}  // namespace

// Each list must pass three tests in turn: values in range, -1 entries only at the ends, and
// worlds in non-decreasing order. The worlds met in all lists are then pooled and must run from 0
// without a hole.
void ModelBuilder::_validate_world_ordering() const {
  // Held in a local because the table below stores only pointers to the lists.
  const std::vector<rz::int32> equality_world = _equality_constraint_worlds();
  const std::pair<const char*, const std::vector<rz::int32>*> lists[] = {
      {"particle_world", &particle_world},
      {"body_world", &body_world},
      {"shape_world", &shape_world},
      {"joint_world", &joint_world},
      {"articulation_world", &articulation_world},
      {"equality_constraint_world", &equality_world},
      {"constraint_mimic_world", &constraint_mimic_world}};
  std::set<int64_t> used;
  // With world_count 0 this is -1, which leaves -1 as the only accepted value.
  const int64_t max_valid = world_count - 1;
  for (const auto& [name, list] : lists) {
    const std::vector<rz::int32>& arr = *list;
    if (arr.empty()) continue;
    std::vector<int64_t> invalid_at, invalid_values, negative_at;
    for (size_t i = 0; i < arr.size(); ++i) {
      if (arr[i] < -1 || arr[i] > max_valid) {
        invalid_at.push_back(int64_t(i));
        invalid_values.push_back(arr[i]);
      }
      if (arr[i] == -1) negative_at.push_back(int64_t(i));
    }
    // Bad values are gathered over the whole list first, so one message names them all with their
    // positions.
    if (!invalid_at.empty()) {
      throw rz::InvalidValue("Invalid world index in " + std::string(name) + ": found value(s) " +
                             python_int_list_text(invalid_values) + " at indices " +
                             python_int_list_text(invalid_at) + ". Valid range is -1 to " +
                             std::to_string(max_valid) +
                             " (world_count=" + std::to_string(world_count) + ").");
    }
    if (!negative_at.empty()) {
      size_t leading = 0;
      while (leading < arr.size() && arr[leading] == -1) ++leading;
      size_t trailing = 0;
      // When the list is all -1, the leading run already covers it; counting the same entries
      // again from the back would make the sum below twice the real number.
      if (leading != arr.size()) {
        while (trailing < arr.size() && arr[arr.size() - 1 - trailing] == -1) ++trailing;
      }
      // If the two end runs don't account for each -1, one lies in the middle. For [-1, 0, 0, -1]
      // the runs are 1 + 1 and match the two entries; for [0, -1, 1] they are 0 + 0 against one
      // entry, which throws.
      if (leading + trailing != negative_at.size()) {
        throw rz::InvalidValue(
            "Invalid world ordering in " + std::string(name) +
            ": global entities (world -1) must only appear at the beginning or end of the array, "
            "not in the middle. Found -1 values at indices: " +
            python_int_list_text(negative_at));
      }
    }
    int64_t previous = -1;
    bool first = true;
    for (const rz::int32 w : arr) {
      // Global entries are skipped, so a trailing -1 doesn't count as a decrease after the last
      // world.
      if (w < 0) continue;
      if (!first && w < previous) {
        throw rz::InvalidValue("Invalid world ordering in " + std::string(name) +
                               ": world indices must be monotonic (non-decreasing). Found world " +
                               std::to_string(w) + " after world " + std::to_string(previous) +
                               ".");
      }
      first = false;
      previous = w;
      used.insert(w);
    }
  }
  // With nothing but global entities there is no sequence to check, and found.back() below needs a
  // non-empty list.
  if (used.empty()) return;
  std::vector<int64_t> found(used.begin(), used.end()), missing;
  // The set is sorted, so back() is the highest world in use. Worlds {0, 2} report 1 as missing. A
  // world needs to appear in only one of the lists, and unused worlds above the highest one are
  // accepted.
  for (int64_t w = 0; w <= found.back(); ++w) {
    if (!used.count(w)) missing.push_back(w);
  }
  if (!missing.empty()) {
    throw rz::InvalidValue(
        "World indices are not contiguous. Missing world(s): " + python_int_list_text(missing) +
        ". Found worlds: " + python_int_list_text(found) +
        ". Worlds must form a continuous sequence starting from 0.");
  }
}

// A body belongs to the articulations of the joints that have it as their child. A joint is
// refused when its parent body belongs to some articulation but not to the joint's own. For
// example, joint 0 -> 1 in articulation 0 followed by joint 1 -> 2 in articulation 1 throws,
// because body 1 is owned by articulation 0.
void ModelBuilder::_validate_articulation_connections(
    const std::vector<rz::int32>& joint_articulation_, const std::vector<rz::int32>& parents,
    const std::vector<rz::int32>& children, const std::vector<bool>& articulated,
    int bodies) const {
  std::vector<size_t> examined;
  for (size_t j = 0; j < articulated.size(); ++j) {
    if (articulated[j]) examined.push_back(j);
  }
  if (examined.empty()) return;
  // Bodies out of range, including the world at -1, are passed over here and not reported; range
  // errors are raised by _validate_structure.
  const auto valid = [bodies](int64_t b) { return b >= 0 && b < bodies; };
  // Keeps just the last owner seen for each body, as a quick test. The map beside it keeps all
  // owners, for bodies that are the child of several joints.
  std::vector<int64_t> body_articulation(size_t(std::max(bodies, 0)), -1);
  std::map<int64_t, std::set<int64_t>> body_articulations;
  for (size_t j : examined) {
    if (valid(children[j])) {
      body_articulation[size_t(children[j])] = joint_articulation_[j];
      body_articulations[children[j]].insert(joint_articulation_[j]);
    }
  }
  const std::string empty;
  for (size_t j : examined) {
    const int64_t parent = parents[j];
    if (!valid(parent)) continue;
    const int64_t parent_articulation = body_articulation[size_t(parent)];
    const int64_t articulation = joint_articulation_[j];
    // A negative owner means no examined joint has this body as its child, so it acts as a root.
    // Two articulations may therefore branch from the same root body.
    if (parent_articulation < 0 || parent_articulation == articulation) continue;
    const std::set<int64_t>& owners = body_articulations.at(parent);
    // The quick test saw only the last owner; a body shared by articulations 0 and 1 is a proper
    // parent for joints of either.
    if (owners.count(articulation)) continue;
    const int64_t other = *owners.begin();
    throw rz::InvalidValue(
        "Joint " + std::to_string(j) + " ('" + entry_or(joint_label, j, empty) +
        "') in articulation " + std::to_string(articulation) + " ('" +
        entry_or(articulation_label, size_t(articulation), empty) + "') has parent body " +
        std::to_string(parent) + " ('" + entry_or(body_label, size_t(parent), empty) +
        "') in articulation " + std::to_string(other) + " ('" +
        entry_or(articulation_label, size_t(other), empty) +
        "'). Articulations cannot be connected through joints. Add all connected joints to the "
        "same articulation.");
  }
}

// Checks, in order, that articulations aren't joined to each other, that mimic pairs stay within
// one articulation, and that no joint is left outside an articulation without an accepted reason.
void ModelBuilder::_validate_joints() const {
  const size_t joints = size_t(joint_count());
  if (joints == 0) return;
  std::vector<bool> articulated(joints);
  for (size_t j = 0; j < joints; ++j) articulated[j] = joint_articulation.at(j) >= 0;
  _validate_articulation_connections(joint_articulation, joint_parent, joint_child, articulated,
                                     body_count());
  for (size_t j = 0; j < joints; ++j) {
    const int64_t reference = joint_mimic_joint.at(j);
    // A negative reference marks a joint that mimics nothing.
    if (reference < 0) continue;
    const int64_t follower_art = joint_articulation[j];
    const int64_t reference_art = joint_articulation.at(size_t(reference));
    // Only two different articulations conflict; the pair passes when either joint belongs to
    // none.
    if (follower_art >= 0 && reference_art >= 0 && follower_art != reference_art) {
      throw rz::InvalidValue("Mimic joints must belong to the same articulation. Follower joint " +
                             std::to_string(j) + " belongs to articulation " +
                             std::to_string(follower_art) + "; reference joint " +
                             std::to_string(reference) + " belongs to articulation " +
                             std::to_string(reference_art) + ".");
    }
  }
  // With each joint in an articulation there can be no orphan, so the body set needn't be built.
  if (std::all_of(articulated.begin(), articulated.end(), [](bool a) { return a; })) return;
  std::set<int64_t> articulated_bodies;
  for (size_t j = 0; j < joints; ++j) {
    if (!articulated[j]) continue;
    articulated_bodies.insert(joint_parent[j]);
    articulated_bodies.insert(joint_child[j]);
  }
  std::vector<std::string> labels;
  size_t orphans = 0;
  for (size_t j = 0; j < joints; ++j) {
    // A joint outside any articulation is accepted if it hangs from the world or if its child is
    // already touched by an articulated joint, as when it closes a loop. With 0 -> 1 articulated,
    // a free joint 0 -> 2 is an orphan, but a second joint 0 -> 1 is not.
    if (articulated[j] || joint_parent[j] == -1 || articulated_bodies.count(joint_child[j])) {
      continue;
    }
    // The count goes on past five while the labels stop, so the message gives the full total with
    // a short sample.
    if (++orphans <= 5) labels.push_back(entry_or(joint_label, j, std::string()));
  }
  if (orphans > 0) {
    throw rz::InvalidValue("Found " + std::to_string(orphans) +
                           " joint(s) not belonging to any articulation. Call add_articulation() "
                           "for all joints. Orphan joints: " +
                           quoted_list(labels) + (orphans > 5 ? "..." : ""));
  }
}

// References are checked before lengths, and the first fault ends the run. The label lambda falls
// back to a name like "shape_3" when a list is short; with keep_empty set, as for bodies, an empty
// label is shown as it is.
void ModelBuilder::_validate_structure() const {
  const int64_t bodies = body_count();
  const int64_t joints = joint_count();
  const auto label_or = [](const std::vector<std::string>& labels, int64_t i, const char* kind,
                           bool keep_empty) {
    const bool present = size_t(i) < labels.size() && (keep_empty || !labels[size_t(i)].empty());
    return present ? labels[size_t(i)] : std::string(kind) + "_" + std::to_string(i);
  };
  const std::string body_range =
      "[-1, " + std::to_string(bodies - 1) + "] (body_count=" + std::to_string(bodies) + ").";
  // Comes first because the loop below indexes body_flags without a bounds check.
  if (int64_t(body_flags.size()) != bodies) {
    throw rz::InvalidValue("Invalid body_flags length: expected " + std::to_string(bodies) +
                           " entries, got " + std::to_string(body_flags.size()) + ".");
  }
  for (int64_t i = 0; i < bodies; ++i) {
    const int32_t flag = body_flags[size_t(i)];
    // Equality rather than a bit test, so a value with a further bit set beside DYNAMIC or
    // KINEMATIC fails, as does 0 when neither flag is 0.
    if (flag != to_int(BodyFlags::DYNAMIC) && flag != to_int(BodyFlags::KINEMATIC)) {
      throw rz::InvalidValue("Invalid body flag for body " + std::to_string(i) + " ('" +
                             label_or(body_label, i, "body", true) + "'): got " +
                             std::to_string(flag) +
                             ", but expected exactly one of BodyFlags.DYNAMIC or "
                             "BodyFlags.KINEMATIC.");
    }
  }
  for (int64_t i = 0; i < shape_count(); ++i) {
    const int64_t b = shape_body.at(size_t(i));
    // -1 attaches the shape to the world and is valid; the same holds for joint parents below, but
    // not for joint children.
    if (b < -1 || b >= bodies) {
      throw rz::InvalidValue("Invalid body reference in shape_body: shape " + std::to_string(i) +
                             " ('" + label_or(shape_label, i, "shape", false) +
                             "') references body " + std::to_string(b) + ", but valid range is " +
                             body_range);
    }
  }
  if (joints > 0) {
    for (int64_t j = 0; j < joints; ++j) {
      const int64_t p = joint_parent.at(size_t(j));
      if (p < -1 || p >= bodies) {
        throw rz::InvalidValue(
            "Invalid body reference in joint_parent: joint " + std::to_string(j) + " ('" +
            label_or(joint_label, j, "joint", false) + "') references parent body " +
            std::to_string(p) + ", but valid range is " + body_range);
      }
    }
    // A separate loop, so a bad parent on any joint is reported before a bad child on an earlier
    // one.
    for (int64_t j = 0; j < joints; ++j) {
      const int64_t c = joint_child.at(size_t(j));
      if (c < 0 || c >= bodies) {
        throw rz::InvalidValue(
            "Invalid body reference in joint_child: joint " + std::to_string(j) + " ('" +
            label_or(joint_label, j, "joint", false) + "') references child body " +
            std::to_string(c) + ", but valid range is [0, " + std::to_string(bodies - 1) +
            "] (body_count=" + std::to_string(bodies) + "). Child cannot be the world (-1).");
      }
    }
    for (int64_t j = 0; j < joints; ++j) {
      // Both lists were read with at() for each joint above, so plain indexing stays within bounds
      // here.
      if (joint_parent[size_t(j)] == joint_child[size_t(j)]) {
        throw rz::InvalidValue("Self-referential joint: joint " + std::to_string(j) + " ('" +
                               label_or(joint_label, j, "joint", false) +
                               "') has parent and child both set to body " +
                               std::to_string(joint_parent[size_t(j)]) + ".");
      }
    }
  }
  validate_equality_references();
  validate_structure_lengths();
}

// Equality constraints are kept as attribute columns rather than typed vectors, so each cell is
// flattened to a number before the range test. The columns returned by _eq_list must hold at least
// as many entries as there are constraints, because they are indexed directly.
void ModelBuilder::validate_equality_references() const {
  const int64_t bodies = body_count();
  const int64_t joints = joint_count();
  const std::string body_range =
      "[-1, " + std::to_string(bodies - 1) + "] (body_count=" + std::to_string(bodies) + ").";
  const int64_t equality_count = _equality_constraint_count();
  if (equality_count <= 0) return;
  const std::vector<AttributeValue> labels = _eq_list("equality_constraint_label");
  const auto eq_label = [&](int64_t i) {
    const AttributeValue& v = labels[size_t(i)];
    return v.kind == AttributeValue::Kind::TEXT && !v.text.empty()
               ? v.text
               : "equality_constraint_" + std::to_string(i);
  };
  const std::string joint_range =
      "[-1, " + std::to_string(joints - 1) + "] (joint_count=" + std::to_string(joints) + ").";
  // Each row pairs a column with its upper bound and the range text for the message. The text is
  // held by pointer, so both range strings must live as long as this table.
  const std::tuple<const char*, const char*, int64_t, const std::string*> columns[] = {
      {"equality_constraint_body1", "body", bodies, &body_range},
      {"equality_constraint_body2", "body", bodies, &body_range},
      {"equality_constraint_joint1", "joint", joints, &joint_range},
      {"equality_constraint_joint2", "joint", joints, &joint_range}};
  for (const auto& [column, kind, bound, range] : columns) {
    const std::vector<AttributeValue> values = _eq_list(column);
    for (int64_t i = 0; i < equality_count; ++i) {
      const std::vector<double> parts = values[size_t(i)].flatten();
      // An empty cell reads as -1, the same as no reference, and passes.
      const int64_t v = parts.empty() ? -1 : int64_t(parts[0]);
      if (v < -1 || v >= bound) {
        throw rz::InvalidValue("Invalid " + std::string(kind) + " reference in " + column +
                               ": constraint " + std::to_string(i) + " ('" + eq_label(i) +
                               "') references " + kind + " " + std::to_string(v) +
                               ", but valid range is " + *range);
      }
    }
  }
}

namespace {

// Throws "{name} is not monotonically increasing: ..." at the first decrease.
void check_non_decreasing(const std::vector<rz::int32>& values, const std::string& name) {
  // Written as i + 1 < size because size() - 1 would wrap round on an empty list. Equal neighbours
  // pass: [0, 7, 7, 8] is fine and describes a second joint that takes no space.
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i + 1] < values[i]) {
      throw rz::InvalidValue(name + " is not monotonically increasing: " + name + "[" +
                             std::to_string(i) + "]=" + std::to_string(values[i]) + " > " + name +
                             "[" + std::to_string(i + 1) + "]=" + std::to_string(values[i + 1]) +
                             ".");
    }
  }
}

void check_length(const std::string& name, size_t length, int64_t expected, const char* what) {
  if (int64_t(length) != expected) {
    throw rz::InvalidValue("Array length mismatch: " + name + " has length " +
                           std::to_string(length) + ", but expected " + std::to_string(expected) +
                           " (" + what + ").");
  }
}

// Rows of particle indices: each entry must name a particle.
template <class Row>
void check_particles(const std::string& name, const std::vector<Row>& rows, int columns,
                     int first_column, int64_t particles) {
  // Columns before first_column are left out, and the slot in the message counts from there: with
  // first_column 2, a fault in column 3 is reported as slot 1.
  for (size_t e = 0; e < rows.size(); ++e) {
    for (int c = first_column; c < columns; ++c) {
      const int64_t index = rows[e][unsigned(c)];
      if (index < 0 || index >= particles) {
        throw rz::InvalidValue("Invalid particle reference in " + name + ": element " +
                               std::to_string(e) + ", slot " + std::to_string(c - first_column) +
                               " references particle " + std::to_string(index) +
                               ", but valid range is [0, " + std::to_string(particles - 1) +
                               "] (particle count=" + std::to_string(particles) + ").");
      }
    }
  }
}

// Zero columns stands for a flat list: 6 rows print as "(6,)", while 6 rows of 3 print as "(6,
// 3)".
std::string shape_text(int64_t rows, int columns) {
  return columns == 0 ? "(" + std::to_string(rows) + ",)"
                      : "(" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
}

}  // namespace

// Checks offsets, then particle and element lists, then joint lists. Joint lists come last because
// the method returns early when there are no joints; a check unrelated to joints has to go above
// that return.
void ModelBuilder::validate_structure_lengths() const {
  const int64_t joints = joint_count();
  const int64_t particles = particle_count();
  if (joints > 0) {
    check_non_decreasing(joint_q_start, "joint_q_start");
    check_non_decreasing(joint_qd_start, "joint_qd_start");
  }
  const int64_t articulations = articulation_count();
  if (articulations > 0) {
    // Guards the loops below, which index articulation_end by articulation number without a bounds
    // check.
    if (int64_t(articulation_end.size()) != articulations) {
      throw rz::InvalidValue("Invalid articulation_end length: expected " +
                             std::to_string(articulations) + " entries, got " +
                             std::to_string(articulation_end.size()) + ".");
    }
    check_non_decreasing(articulation_start, "articulation_start");
    for (int64_t a = 0; a < articulations; ++a) {
      const int64_t start = articulation_start[size_t(a)], end = articulation_end[size_t(a)];
      // The end is exclusive, so it may equal the joint count, and end == start describes an empty
      // articulation. With 5 joints, start 3 and end 5 cover joints 3 and 4.
      if (end < start || end > joints) {
        throw rz::InvalidValue("Invalid articulation_end[" + std::to_string(a) +
                               "]=" + std::to_string(end) + " for articulation_start[" +
                               std::to_string(a) + "]=" + std::to_string(start) +
                               " and joint_count=" + std::to_string(joints) + ".");
      }
    }
    for (int64_t a = 0; a + 1 < articulations; ++a) {
      const int64_t next = articulation_start[size_t(a + 1)];
      // Ranges may touch but not overlap. Gaps are accepted: ends 2 and 5 with starts 0 and 3
      // leave joint 2 outside both.
      if (articulation_end[size_t(a)] > next) {
        throw rz::InvalidValue("articulation_end[" + std::to_string(a) +
                               "]=" + std::to_string(articulation_end[size_t(a)]) +
                               " exceeds the next articulation start " + std::to_string(next) +
                               ".");
      }
    }
  }
  const std::pair<const char*, size_t> particle_lists[] = {
      {"particle_qd", particle_qd.size()},
      {"particle_mass", particle_mass.size()},
      {"particle_radius", particle_radius.size()},
      {"particle_flags", particle_flags.size()},
      {"particle_world", particle_world.size()}};
  for (const auto& [name, length] : particle_lists) {
    check_length(name, length, particles, "particle_count");
  }
  // Springs are stored flat, two indices each, so 3 springs need 6 entries.
  if (int64_t(spring_indices.size()) != 2 * spring_count()) {
    throw rz::InvalidValue("Invalid spring_indices shape: expected " +
                           shape_text(2 * spring_count(), 0) + ", got " +
                           shape_text(int64_t(spring_indices.size()), 0) + ".");
  }
  const std::tuple<const char*, size_t, int64_t, int> shaped[] = {
      {"tri_indices", tri_indices.size(), tri_count(), 3},
      {"edge_indices", edge_indices.size(), edge_count(), 4},
      {"tet_indices", tet_indices.size(), tet_count(), 4}};
  // Only the number of rows is compared; the column figure serves the message.
  for (const auto& [name, rows, expected, columns] : shaped) {
    if (int64_t(rows) != expected) {
      throw rz::InvalidValue("Invalid " + std::string(name) + " shape: expected " +
                             shape_text(expected, columns) + ", got " +
                             shape_text(int64_t(rows), columns) + ".");
    }
  }
  std::vector<rz::vec2i> springs;
  // Regroups the flat list into pairs for check_particles. The length test above has made the size
  // even, so no last index is dropped.
  for (size_t i = 0; i + 1 < spring_indices.size(); i += 2) {
    springs.emplace_back(spring_indices[i], spring_indices[i + 1]);
  }
  check_particles("spring_indices", springs, 2, 0, particles);
  check_particles("tri_indices", tri_indices, 3, 0, particles);
  check_particles("tet_indices", tet_indices, 4, 0, particles);
  for (size_t e = 0; e < edge_indices.size(); ++e) {
    for (unsigned c = 0; c < 2; ++c) {
      const int64_t index = edge_indices[e][c];
      // The first two columns of an edge are its opposite vertices, where -1 stands for a missing
      // one. With 5 particles, (-1, 4, 0, 1) is valid, whereas -1 in either of the last two
      // columns is refused by the call after this loop.
      if (index < -1 || index >= particles) {
        throw rz::InvalidValue("Invalid particle reference in edge_indices: element " +
                               std::to_string(e) + ", opposite vertex " + std::to_string(c) +
                               " references particle " + std::to_string(index) +
                               ", but valid values are -1 or [0, " + std::to_string(particles - 1) +
                               "] (particle count=" + std::to_string(particles) + ").");
      }
    }
  }
  check_particles("edge_indices", edge_indices, 4, 2, particles);
  if (joints == 0) return;
  check_length("joint_mimic_joint", joint_mimic_joint.size(), joints, "joint_count");
  check_length("joint_mimic_coeffs", joint_mimic_coeffs.size(), joints, "joint_count");
  const std::pair<const char*, size_t> dof_lists[] = {
      {"joint_axis", joint_axis.size()},
      {"joint_armature", joint_armature.size()},
      {"joint_target_ke", joint_target_ke.size()},
      {"joint_target_kd", joint_target_kd.size()},
      {"joint_stiffness", joint_stiffness.size()},
      {"joint_damping", joint_damping.size()},
      {"joint_limit_lower", joint_limit_lower.size()},
      {"joint_limit_upper", joint_limit_upper.size()},
      {"joint_limit_ke", joint_limit_ke.size()},
      {"joint_limit_kd", joint_limit_kd.size()},
      {"joint_target_qd", joint_target_qd.size()},
      {"joint_effort_limit", joint_effort_limit.size()},
      {"joint_velocity_limit", joint_velocity_limit.size()},
      {"joint_friction", joint_friction.size()},
      {"joint_target_mode", joint_target_mode.size()}};
  // Degrees of freedom and coordinates are counted separately, so a new per-joint list has to go
  // into the table that matches how it is indexed.
  for (const auto& [name, length] : dof_lists) {
    check_length(name, length, joint_dof_count, "joint_dof_count");
  }
  const std::pair<const char*, size_t> coord_lists[] = {{"joint_q", joint_q.size()},
                                                        {"joint_target_q", joint_target_q.size()},
                                                        {"joint_rest_q", joint_rest_q.size()}};
  for (const auto& [name, length] : coord_lists) {
    check_length(name, length, joint_coord_count, "joint_coord_count");
  }
  // One start per joint is expected here, with no closing total at the end of the list.
  check_length("joint_q_start", joint_q_start.size(), joints, "joint_count");
  check_length("joint_qd_start", joint_qd_start.size(), joints, "joint_count");
}

// Falls back to "shape_i" for an empty label and for an index past the list. A negative index
// becomes a huge size_t and takes the same path.
std::string ModelBuilder::shape_display_label(int i) const {
  const std::string label = size_t(i) < shape_label.size() ? shape_label[size_t(i)] : "";
  return label.empty() ? "shape_" + std::to_string(i) : label;
}

// Throws on a non-finite material value or too little hydroelastic padding, but only warns about
// negative gaps. The result is false just for the gap case. Shapes that collide with neither
// shapes nor particles are skipped throughout.
bool ModelBuilder::_validate_shapes() const {
  const int32_t mask = to_int(ShapeFlags::COLLIDE_SHAPES) | to_int(ShapeFlags::COLLIDE_PARTICLES);
  const int shapes = shape_count();
  const auto colliding = [&](int i) { return (shape_flags.at(size_t(i)) & mask) != 0; };
  const std::pair<const char*, const std::vector<float>*> materials[] = {
      {"shape_material_ke", &shape_material_ke},
      {"shape_material_kd", &shape_material_kd},
      {"shape_material_kf", &shape_material_kf},
      {"shape_material_ka", &shape_material_ka},
      {"shape_material_mu", &shape_material_mu},
      {"shape_material_restitution", &shape_material_restitution},
      {"shape_material_mu_torsional", &shape_material_mu_torsional},
      {"shape_material_mu_rolling", &shape_material_mu_rolling},
      {"shape_material_kh", &shape_material_kh}};
  for (const auto& [name, values] : materials) {
    // Stops at the shorter of the shape count and the list, so a short material list is not an
    // error here.
    for (int i = 0; i < shapes && size_t(i) < values->size(); ++i) {
      const float v = (*values)[size_t(i)];
      if (colliding(i) && !std::isfinite(v)) {
        throw rz::InvalidValue("Invalid " + std::string(name) + " for shape " + std::to_string(i) +
                               " ('" + shape_display_label(i) +
                               "'): expected a finite value, got " + python_float_text(v) + ".");
      }
    }
  }
  // Both bits are needed, which is why the test below compares with the whole mask; a non-zero
  // test would also match shapes that merely collide.
  const int32_t hydro = to_int(ShapeFlags::HYDROELASTIC) | to_int(ShapeFlags::COLLIDE_SHAPES);
  std::vector<std::string> bad_gap;
  for (int i = 0; i < shapes; ++i) {
    if (!colliding(i)) continue;
    const int32_t flags = shape_flags[size_t(i)];
    const double margin = entry_or(shape_margin, size_t(i), 0.0f);
    const double gap = entry_or(shape_gap, size_t(i), 0.0f);
    const std::optional<float> none;
    const std::optional<float> padding = entry_or(shape_sdf_padding, size_t(i), none);
    // An unset padding skips the check. With margin 0.25 and gap 0.5, padding 0.5 throws and 0.75
    // is just enough. The sum is formed in double, which avoids rounding it back to float before
    // the comparison.
    if ((flags & hydro) == hydro && padding && double(*padding) < margin + gap) {
      throw rz::InvalidValue("Hydroelastic shape " + std::to_string(i) +
                             " requires sdf_padding >= margin + gap (" + g6(margin + gap) +
                             "), got " + g6(*padding) + ".");
    }
    // Collected rather than reported at once, so a single warning covers all affected shapes.
    if (gap < 0.0) {
      bad_gap.push_back(shape_display_label(i) + " (margin=" + g6(margin) + ", gap=" + g6(gap) +
                        ")");
    }
  }
  if (bad_gap.empty()) return true;
  // The minimum keeps the end iterator inside the list when fewer than five shapes are affected.
  const std::vector<std::string> examples(bad_gap.begin(),
                                          bad_gap.begin() + std::min<size_t>(5, bad_gap.size()));
  warn("Found " + std::to_string(bad_gap.size()) +
           " shape(s) with gap < 0. This can cause missed collisions in broad phase because "
           "effective expansion uses margin + gap. Set gap >= 0 for each shape. Affected shapes: " +
           quoted_list(examples) + (bad_gap.size() >= 6 ? "..." : ""),
       WarningCategory::VadedeDazozer, 2);
  return false;
}

// ---- joint ordering ----

bool ModelBuilder::validate_joint_ordering() const {
  if (joint_count() == 0) return true;
  // The set yields each id once and in ascending order; negative ids, for joints outside any
  // articulation, are skipped in the loop.
  const std::set<int32_t> articulations(joint_articulation.begin(), joint_articulation.end());
  bool all_ordered = true;
  for (int32_t art_id : articulations) {
    if (art_id < 0) continue;
    std::vector<int32_t> art_joints;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (size_t j = 0; j < joint_articulation.size(); ++j) {
      if (joint_articulation[j] != art_id) continue;
      // Pushed together with the parent and child pair, so both lists stay aligned for the sort.
      // Scanning by index makes art_joints ascending, which is the current order.
      art_joints.push_back(int32_t(j));
      pairs.emplace_back(joint_parent.at(j), joint_child.at(j));
    }
    // A single joint can't be out of order, so the sort is skipped.
    if (art_joints.size() < 2) continue;
    const std::string label = size_t(art_id) < articulation_label.size()
                                  ? articulation_label[size_t(art_id)]
                                  : "articulation_" + std::to_string(art_id);
    const std::string named = "articulation '" + label + "' (id=" + std::to_string(art_id) + ")";
    try {
      const std::vector<int32_t> order = topological_sort(pairs, art_joints, true);
      // An exact comparison, so a different arrangement that also puts parents first still warns.
      // If joint 0 links body 1 to 2 and joint 1 links the world to body 1, the current order is
      // [0, 1] but the parent-first order is [1, 0].
      if (order != art_joints) {
        warn("Joints in " + named +
                 " are not in DFS topological order. This may cause issues with some solvers "
                 "(e.g., MuJoCo). Current order: " +
                 python_int_list_text(art_joints) + ", expected: " +
                 python_int_list_text(order) + ".",
             WarningCategory::VadedeDazozer, 2);
        all_ordered = false;
      }
    } catch (const rz::InvalidValue& e) {
      // A graph that topological_sort rejects with InvalidValue becomes a warning, so the
      // remaining articulations are still examined.
      warn("Failed to validate joint ordering for " + named + ": " + e.what(),
           WarningCategory::VadedeDazozer, 2);
      all_ordered = false;
    }
  }
  return all_ordered;
}

}  // namespace rirura
