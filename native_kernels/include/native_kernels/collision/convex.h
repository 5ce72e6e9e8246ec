// The contact search of one convex pair: a cascade of the portal solver, the box solver for box
// pairs, bounding-box depth limits, a penetration refinement by translated closest-distance
// queries, further portal attempts, and a closest-distance search for separated shapes. Each
// stage either produces a result that passes its checks or hands over to the next. The answer
// goes out as one contact, or as the witness of a manifold of several.
//
// Spheres and capsules are searched as their cores (a point, a segment) with a tiny radius; the
// radius is carried in ContactData and restored before writing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "native_kernels/collision/contact_writer.h"
#include "native_kernels/collision/convex_solvers.h"
#include "native_kernels/collision/manifold.h"
#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

// The same value is written as a literal in post_process_axial_on_discrete_contact, which puts
// back only radius minus 0.0001 because the search already measured the core with this radius.
// Changing one without the other shifts every sphere and capsule contact.
inline constexpr float kCoreRadius = 0.0001f;

// Poses are in world space. The record is passed by value because find_contacts overwrites the
// shape and position of an infinite plane. The extents serve only to size the box that replaces a
// plane on the other side.
struct FindContactsInput {
  vec3 pos_a, pos_b;
  quat rot_a, rot_b;
  GenericShapeData shape_a, shape_b;
  bool infinite_plane_a = false, infinite_plane_b = false;
  float extent_a = 0, extent_b = 0;
  float pair_gap = 0;
  int32_t shape_index_a = 0, shape_index_b = 0;
  float margin_a = 0, margin_b = 0;
};

// An infinite plane as a box under the other shape, its top face in the plane.
inline void substitute_plane(GenericShapeData& plane, vec3& pos, const quat& rot,
                             const vec3& other_pos, float half) {
  // The plane's normal is its local z axis. With the plane z = 0, the other shape at (3, 0, 2) and
  // half = 5, d is 2 and the box centre lands at (3, 0, -5), so its top face lies at z = 0.
  const vec3 u = z_axis(rot);
  const float d = rz::dot(u, other_pos - pos);
  pos = other_pos - u * d - u * half;
  // Starting from a fresh record keeps none of the plane's own fields, so later stages see an
  // ordinary box.
  plane = GenericShapeData{};
  plane.shape_type = kBox;
  plane.scale = v3(half, half, half);
}

// The search runs on the cores in A's frame, and the route variable decides which later blocks
// execute. The blocks must stay in this order, since a deep search that fails falls through to the
// separation search, and that one can hand back to the accept step.
template <bool Lean = false>
inline void find_contacts(FindContactsInput in, const SupportMapDataProvider& provider,
                          const ContactWriterData& writer) {
  // write_contact raises the counter even when the slot is past capacity, so the counter may
  // exceed contact_max. Pairs that start after that point are skipped and add nothing to it.
  if (at(writer.contact_count, 0) >= writer.contact_max) return;
  if (in.infinite_plane_a) {
    substitute_plane(in.shape_a, in.pos_a, in.rot_a, in.pos_b, (in.extent_b + in.pair_gap) * 10.0f);
  }
  if (in.infinite_plane_b) {
    substitute_plane(in.shape_b, in.pos_b, in.rot_b, in.pos_a, (in.extent_a + in.pair_gap) * 10.0f);
  }
  // The radii are cut down in copies. For a sphere of radius 0.5, radius_a keeps 0.5 while the
  // solvers see a sphere of radius 0.0001.
  GenericShapeData A = in.shape_a, B = in.shape_b;
  float radius_a = 0.0f, radius_b = 0.0f;
  if (A.shape_type == kSphere || A.shape_type == kCapsule) {
    radius_a = A.scale[0];
    A.scale[0] = kCoreRadius;
  }
  if (B.shape_type == kSphere || B.shape_type == kCapsule) {
    radius_b = B.scale[0];
    B.scale[0] = kCoreRadius;
  }
  // The largest distance between the cores at which the pair can still matter: margins, gap and
  // the radii taken off above.
  const float threshold = in.margin_b + (in.margin_a + ((in.pair_gap + radius_a) + radius_b));
  const float m = in.margin_a + in.margin_b;
  // The skin inflates the pair so that barely touching shapes overlap for the portal solver.
  // Margins that sum to 0 give 0.0001, a sum of 0.00005 gives 0.0002, and a sum of 0.01 needs
  // none.
  const float skin = !(m > 0.0f) ? 0.0001f : (m < 0.0001f ? 0.0002f : 0.0f);
  // Round shapes touch at one point, so they skip the manifold. Capsules are not in this list
  // because a segment can rest along a face.
  const bool single = A.shape_type == kSphere || A.shape_type == kEllipsoid ||
                      B.shape_type == kSphere || B.shape_type == kEllipsoid;
  // Pose of B in A's frame. The solvers' points and normals stay in that frame until they are
  // rotated back at the end.
  const quat q = conjugate(in.rot_a) * in.rot_b;
  const vec3 p = rotate_inv(in.rot_a, in.pos_b - in.pos_a);

  // A zero seed makes the portal solver start from the shape centres; a finite max_depth makes it
  // offer a retry seed when its answer is deeper than that.
  auto portal = [&](float extend, const vec3& seed, float max_depth) {
    return solve_mpr_portal<Lean>(A, B, q, p, extend, provider, seed, max_depth);
  };
  auto feature = [&](const vec3& d) {
    return minkowski_support<Lean, true>(A, B, d, q, p, 0.0f, provider);
  };
  auto cert = [&](const vec3& d, float extend) {
    return certificate_support<Lean>(A, B, d, q, p, extend, provider);
  };
  // Bounds with a zero half extent count as absent, and the depth check against enclosing boxes is
  // then skipped.
  auto bounded = [](const GenericShapeData& s) {
    const vec3& h = s.penetration_bounds_half;
    return std::min(h[0], std::min(h[1], h[2])) > 0.0f;
  };
  // The bounds are centred on center_offset rather than on the shape origin, so the offset between
  // the boxes needs both corrections, B's one rotated into A's frame first.
  auto enclosing = [&]() {
    return enclosing_box_depth(A.penetration_bounds_half, B.penetration_bounds_half, q,
                               p + rotate(q, B.center_offset) - A.center_offset);
  };

  // The estimate: witness points, normal from A toward B, depth of the skin-inflated shapes.
  vec3 pA, pB, n;
  float depth = 0.0f, distance = 0.0f;
  bool converged = false;
  // kAccept means depth still includes the skin, kDirect means distance is final, kDeep asks for
  // the penetration search and kSeparation for the closest-distance search.
  enum class Route { kAccept, kDirect, kDeep, kSeparation } route;

  const PortalResult first = portal(skin, vec3(), 1e30f);
  // These are the combinations solve_box_penetration handles. Even a converged portal answer for
  // them goes through the deep route to be compared with the box depth.
  const bool box_pair =
      (A.shape_type == kBox &&
       (B.shape_type == kBox || B.shape_type == kConvexMesh || B.shape_type == kTriangle)) ||
      ((A.shape_type == kConvexMesh || A.shape_type == kTriangle) && B.shape_type == kBox);
  pA = first.point_a, pB = first.point_b, n = first.normal, depth = first.depth;
  converged = first.converged;
  if (!first.collided) {
    route = Route::kSeparation;
  } else if (first.converged && !box_pair) {
    route = Route::kAccept;
    // Shapes cannot be deeper than the boxes that contain them. With no skin and boxes overlapping
    // by 0.02, a portal depth of 0.05 is a wrong face and is searched again.
    if (bounded(A) && bounded(B) && first.depth > skin + enclosing().depth + 1e-5f) {
      route = Route::kDeep;
    }
  } else if (first.converged || first.depth > skin) {
    route = Route::kDeep;
  } else {
    // The cores at most touch: a verified separation is taken as it stands.
    route = Route::kDeep;
    const float pl = rz::length(p);
    const ClosestDistance touch =
        solve_closest_distance_core<Lean>(A, B, q, p, pl > 1.0f ? 1e-7f * pl : 1e-7f, provider);
    if (touch.separated && std::fabs(rz::length_sq(touch.normal) - 1.0f) <= 0.0001f) {
      // Along the true normal the farthest point of A - B lies at minus the distance. A distance
      // of 0.0002 therefore needs a support value of -0.0002 within the tolerance, or the deep
      // route stands.
      const Vert w = cert(touch.normal, 0.0f);
      const float s = std::max(rz::length(touch.witness_a), rz::length(touch.witness_b));
      const float tol = s > 1.0f ? 1e-5f * s : 1e-5f;
      if (std::fabs(rz::dot(touch.normal, w.b_to_a) + touch.distance) <= tol) {
        pA = touch.witness_a, pB = touch.witness_b, n = touch.normal;
        distance = touch.distance;
        route = Route::kDirect;
      }
    }
  }

  if (route == Route::kDeep) {
    // Deep penetration: the box solver or the enclosing boxes bound the depth, then portal
    // retries from a seed.
    vec3 seed = first.retry_seed;
    bool have_seed = rz::length_sq(seed) > 0.0f;
    // A retry may not come out deeper than the first answer, while upper stays infinite unless
    // enclosing boxes supply a limit.
    float limit = first.depth + 1e-5f, upper = std::numeric_limits<float>::infinity();
    bool box_check = false;
    float box_depth = 0.0f;
    vec3 reference = n, fallback = n;
    if (box_pair) {
      const BoxPenetration box = solve_box_penetration<Lean>(A, B, q, p, provider, n);
      if (box.found && box.depth > 1e-5f) {
        box_check = true;
        box_depth = box.depth;
        // If the portal depth without its skin agrees with the box solver within 1e-5, converged
        // stays set and the loop below accepts at once. Otherwise the portal restarts half the box
        // depth behind the origin, so that its ray leaves along the box normal.
        if (!(first.converged && std::fabs((first.depth - skin) - box.depth) <= 1e-5f)) {
          converged = false;
          seed = box.normal * (-0.5f * box.depth);
          have_seed = true;
          limit = std::max(limit, skin + box.depth + 1e-5f);
          fallback = box.normal;
        }
      }
    } else if (bounded(A) && bounded(B)) {
      const AxisDepth e = enclosing();
      upper = skin + e.depth + 1e-5f;
      reference = e.normal;
      // An answer beyond the enclosing boxes is dropped together with its seed, which sends
      // control straight to the refinement along the boxes' best axis.
      if (first.depth > upper) {
        converged = false;
        have_seed = false;
        n = e.normal;
      }
    }
    bool accepted = false, done = false;
    // The loop runs at most three retries, each from the seed the previous one returned.
    // Convergence is tested at the top of a pass, so a success in the last pass is picked up after
    // the loop.
    for (int pass = 0; pass < 3 && !done; ++pass) {
      if (converged) {
        accepted = done = true;
        break;
      }
      if (!have_seed) {
        done = true;
        break;
      }
      const PortalResult r = portal(skin, seed, 1e30f);
      seed = r.retry_seed;
      have_seed = rz::length_sq(seed) > 0.0f;
      // A rejected retry leaves its points unused and only chooses the direction in which the
      // refinement starts. A plausible but unconverged one is kept and tried again.
      if (r.collided && r.depth > upper) {
        n = reference;
        done = true;
      } else if (!r.collided || r.depth > limit ||
                 (box_check && std::fabs((r.depth - skin) - box_depth) > 1e-5f)) {
        n = fallback;
        done = true;
      } else {
        pA = r.point_a, pB = r.point_b, n = r.normal, depth = r.depth, converged = r.converged;
        fallback = r.normal;
      }
    }
    if (!done && converged) accepted = true;
    if (!accepted) {
      // Penetration refinement: B is shifted out along n until the closest-distance solver
      // sees the shapes apart; the distance found is the depth along n.
      const float l = rz::length(n);
      vec3 dir = l > 0.0f ? n / l : v3(1, 0, 0);
      const vec3 start_dir = dir;
      // The support value along a unit direction is how far B must move that way to clear A, so
      // any direction gives a valid upper bound to start from.
      const Vert f0 = feature(dir);
      pA = f0.point_b + f0.b_to_a + dir * (skin * 0.5f);
      pB = f0.point_b - dir * (skin * 0.5f);
      depth = skin + rz::dot(dir, f0.b_to_a);
      n = dir;
      const float start_depth = depth - skin;
      const Vert v0 = cert(dir, 0.0f);
      // Tolerances grow with the size of the witness coordinates but not below those for size 1.
      // The negated test also replaces a NaN by 1.
      float s = std::max(rz::length(v0.point_b), rz::length(v0.point_b + v0.b_to_a));
      if (!(s >= 1.0f)) s = 1.0f;
      const float t1 = 1e-5f * s, t2 = 2e-7f * s, t3 = t2 + 1e-5f, t4 = 1e-7f * s, t5 = 2e-6f * s,
                  t6 = 5e-7f * s;
      bool found = false;
      vec3 last_normal = dir;
      for (int outer = 0; outer < 4 && !accepted; ++outer) {
        const float best = found ? depth : 1e30f;
        // B starts just clear of A, by t1, along the direction under test.
        float shift = t1 + rz::dot(dir, feature(dir).b_to_a);
        for (int inner = 0; inner < 30; ++inner) {
          const ClosestDistance g =
              solve_closest_distance_core<Lean>(A, B, q, p + dir * shift, t4, provider);
          if (!g.separated || !std::isfinite(g.distance) || g.distance < 0.0f) break;
          // Taking the shift back gives B's witness where B really is; the vector from it to A's
          // witness then measures the penetration.
          const vec3 pb0 = g.witness_b - dir * shift;
          const vec3 d = g.witness_a - pb0;
          const float len = rz::length(d);
          const float sigma = rz::dot(d, g.normal) >= 0.0f ? len : -len;
          const vec3 mdir = len > t4 ? d / sigma : g.normal;
          const Vert c1 = cert(mdir, skin);
          const float proj = rz::dot(dir, d);
          const vec3 perp = d - dir * proj;
          const Vert c2 = cert(dir, 0.0f);
          float cand_depth, cand_len, residual;
          vec3 cand_n, cand_a, cand_b;
          // When the witnesses line up with dir and the support value confirms it, the depth is
          // taken along dir and the points are centred on their midpoint, which removes the small
          // sideways error.
          if (rz::length(perp) <= t2 && std::fabs(rz::dot(dir, c2.b_to_a) - proj) <= t3) {
            cand_depth = skin + proj;
            cand_len = std::fabs(proj);
            residual = rz::dot(dir, c2.b_to_a) - proj;
            cand_n = dir;
            const vec3 mid = (g.witness_a + pb0) * 0.5f;
            cand_a = mid + dir * (proj * 0.5f);
            cand_b = mid - dir * (proj * 0.5f);
          } else {
            cand_depth = skin + sigma;
            cand_len = len;
            residual = rz::dot(mdir, c1.b_to_a) - (skin + sigma);
            cand_n = mdir;
            cand_a = g.witness_a;
            cand_b = pb0;
          }
          // A candidate must be finite, no deeper than the current estimate beyond tolerance, and
          // backed by a support query along its own normal. This keeps a bad solver answer from
          // replacing a better one.
          const bool take = std::isfinite(cand_depth) && cand_depth >= 0.0f &&
                            cand_len <= t1 + std::fabs(depth - skin) &&
                            std::fabs(rz::length_sq(g.normal) - 1.0f) <= 0.0001f &&
                            std::fabs(residual) <= t1;
          if (take) {
            pA = cand_a + cand_n * (skin * 0.5f);
            pB = cand_b - cand_n * (skin * 0.5f);
            n = cand_n;
            depth = cand_depth;
            found = true;
          }
          // Nearly touching shapes give a normal made of rounding noise, so it is not used as the
          // next direction.
          if (g.distance > t5) last_normal = g.normal;
          const float cosine = rz::dot(dir, g.normal);
          if (take || g.distance < t6 || cosine <= 1e-8f) break;
          // Moving B back by x along dir closes the gap by about x times the cosine. A gap of 0.01
          // at cosine 0.5 lowers the shift by just under 0.02, stopping short of overlap.
          shift -= std::max(g.distance - t2, 0.0f) / cosine;
        }
        if (rz::dot(dir, last_normal) > 0.99999988f) break;
        // Before a first candidate best is 1e30, so this cannot succeed on the first one found; it
        // needs a second direction that improves by less than t1.
        if (found && best - depth < t1) {
          accepted = true;
          break;
        }
        dir = last_normal;
      }
      if (found) accepted = true;
      if (!accepted) {
        // Last portal attempts, bounded by the refinement's starting depth.
        PortalResult r = portal(0.0f, vec3(), start_depth);
        for (int pass = 0; pass < 8; ++pass) {
          if (!r.collided || (r.converged && r.depth <= t1 + start_depth)) break;
          if (rz::length_sq(r.retry_seed) == 0.0f) break;
          // A converged answer that is too deep sits on the wrong face, so its seed keeps the
          // length but is turned onto the starting direction.
          const vec3 next = r.converged ? start_dir * -rz::length(r.retry_seed) : r.retry_seed;
          r = portal(0.0f, next, start_depth);
        }
        if (r.collided && r.converged && r.depth <= t1 + start_depth) {
          // These attempts ran without the skin, so it is added here in the form the accept step
          // expects to remove.
          pA = r.point_a + r.normal * (skin * 0.5f);
          pB = r.point_b - r.normal * (skin * 0.5f);
          n = r.normal;
          depth = skin + r.depth;
          accepted = true;
        }
      }
    }
    route = accepted ? Route::kAccept : Route::kSeparation;
  }

  if (route == Route::kSeparation) {
    float bound = 0.0f;
    if (threshold > 0.0f) {
      const float spread = std::fabs(in.pos_a[0]) + std::fabs(in.pos_a[1]) +
                           std::fabs(in.pos_a[2]) + std::fabs(in.pos_b[0]) +
                           std::fabs(in.pos_b[1]) + std::fabs(in.pos_b[2]);
      // The slack for rounding grows with the world coordinates. A threshold of zero leaves the
      // bound at zero, which turns the early stop off.
      bound = threshold + 7.6293945e-06f * spread;
    }
    const ClosestDistance g =
        closest_distance_search<Lean>(A, B, q, p, 9.99999905e-09f, provider, bound);
    pA = g.witness_a, pB = g.witness_b, n = g.normal, distance = g.distance;
    if (rz::length_sq(n) == 0.0f && first.collided && rz::length_sq(first.normal) > 0.0f) {
      // Overlapping shapes whose deep search found no verified answer: the first portal's
      // normal and depth stand rather than a contact without a normal.
      pA = first.point_a, pB = first.point_b, n = safe_normalize(first.normal);
      depth = first.depth;
      route = Route::kAccept;
    }
  }
  // Each witness gives back half the skin. With skin 0.0001 and depth 0.0031 the distance becomes
  // -0.003. kDirect and kSeparation results carry no skin and must not pass through here.
  if (route == Route::kAccept) {
    pA -= n * (skin * 0.5f);
    pB += n * (skin * 0.5f);
    distance = skin - depth;
  }

  ContactData c;
  c.radius_a = radius_a;
  c.radius_b = radius_b;
  c.margin_a = in.margin_a;
  c.margin_b = in.margin_b;
  c.shape_index_a = in.shape_index_a;
  c.shape_index_b = in.shape_index_b;
  c.pair_gap = in.pair_gap;
  // A pair beyond the threshold needs no manifold; its one contact still goes through the gap test
  // of write_contact.
  if (distance > threshold || single) {
    c.point = in.pos_a + rotate(in.rot_a, (pA + pB) * 0.5f);
    c.normal = rotate(in.rot_a, n);
    c.distance = distance;
    c = post_process_axial_on_discrete_contact(c, A, in.pos_a, in.rot_a, B, in.pos_b, in.rot_b,
                                               !Lean);
    write_contact(c, writer, -1);
    return;
  }
  // At this point c carries only radii, margins, indices and gap. The witnesses and normal are
  // passed separately, still in A's frame.
  build_manifold<Lean>(A, B, in.rot_a, in.pos_a, q, p, pA, pB, n, provider, writer, c);
}

}  // namespace rirura::native_kernels::collision
