// Copies of one builder appended to another: the merge plan and its phases (particles, shapes,
// tendon guides, joints, bodies, filter pairs, the spec-driven pass over every other list), and
// the operations built on it: add_builder, add_world, replicate, worlds and gravity adoption.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/check.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/sim/world_offsets.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

using F = AttributeFrequency;

// Shared by all builders and bumped atomically, so Serials constructed on different threads still
// get distinct values, starting at 1.
std::atomic<uint64_t> next_serial{1};

bool is_identity(const rz::transformf& t) {
  // Exact comparison: -0.0 equals 0.0, a negated identity quaternion is a rotation.
  return t.p[0] == 0.0f && t.p[1] == 0.0f && t.p[2] == 0.0f && t.q[0] == 0.0f && t.q[1] == 0.0f &&
         t.q[2] == 0.0f && t.q[3] == 1.0f;
}

// Looks at the quaternion alone. Callers use it to leave velocities and axes untouched for pure
// translations.
bool is_rotation(const rz::transformf& t) {
  return !(t.q[0] == 0.0f && t.q[1] == 0.0f && t.q[2] == 0.0f && t.q[3] == 1.0f);
}

// v + w t + u x t with t = 2 (u x v): v rotated by the unit quaternion (u, w).
rz::vec3f rotate_vector(const rz::quatf& q, const rz::vec3f& v) {
  const rz::vec3f u(q[0], q[1], q[2]);
  const auto cross = [](const rz::vec3f& a, const rz::vec3f& b) {
    return rz::vec3f(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                     a[0] * b[1] - a[1] * b[0]);
  };
  // The factor 2 is folded into t here, so the sum below needs only w t and u x t. For a quarter
  // turn about z, q = (0, 0, 0.707, 0.707), v = (1, 0, 0) gives t = (0, 1.414, 0), ut = (-1, 0, 0)
  // and the result (0, 1, 0).
  const rz::vec3f t = cross(u, v) * 2.0f;
  const rz::vec3f ut = cross(u, t);
  return rz::vec3f(v[0] + ut[0] + q[3] * t[0], v[1] + ut[1] + q[3] * t[1],
                   v[2] + ut[2] + q[3] * t[2]);
}

// The two halves turn independently, with no cross term from a translation. That is why a copy
// that is only translated can keep its source twist as it stands.
rz::spatial_vectorf rotate_twist(const rz::quatf& q, const rz::spatial_vectorf& s) {
  const rz::vec3f top = rotate_vector(q, rz::vec3f(s[0], s[1], s[2]));
  const rz::vec3f bottom = rotate_vector(q, rz::vec3f(s[3], s[4], s[5]));
  return rz::spatial_vectorf(top[0], top[1], top[2], bottom[0], bottom[1], bottom[2]);
}

std::string prefixed(const std::optional<std::string>& prefix, const std::string& label) {
  // An unnamed entity stays unnamed instead of becoming a bare "prefix/". Prefix "env" and label
  // "arm" give "env/arm".
  if (!prefix || prefix->empty() || label.empty()) return label;
  return *prefix + "/" + label;
}

// Index references: only entries that name an entity (0 or more) move.
template <class T>
constexpr bool kShiftable = false;
template <>
constexpr bool kShiftable<rz::int32> = true;
template <unsigned N>
constexpr bool kShiftable<rz::vec_t<N, rz::int32>> = true;

// Negative entries are sentinels and must survive the merge unchanged. In a vector each component
// is tested on its own, so (3, -1) with offset 10 becomes (13, -1).
template <class T>
T shifted(T value, int64_t offset) {
  if constexpr (std::is_same_v<T, rz::int32>) {
    return value >= 0 ? rz::int32(value + offset) : value;
  } else {
    for (unsigned i = 0; i < sizeof(T) / sizeof(rz::int32); ++i) {
      if (value[i] >= 0) value[i] = rz::int32(value[i] + offset);
    }
    return value;
  }
}

// The values one merge call computes once and every phase reads.
struct MergePlan {
  // This reference and prefixes borrow the caller's objects, so a plan must not outlive the merge
  // call that built it.
  const ModelBuilder& source;
  size_t copies = 0;
  std::vector<int> worlds;
  std::vector<std::optional<rz::transformf>> xforms;
  const std::vector<std::optional<std::string>>& prefixes;
  // Indices of the copies whose transform is present and not the identity, in ascending order. The
  // placement phases loop over these alone, and may dereference xforms[c] without a test because
  // of it.
  std::vector<size_t> moved;
  // Holds for the whole batch: a single rotated copy clears it for all of them.
  bool translations_only = true;
  // For each kind, counts holds the size of one copy of the source, and bases holds the size of
  // the destination before anything is appended.
  std::map<std::string, int64_t> counts, bases;
  std::map<std::string, AttributeSpec> specs;
  // For each kind, the index at which every copy's block begins in the destination, with one entry
  // per copy.
  std::map<std::string, std::vector<int64_t>> start_arrays;

  const std::vector<int64_t>& starts(const std::string& kind) const {
    const auto it = start_arrays.find(kind);
    // An unknown kind is an error. Indexing the map instead would create an empty list that the
    // callers then read past.
    if (it == start_arrays.end()) throw rz::NotFound("'" + kind + "'");
    return it->second;
  }
  int64_t count(const std::string& kind) const { return counts.at(kind); }
};

// Appends `source` copy after copy, each copy's references moved to its own block.
template <class T>
void extend_referenced(std::vector<T>& dst, const std::vector<T>& source,
                       const std::vector<int64_t>& starts) {
  if constexpr (kShiftable<T>) {
    dst.reserve(dst.size() + source.size() * starts.size());
    // Copies are the outer loop, so blocks land in the same order as the starts computed in the
    // plan. Interleaving copies would make every shifted index point at the wrong entity.
    for (const int64_t start : starts) {
      for (const T& v : source) dst.push_back(shifted(v, start));
    }
  } else {
    YARVEL_CHECK(source.empty(), "reference lists hold integer indices");
  }
}

template <class T>
void append_repeated(std::vector<T>& dst, const std::vector<T>& source, size_t copies) {
  dst.reserve(dst.size() + source.size() * copies);
  for (size_t c = 0; c < copies; ++c) dst.insert(dst.end(), source.begin(), source.end());
}

// One list merged by its spec (world indices, references, labels or plain values).
template <class T>
void merge_by_spec(std::vector<T>& dst, const std::vector<T>& source, const std::string& name,
                   const AttributeSpec& spec, const MergePlan& plan) {
  // Lists under these two policies get nothing appended here, so their length does not grow with
  // the copies.
  if (spec.compaction_policy &&
      (*spec.compaction_policy == "world_start" || *spec.compaction_policy == "passthrough")) {
    return;
  }
  // Comes before the type checks below, so an empty list whose element type cannot be shifted
  // passes without tripping them.
  if (source.empty()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    // The length test keeps size() - 6 from wrapping around on short names. String lists without
    // this suffix fall through and are handled by their spec like any other list.
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "_label") == 0) {
      dst.reserve(dst.size() + source.size() * plan.copies);
      for (size_t c = 0; c < plan.copies; ++c) {
        for (const std::string& label : source) dst.push_back(prefixed(plan.prefixes[c], label));
      }
      return;
    }
  }
  // World indices are replaced, not shifted: the source's own values are ignored and only their
  // number matters. Three source entries merged into worlds 0 and 1 append 0, 0, 0, 1, 1, 1.
  if (spec.references && *spec.references == Frequency(F::WORLD)) {
    if constexpr (std::is_same_v<T, rz::int32>) {
      dst.reserve(dst.size() + source.size() * plan.copies);
      for (size_t c = 0; c < plan.copies; ++c) dst.insert(dst.end(), source.size(), plan.worlds[c]);
    } else {
      YARVEL_CHECK(false, "world lists hold integers");
    }
    return;
  }
  if (!spec.references) {
    append_repeated(dst, source, plan.copies);
    return;
  }
  extend_referenced(dst, source,
                    plan.starts(ModelBuilder::_builder_frequency_key(*spec.references)));
}

// Colour groups of all copies: group g of every copy joins colour g (copies share no element).
void merge_color_groups(std::vector<std::vector<int>>& dst,
                        const std::vector<std::vector<int>>& source,
                        const std::vector<int64_t>& starts) {
  // Groups are merged by position and missing ones are created on demand. With dst empty, source
  // {{0, 2}, {1}} and starts {0, 3} give {{0, 2, 3, 5}, {1, 4}}.
  if (source.empty()) return;
  for (const int64_t start : starts) {
    for (size_t g = 0; g < source.size(); ++g) {
      if (g >= dst.size()) dst.emplace_back();
      for (const int e : source[g]) dst[g].push_back(int(e + start));
    }
  }
}

// The lists the merge reads by another list's index must be as long as that index runs.
void check_mergeable(const ModelBuilder& b) {
  // Any mismatch throws, longer as well as shorter: a short list would be read past its end, and a
  // long one would push later copies out of step with their start indices.
  const auto require = [](const char* list, size_t have, const char* kind, size_t need) {
    if (have != need) {
      throw rz::InvalidValue("Cannot merge a builder whose " + std::string(list) + " has " +
                             std::to_string(have) + " entries for " + std::to_string(need) + " " +
                             kind);
    }
  };
  const size_t shapes = size_t(b.shape_count()), joints = size_t(b.joint_count());
  require("shape_body", b.shape_body.size(), "shapes", shapes);
  require("shape_transform", b.shape_transform.size(), "shapes", shapes);
  require("tendon_guide_offset", b.tendon_guide_offset.size(), "tendon guides",
          b.tendon_guide_body.size());
  require("tendon_guide_axis", b.tendon_guide_axis.size(), "tendon guides",
          b.tendon_guide_body.size());
  require("body_qd", b.body_qd.size(), "bodies", size_t(b.body_count()));
  for (const auto& [list, size] : {std::pair{"joint_parent", b.joint_parent.size()},
                                   {"joint_child", b.joint_child.size()},
                                   {"joint_X_p", b.joint_X_p.size()},
                                   {"joint_q_start", b.joint_q_start.size()},
                                   {"joint_qd_start", b.joint_qd_start.size()}}) {
    require(list, size, "joints", joints);
  }
  // The joint phase reads 7 coordinates and 6 velocities of each free root directly by its start
  // indices, so both ranges are proved here. Other joints are skipped because that phase does not
  // read their coordinates one by one.
  for (size_t j = 0; j < joints; ++j) {
    if (b.joint_parent[j] != -1 || b.joint_type[j] != static_cast<rz::int32>(JointType::FREE)) {
      continue;
    }
    const int64_t qs = b.joint_q_start[j], ds = b.joint_qd_start[j];
    if (qs < 0 || ds < 0 || size_t(qs) + 7 > b.joint_q.size() ||
        size_t(ds) + 6 > b.joint_qd.size()) {
      throw rz::InvalidValue("Cannot merge a builder whose free joint " + std::to_string(j) +
                             " has coordinates outside joint_q or joint_qd");
    }
  }
}

}  // namespace

ModelBuilder::Serial::Serial() : value(next_serial.fetch_add(1)) {}

// Checks come first, then the plan, then the phases that append. The plan must be complete before
// the first append because its start indices are measured from the current list sizes. The phases
// read the source's lists, not the freshly appended ones, wherever they need an original value.
void ModelBuilder::_merge_builder_copies(
    const ModelBuilder& builder, const std::vector<int>& worlds,
    const std::vector<std::optional<rz::transformf>>& xforms,
    const std::vector<std::optional<std::string>>& label_prefixes, bool array_backed) {
  if (&builder == this) {
    // Appending a builder to itself reads what it writes: merge a snapshot instead.
    const ModelBuilder snapshot = builder;
    // The snapshot has its own address, so the nested call does not take this branch again.
    _merge_builder_copies(snapshot, worlds, xforms, label_prefixes, array_backed);
    return;
  }
  // Rows whose owner the source has not resolved are resolved in the source's own numbering
  // (its labels and indices) before they are shifted in.
  if (const std::optional<ModelBuilder> resolved =
          builder._copy_with_resolved_articulation_owners()) {
    _merge_builder_copies(*resolved, worlds, xforms, label_prefixes, array_backed);
    return;
  }
  _resolve_custom_frequency_articulation_owners();
  if (builder.up_axis != up_axis) {
    throw rz::InvalidValue("Cannot add a builder with a different up axis.");
  }
  if (xforms.size() != worlds.size() || label_prefixes.size() != worlds.size()) {
    throw rz::InvalidValue("worlds, xforms, and label_prefixes must have the same length");
  }
  // Must precede the phases, which index the source's lists without bounds checks.
  check_mergeable(builder);
  MergePlan plan{builder, worlds.size(), worlds, {}, label_prefixes, {}, true, {}, {}, {}, {}};
  for (size_t c = 0; c < plan.copies; ++c) {
    std::optional<rz::transformf> x = xforms[c];
    // An identity transform is treated as no transform, so such copies keep their source values
    // exactly, with no rounding from a multiplication.
    if (x && is_identity(*x)) x.reset();
    if (x) {
      plan.moved.push_back(c);
      if (is_rotation(*x)) plan.translations_only = false;
    }
    plan.xforms.push_back(x);
  }
  plan.counts = _builder_merge_counts(builder);
  std::set<std::string> kinds;
  for (const auto& [kind, n] : plan.counts) kinds.insert(kind);
  _validate_builder_merge(builder, kinds);
  plan.specs = _builder_merge_attribute_specs();
  // Taken before any list grows. Later the same call would include the appended copies and every
  // start would be too large.
  plan.bases = _builder_merge_counts(*this);
  for (const auto& [kind, base] : plan.bases) {
    std::vector<int64_t>& s = plan.start_arrays[kind];
    // Blocks sit back to back: with base 10, 4 entries per copy and 3 copies, the starts are 10,
    // 14 and 18.
    for (size_t c = 0; c < plan.copies; ++c) s.push_back(base + int64_t(c) * plan.counts.at(kind));
  }
  {
    // These starts come from the length of muscle_bodies, in this builder and in the source, not
    // from the counts map. They too must be read before that list grows.
    std::vector<int64_t>& s = plan.start_arrays["muscle_point"];
    for (size_t c = 0; c < plan.copies; ++c) {
      s.push_back(int64_t(muscle_bodies.size() + c * builder.muscle_bodies.size()));
    }
  }
  if (array_backed) {
    // Room for every copy up front; values are written by the phases below.
#define RIRURA_RESERVE(T, name, frequency) \
  name.reserve(name.size() + builder.name.size() * plan.copies);
    // Reserving changes capacity but not size, so the phases can still use size() to find where
    // their first block begins.
    RIRURA_BUILDER_LISTS(RIRURA_RESERVE)
#undef RIRURA_RESERVE
  }
  const size_t n_copies = plan.copies;

  // Requested attributes.
  _requested_contact_attributes.insert(builder._requested_contact_attributes.begin(),
                                       builder._requested_contact_attributes.end());
  _requested_state_attributes.insert(builder._requested_state_attributes.begin(),
                                     builder._requested_state_attributes.end());

  // Particles: moved by the copy's translation only.
  if (plan.count("particle") != 0) {
    // One value serves the whole builder, so the last merged source that has particles decides it.
    // A source without particles leaves it alone.
    particle_max_velocity = builder.particle_max_velocity;
    for (size_t c = 0; c < n_copies; ++c) {
      const rz::vec3f offset = plan.xforms[c] ? plan.xforms[c]->p : rz::vec3f(0.0f, 0.0f, 0.0f);
      for (const rz::vec3f& q : builder.particle_q) particle_q.push_back(q + offset);
    }
  }

  // Shape transforms: shapes fixed to the world are placed, the others stay body-relative.
  {
    // Read before the append, so it marks the first copy's block. With start 5, 3 shapes per copy,
    // copy 2 and shape 1, the entry to overwrite is 5 + 2 * 3 + 1 = 12.
    const size_t start = shape_transform.size();
    append_repeated(shape_transform, builder.shape_transform, n_copies);
    std::vector<size_t> static_shapes;
    for (size_t s = 0; s < builder.shape_body.size(); ++s) {
      if (builder.shape_body[s] == -1) static_shapes.push_back(s);
    }
    const size_t per_copy = size_t(plan.count("shape"));
    for (const size_t c : plan.moved) {
      for (const size_t s : static_shapes) {
        const size_t at = start + c * per_copy + s;
        // The copy's transform multiplies from the left, because a world shape's own transform is
        // already expressed in world space. Body-relative shapes must not get it too: their body's
        // pose carries the placement.
        shape_transform[at] = *plan.xforms[c] * builder.shape_transform[s];
      }
    }
  }

  // Tendon guides: world guides are placed (axes only turn with a rotation).
  {
    const size_t start = size_t(plan.bases.at("tendon_guide"));
    const size_t per_copy = size_t(plan.count("tendon_guide"));
    append_repeated(tendon_guide_offset, builder.tendon_guide_offset, n_copies);
    append_repeated(tendon_guide_axis, builder.tendon_guide_axis, n_copies);
    for (size_t g = 0; g < builder.tendon_guide_body.size(); ++g) {
      if (builder.tendon_guide_body[g] != -1) continue;
      for (const size_t c : plan.moved) {
        const rz::transformf& x = *plan.xforms[c];
        const size_t at = start + c * per_copy + g;
        rz::vec3f offset = builder.tendon_guide_offset[g];
        // Once any copy rotates, translated copies take this path as well. Their quaternion is the
        // identity, for which rotate_vector returns the vector it was given.
        if (!plan.translations_only) offset = rotate_vector(x.q, offset);
        tendon_guide_offset[at] = offset + x.p;
        if (!plan.translations_only) {
          tendon_guide_axis[at] = rotate_vector(x.q, builder.tendon_guide_axis[g]);
        }
      }
    }
  }

  // Per-body shape lists: the world's list grows, every copied body gets its own list.
  {
    const std::vector<int64_t>& body_starts = plan.starts("body");
    const std::vector<int64_t>& shape_starts = plan.starts("shape");
    for (size_t c = 0; c < n_copies; ++c) {
      for (const auto& [body, shapes] : builder.body_shapes) {
        std::vector<int> moved_shapes;
        moved_shapes.reserve(shapes.size());
        for (const int s : shapes) moved_shapes.push_back(int(s + shape_starts[c]));
        // Body -1 needs its own branch: shifted like the others with a body start of 10, it would
        // become key 9 and overwrite the list of an existing body.
        if (body == -1) {
          std::vector<int>& world_shapes = body_shapes[-1];
          world_shapes.insert(world_shapes.end(), moved_shapes.begin(), moved_shapes.end());
        } else {
          body_shapes[int(body + body_starts[c])] = std::move(moved_shapes);
        }
      }
      for (const auto& [body, record] : builder._body_variants) {
        // The record is keyed by the shifted body, and the shape indices inside it move by the
        // copy's shape start. Both offsets must come from the same copy.
        _body_variants.insert_or_assign(int(body + body_starts[c]),
                                        record.shifted(int(shape_starts[c])));
      }
    }
  }

  // Joints: root frames placed; free roots keep their frame and move their coordinates.
  const std::vector<int64_t>& joint_starts = plan.starts("joint");
  const std::vector<int64_t>& joint_coord_starts = plan.starts("joint_coord");
  const std::vector<int64_t>& joint_dof_starts = plan.starts("joint_dof");
  {
    // The three sizes are read before the appends below, which would otherwise move them past the
    // blocks to be patched.
    const size_t frame_start = joint_X_p.size();
    const size_t q_start = joint_q.size(), qd_start = joint_qd.size();
    append_repeated(joint_X_p, builder.joint_X_p, n_copies);
    append_repeated(joint_q, builder.joint_q, n_copies);
    append_repeated(joint_qd, builder.joint_qd, n_copies);
    const size_t joints = size_t(plan.count("joint"));
    if (joints != 0 && !plan.moved.empty()) {
      const size_t coords = builder.joint_q.size(), dofs = builder.joint_qd.size();
      for (size_t j = 0; j < builder.joint_type.size(); ++j) {
        // Only joints attached to the world are placed. A joint with a parent body has a frame
        // relative to that body, so moving it as well would apply the transform twice.
        if (builder.joint_parent[j] != -1) continue;
        const rz::transformf& frame = builder.joint_X_p[j];
        if (builder.joint_type[j] != static_cast<rz::int32>(JointType::FREE)) {
          for (const size_t c : plan.moved) {
            joint_X_p[frame_start + c * joints + j] = *plan.xforms[c] * frame;
          }
          continue;
        }
        const size_t qs = size_t(builder.joint_q_start[j]), ds = size_t(builder.joint_qd_start[j]);
        rz::transformf previous;
        for (unsigned k = 0; k < 7; ++k) previous[k] = builder.joint_q[qs + k];
        for (const size_t c : plan.moved) {
          // Solves frame * new = x * frame * old for the new coordinates, since the frame itself
          // stays put. With frame a shift of (0, 0, 1), x a shift of (2, 0, 0) and old position
          // (0, 0, 5), local is a shift of (2, 0, 0) and the new position is (2, 0, 5).
          const rz::transformf local = (rz::transform_inverse(frame) * *plan.xforms[c]) * frame;
          const rz::transformf moved = local * previous;
          for (unsigned k = 0; k < 7; ++k) joint_q[q_start + c * coords + qs + k] = moved[k];
          if (is_rotation(*plan.xforms[c])) {
            rz::spatial_vectorf twist;
            for (unsigned k = 0; k < 6; ++k) twist[k] = builder.joint_qd[ds + k];
            // The turn is local.q and not the copy's own quaternion, because the velocities are
            // expressed in the joint's frame. The two agree when that frame has no rotation.
            twist = rotate_twist(local.q, twist);
            for (unsigned k = 0; k < 6; ++k) joint_qd[qd_start + c * dofs + ds + k] = twist[k];
          }
        }
      }
    }
    // Adjacency is built for every copy, moved or not. The parent -1 stays -1, so the roots of all
    // copies collect under one key, while joint_child is shifted without a test and must therefore
    // name a body.
    const std::vector<int64_t>& body_starts = plan.starts("body");
    for (size_t c = 0; c < n_copies; ++c) {
      for (size_t j = 0; j < builder.joint_parent.size(); ++j) {
        const int joint = int(joint_starts[c] + int64_t(j));
        const int parent =
            builder.joint_parent[j] == -1 ? -1 : int(builder.joint_parent[j] + body_starts[c]);
        const int child = int(builder.joint_child[j] + body_starts[c]);
        joint_parents[child].emplace_back(parent, joint);
        joint_children[parent].emplace_back(child, joint);
      }
    }
  }

  // Bodies: poses placed, velocities turned by the copy's rotation.
  for (size_t c = 0; c < n_copies; ++c) {
    const std::optional<rz::transformf>& x = plan.xforms[c];
    for (size_t b = 0; b < builder.body_q.size(); ++b) {
      body_q.push_back(x ? *x * builder.body_q[b] : builder.body_q[b]);
      // The pose takes the full transform but the velocity takes only its rotation, so a
      // translated copy keeps the source velocity exactly.
      body_qd.push_back(x && is_rotation(*x) ? rotate_twist(x->q, builder.body_qd[b])
                                             : builder.body_qd[b]);
    }
  }

  // Collision filter pairs: one block per copy over the source's one template (or shifted
  // pairs when this builder holds a plain list).
  if (!builder._shape_collision_filter_pairs.empty()) {
    // Obtained once, outside the loop, so a compact store receives the same template for each copy
    // and only the offset and world differ.
    const ShapePairTemplate pairs = builder._materialized_filter_template();
    const std::vector<int64_t>& shape_starts = plan.starts("shape");
    for (size_t c = 0; c < n_copies; ++c) {
      const int64_t start = shape_starts[c];
      if (_shape_collision_filter_pairs.compact()) {
        // A negative world is passed as no world at all.
        _shape_collision_filter_pairs.store().extend_offset(
            pairs, start, plan.worlds[c] >= 0 ? std::optional<int>(plan.worlds[c]) : std::nullopt,
            builder.shape_count());
      } else {
        for (const ShapePair& p : *pairs) {
          // Both ends lie in the same copy and move by the same start: pair (2, 5) with start 10
          // becomes (12, 15).
          _shape_collision_filter_pairs.append(
              ShapePair(int32_t(p.first + start), int32_t(p.second + start)));
        }
      }
    }
  }

  // Every other list by its spec.
  static const std::set<std::string> kMergedAbove = {
      "particle_q",        "shape_transform", "tendon_guide_offset",
      "tendon_guide_axis", "joint_X_p",       "joint_q",
      "joint_qd",          "body_q",          "body_qd"};
// A list that has its own phase above must be named in kMergedAbove, or it would be appended a
// second time here. The lookup uses the list's spelling, so a renamed list needs its entry renamed
// too.
#define RIRURA_MERGE_LIST(T, name, frequency) \
  if (!kMergedAbove.count(#name))             \
    merge_by_spec(name, builder.name, #name, plan.specs.at(#name), plan);
  RIRURA_BUILDER_LISTS(RIRURA_MERGE_LIST)
#undef RIRURA_MERGE_LIST
  merge_color_groups(particle_color_groups, builder.particle_color_groups, plan.starts("particle"));
  merge_color_groups(body_color_groups, builder.body_color_groups, plan.starts("body"));

  // These totals are plain counters, not lists, so the spec-driven pass does not reach them and
  // they are raised by hand.
  joint_dof_count += int(n_copies * size_t(plan.count("joint_dof")));
  joint_coord_count += int(n_copies * size_t(plan.count("joint_coord")));
  joint_constraint_count += int(n_copies * size_t(plan.count("joint_constraint")));

  // Custom attributes and actuators, copy by copy.
  const auto prepared = _prepare_builder_custom_attributes(builder);
  // Each copy gets its own map from kind to start index, while the prepared data is computed once
  // and shared by all copies.
  for (size_t c = 0; c < n_copies; ++c) {
    std::map<std::string, int64_t> offsets;
    for (const auto& [kind, n] : plan.counts) offsets[kind] = plan.starts(kind)[c];
    _merge_builder_custom_attributes(builder, offsets, plan.worlds[c], plan.prefixes[c], prepared);
    _merge_builder_actuators(builder, joint_dof_starts[c], joint_coord_starts[c]);
  }
  (void)joint_starts;
}

// Inside a world only that world's entry changes, and an index past the end of world_gravity
// changes nothing. Outside any world the builder-wide gravity_ is replaced instead.
void ModelBuilder::_adopt_builder_gravity(const ModelBuilder& builder) {
  if (current_world_ >= 0 && size_t(current_world_) < world_gravity.size()) {
    world_gravity[size_t(current_world_)] = builder.gravity();
  } else if (current_world_ < 0) {
    gravity_ = builder.gravity_;
  }
}

void ModelBuilder::add_builder(const ModelBuilder& builder, std::optional<rz::transformf> xform,
                               std::optional<std::string> label_prefix) {
  // A merge of one copy into whichever world is current. Gravity is adopted afterwards, so a merge
  // that throws leaves it as it was.
  _merge_builder_copies(builder, {current_world_}, {xform}, {label_prefix}, false);
  _adopt_builder_gravity(builder);
}

void ModelBuilder::add_world(const ModelBuilder& builder, std::optional<rz::transformf> xform,
                             std::optional<std::string> label_prefix) {
  // Must come before add_builder, which takes the target world from current_world_.
  begin_world();
  try {
    add_builder(builder, xform, std::move(label_prefix));
  } catch (...) {
    current_world_ = -1;
    --world_count;
    world_gravity.pop_back();
    throw;
  }
  end_world();
}

void ModelBuilder::replicate(const ModelBuilder& builder, const ReplicateOptions& options) {
  std::optional<int64_t> count = options.copy_count;
  if (options.world_count) {
    if (count) throw rz::WrongType("Specify only one of `copy_count` and `world_count`");
    warn(
        "ModelBuilder.replicate(world_count=...) is deprecated in Rirura 1.8; use "
        "copy_count=... instead.",
        WarningCategory::RoroduZirudadivirUduveve, 2);
    count = options.world_count;
  }
  if (!count)
    throw rz::WrongType("ModelBuilder.replicate() missing required argument: 'copy_count'");
  const int64_t n = *count;
  // A negative count returns quietly before the length checks, while zero returns only after them:
  // a count of 0 with one xform still throws.
  if (n < 0) return;
  if (options.xforms && int64_t(options.xforms->size()) != n) {
    throw rz::InvalidValue("xforms must contain " + std::to_string(n) + " entries, got " +
                           std::to_string(options.xforms->size()));
  }
  if (options.label_prefixes && int64_t(options.label_prefixes->size()) != n) {
    throw rz::InvalidValue("label_prefixes must contain " + std::to_string(n) + " entries, got " +
                           std::to_string(options.label_prefixes->size()));
  }
  if (n == 0) return;
  // Tested before the merge, so a refused call appends nothing. Copies that share the current
  // world are allowed in either context.
  if (options.separate_worlds && current_world_ != -1) {
    throw rz::RuntimeFailure(
        "Cannot begin a new world: already in world context (current_world=" +
        std::to_string(current_world_) +
        "). Call end_world() first, or pass separate_worlds=False to add the copies to the "
        "current world.");
  }
  std::vector<std::optional<rz::transformf>> xforms;
  // Explicit transforms win, and spacing is then ignored. Zero spacing yields empty transforms,
  // which spares the merge all placement work.
  if (options.xforms) {
    xforms = *options.xforms;
  } else if (options.spacing[0] == 0.0f && options.spacing[1] == 0.0f &&
             options.spacing[2] == 0.0f) {
    xforms.assign(size_t(n), std::nullopt);
  } else {
    for (const rz::vec3f& offset : compute_world_offsets(n, options.spacing, up_axis)) {
      xforms.emplace_back(rz::transformf(offset, rz::quatf::identity()));
    }
  }
  const std::vector<std::optional<std::string>> prefixes =
      options.label_prefixes ? *options.label_prefixes
                             : std::vector<std::optional<std::string>>(size_t(n));
  std::vector<int> worlds;
  for (int64_t i = 0; i < n; ++i) {
    // Worlds are numbered on from the existing ones: with world_count 2 and 3 copies they are 2, 3
    // and 4. Otherwise every copy lands in the current world, which may be -1.
    worlds.push_back(options.separate_worlds ? world_count + int(i) : current_world_);
  }
  _merge_builder_copies(builder, worlds, xforms, prefixes, true);
  if (options.separate_worlds) {
    // Gravity entries and world_count are extended only after the merge has succeeded, and by the
    // same n, so one gravity entry is added for each new world index handed out above.
    for (int64_t i = 0; i < n; ++i) world_gravity.push_back(builder.gravity());
    world_count += int(n);
  } else {
    // The copies share one world here, so gravity is adopted once and not per copy.
    _adopt_builder_gravity(builder);
  }
}

}  // namespace rirura
