// Mesh approximation: hulls, our own convex decomposition for "coacd" and "vhacd", bounding
// primitives, and the fallback cascade between them.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "rirura/geometry/convex_decomposition.h"
#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/mesh.h"
#include "rirura/geometry/oriented_box.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using Options = std::map<std::string, ModelBuilder::RemeshOptionValue>;

// The remeshing methods of the library, in declared order.
const std::vector<std::string> kRemeshingMethods{"convex_hull"};

bool has(int32_t flags, ShapeFlags bit) { return (flags & int32_t(bit)) != 0; }

// Booleans become 1 or 0 and integers are widened, so callers may give any of these for a numeric
// option. A value of another type throws with the option's name.
double as_number(const std::string& key, const ModelBuilder::RemeshOptionValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&value)) return double(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  throw rz::WrongType("option '" + key + "' must be a number");
}

// The backend's options mapped onto the one decomposition: CoACD's threshold, part limit and
// search width; V-HACD's hull count, recursion depth, error percentage and hull vertex limit.
ConvexDecompositionSettings map_settings(const std::string& method, const Options& settings) {
  // Fields without a matching option keep their defaults. Some option names of the backends are
  // accepted without changing the settings, whereas a name outside the lists throws, so misspelled
  // options do not pass unnoticed.
  ConvexDecompositionSettings out;
  for (const auto& [key, value] : settings) {
    if (method == "coacd") {
      if (key == "threshold") out.threshold = as_number(key, value);
      else if (key == "max_convex_hull") out.max_parts = int(as_number(key, value));
      else if (key == "mcts_nodes") out.candidates_per_axis = std::clamp(int(as_number(key, value)) / 2, 2, 32);
      else if (key == "merge") out.merge = as_number(key, value) != 0.0;
      else if (key == "mcts_iterations" || key == "mcts_max_depth" || key == "preprocess_mode" ||
               key == "preprocess_resolution" || key == "resolution" || key == "seed" ||
               key == "max_ch_vertex" || key == "extrude" || key == "extrude_margin" ||
               key == "apx_mode" || key == "decimate") {
        if (key == "max_ch_vertex") out.maxhullvert = int32_t(as_number(key, value));
      } else {
        throw rz::WrongType("run_coacd() got an unexpected keyword argument '" + key + "'");
      }
    } else {
      if (key == "maxConvexHulls") out.max_parts = int(as_number(key, value));
      else if (key == "maxRecursionDepth") out.max_depth = int(as_number(key, value));
      else if (key == "minimumVolumePercentErrorAllowed") out.threshold = as_number(key, value) / 100.0;
      else if (key == "maxNumVerticesPerCH") out.maxhullvert = int32_t(as_number(key, value));
      else if (key == "resolution" || key == "shrinkWrap" || key == "fillMode" ||
               key == "asyncACD" || key == "minEdgeLength" || key == "findBestPlane") {
      } else {
        throw rz::WrongType("convex_decomposition() got an unexpected keyword argument '" + key + "'");
      }
    }
  }
  return out;
}

// Must be called from inside a catch block: throw_with_nested attaches the exception being
// handled, which lets a caller unwrap the original cause.
[[noreturn]] void raise_with_cause(const std::string& message) {
  std::throw_with_nested(rz::RuntimeFailure(message));
}

}  // namespace

const std::vector<std::string>& ModelBuilder::remeshing_methods() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. The hull
  // method comes first, and the error text for an unsupported method lists them in this order.
  static const std::vector<std::string> methods = [] {
    std::vector<std::string> m = kRemeshingMethods;
    for (const char* extra : {"coacd", "vhacd", "bounding_sphere", "bounding_box"}) m.push_back(extra);
    return m;
  }();
  return methods;
}

// Replaces the selected meshes in place and returns the indices of the shapes it changed.
// Decomposition falls back to convex_hull, and convex_hull to bounding_box; remeshed_shapes
// carries the finished shapes along so that a later stage takes only those still open. With
// raise_on_failure the first failure throws instead. Shapes added on the way, such as visual
// copies and extra convex parts, are not in the returned set. A throw midway does not undo shapes
// that were already replaced.
std::set<int> ModelBuilder::approximate_meshes(const std::string& method_in,
                                               const std::optional<std::vector<int>>& shape_indices,
                                               bool raise_on_failure, bool keep_visual_shapes,
                                               const std::optional<std::string>& cache_dir_in,
                                               const Options& remeshing_kwargs_in) {
  const std::vector<std::string>& methods = remeshing_methods();
  if (std::find(methods.begin(), methods.end(), method_in) == methods.end()) {
    std::string joined;
    for (const std::string& m : methods) joined += (joined.empty() ? "" : ", ") + m;
    throw rz::InvalidValue("Unsupported remeshing method: " + method_in +
                           ". Supported methods are: " + joined + ".");
  }
  // Local copies, because a fallback rewrites the method and drops the options partway through.
  std::string method = method_in;
  Options remeshing_kwargs = remeshing_kwargs_in;
  auto is_mesh = [&](int s) {
    return shape_type[size_t(s)] == int(GeoType::MESH) || shape_type[size_t(s)] == int(GeoType::CONVEX_MESH);
  };
  std::vector<int> selected;
  // With no list, only colliding triangle meshes are chosen. An explicit list also admits convex
  // meshes and ignores the collision flag; indices out of range or of other shape types are
  // dropped silently.
  if (!shape_indices) {
    for (int s = 0; s < shape_count(); ++s) {
      if (shape_type[size_t(s)] == int(GeoType::MESH) && has(shape_flags[size_t(s)], ShapeFlags::COLLIDE_SHAPES)) {
        selected.push_back(s);
      }
    }
  } else {
    for (int s : *shape_indices) {
      if (s >= 0 && s < shape_count() && is_mesh(s)) selected.push_back(s);
    }
  }
  const bool replaces = method == "coacd" || method == "vhacd" || method == "convex_hull" ||
                        method == "bounding_box" || method == "bounding_sphere";
  if (replaces) {
    // The whole selection is checked before the first change, so one shape with SDF or
    // hydroelastic settings rejects the call with the builder still as it was.
    for (int s : selected) {
      const auto i = size_t(s);
      if (shape_sdf_max_resolution[i] || shape_sdf_target_voxel_size[i] || shape_sdf_padding[i] ||
          has(shape_flags[i], ShapeFlags::HYDROELASTIC)) {
        throw rz::InvalidValue("Shape " + std::to_string(s) + ": method '" + method +
                               "' replaces the mesh with non-mesh geometry; SDF / hydroelastic "
                               "configuration cannot be preserved.");
      }
    }
  }
  auto shape_custom_attributes = [&](int s) {
    CustomValues out;
    for (const auto& [key, attribute] : custom_attributes) {
      const auto* f = std::get_if<AttributeFrequency>(&attribute->frequency);
      if (f == nullptr || *f != AttributeFrequency::SHAPE) continue;
      // Only values that were explicitly stored are collected. Shapes without one are left out, so
      // a copy falls back to the attribute's default just as its source does.
      if (auto found = attribute->sparse_values.find(s); found != attribute->sparse_values.end()) {
        out.emplace_back(key, found->second);
      }
    }
    return out;
  };
  // Gives null when the source is absent or is not a Mesh. The stages test for this before using
  // the result.
  auto mesh_of = [&](int s) { return std::dynamic_pointer_cast<Mesh>(shape_source[size_t(s)]); };
  // The copies must be made before any replacement, while shape_source still holds the original
  // mesh. Each one is visible but has no density and no collision, so it affects neither mass nor
  // contacts.
  if (keep_visual_shapes) {
    for (int s : selected) {
      // A hidden shape had nothing on display to preserve, so it gets no copy.
      if (!has(shape_flags[size_t(s)], ShapeFlags::VISIBLE)) continue;
      ShapeConfig cfg;
      cfg.density = 0.0;
      cfg.margin = shape_margin[size_t(s)];
      cfg.is_solid = shape_is_solid[size_t(s)];
      cfg.has_shape_collision = false;
      cfg.has_particle_collision = false;
      cfg.is_visible = true;
      ShapeOptions o;
      o.xform = shape_transform[size_t(s)];
      o.cfg = cfg;
      o.color = shape_color[size_t(s)];
      o.opacity = shape_opacity[size_t(s)];
      o.label = shape_label[size_t(s)] + "_visual";
      o.custom_attributes = shape_custom_attributes(s);
      add_shape_mesh(shape_body[size_t(s)], shape_source[size_t(s)], shape_scale[size_t(s)], o);
      // The copy now does the drawing. Clearing the flag here also matters for convex parts made
      // later, since they take their flags from this shape.
      shape_flags[size_t(s)] &= ~int32_t(ShapeFlags::VISIBLE);
    }
  }
  std::set<int> remeshed_shapes;

  if (method == "coacd" || method == "vhacd") {
    // An explicit directory wins over the general mesh cache setting. If neither gives one,
    // nothing is read from or written to disk.
    const std::optional<std::string> cache_dir = cache_dir_in ? cache_dir_in : cache_dir_meshes();
    // Kept outside the try block because an exception thrown inside would be caught below and
    // wrapped in the general message, losing the shape index from the outer error.
    std::optional<int> empty_shape;
    bool decomposition_failed = false;
    try {
      // Shapes that share a mesh are decomposed once. The vertex limit is part of the key because
      // it changes the parts. Scale is not, since parts are kept in mesh units and scaled per
      // shape.
      std::map<std::pair<std::size_t, int32_t>, ConvexDecomposition> decompositions;
      std::set<int> sources(selected.begin(), selected.end());
      std::map<int, std::set<int>> filtered_by_shape;
      std::map<int, std::vector<int>> parts_by_shape;
      // Filters are gathered once, in both directions, so each selected shape can look up its
      // partners whichever side of the pair it was on.
      for (const ShapePair& pair : shape_collision_filter_pairs()->pairs) {
        if (sources.count(pair.first)) filtered_by_shape[pair.first].insert(pair.second);
        if (sources.count(pair.second)) filtered_by_shape[pair.second].insert(pair.first);
      }
      for (int s : selected) {
        const std::shared_ptr<Mesh> mesh = mesh_of(s);
        if (!mesh) throw rz::WrongType("shape " + std::to_string(s) + " has no mesh");
        const rz::vec3f scale = shape_scale[size_t(s)];
        std::optional<std::string> cache_write_key;
        const std::pair<std::size_t, int32_t> hash_m{mesh->hash(), mesh->maxhullvert};
        ConvexDecomposition decomposition;
        if (auto memo = decompositions.find(hash_m); memo != decompositions.end()) {
          decomposition = memo->second;
        } else {
          Options settings;
          if (method == "coacd") {
            settings = {{"threshold", default_mesh_approximation_cfg.coacd_threshold},
                        {"mcts_nodes", int64_t(20)}, {"mcts_iterations", int64_t(5)},
                        {"mcts_max_depth", int64_t(1)}, {"merge", false}};
          } else {
            settings = {{"maxNumVerticesPerCH", int64_t(mesh->maxhullvert)}};
          }
          // Caller options are applied last and override the defaults above, for instance merge
          // set to true. The cache key is computed after this, so it covers the settings in
          // effect.
          for (const auto& [key, value] : remeshing_kwargs) settings[key] = value;
          std::optional<std::string> cache_key;
          std::optional<ConvexDecomposition> loaded;
          if (cache_dir) {
            cache_key = convex_cache::hash_inputs(*mesh, method, settings);
            loaded = convex_cache::try_load(*cache_dir, *cache_key);
          }
          if (loaded) {
            decomposition = std::move(*loaded);
          } else {
            ConvexDecompositionSettings mapped = map_settings(method, settings);
            // For this method the vertex limit is not passed to the decomposition but applied to
            // each finished part below, using the mesh's own maxhullvert.
            if (method == "coacd") mapped.maxhullvert = 0;
            // Components are decomposed separately, so no part bridges two of them. The part limit
            // goes into each call and therefore counts per component, not for the whole mesh.
            for (const ConvexPart& component : split_mesh_components(*mesh)) {
              for (ConvexPart& part : decompose_convex(component.vertices, component.indices, mapped)) {
                // Only parts over the limit are hulled again: with a limit of 64, a part of 80
                // vertices is reduced and one of 40 stays as it is. A limit of 0 skips this step.
                if (method == "coacd" && mesh->maxhullvert > 0 &&
                    mesh->maxhullvert < int32_t(part.vertices.size())) {
                  ConvexHull hull = remesh_convex_hull(part.vertices, mesh->maxhullvert);
                  part = {std::move(hull.vertices), std::move(hull.indices)};
                }
                decomposition.push_back(std::move(part));
              }
            }
            // Set only for newly computed results, so one that came from the cache is not written
            // back.
            cache_write_key = cache_key;
          }
          // Empty results are remembered too, so other shapes with the same mesh fail at once
          // without repeating the work.
          decompositions[hash_m] = decomposition;
        }
        if (decomposition.empty()) {
          if (raise_on_failure) {
            empty_shape = s;
            break;
          }
          warn("Remeshing with method '" + method + "' failed for shape " + std::to_string(s) +
               ": the backend returned no convex parts. Falling back to convex_hull.");
          // The shape stays out of remeshed_shapes, which is how the hull stage finds it. The loop
          // goes on, so the other shapes still get their decomposition.
          decomposition_failed = true;
          continue;
        }
        // New vertices leave the per-vertex normals and uvs behind.
        std::shared_ptr<Mesh> replacement =
            mesh->copy(decomposition[0].vertices, decomposition[0].indices);
        // Part 0 takes over the existing shape, so its index, and everything that refers to it,
        // stays valid. The local mesh pointer keeps the original alive, as its vertex limit is
        // still needed for the other parts.
        shape_source[size_t(s)] = replacement;
        shape_type[size_t(s)] = int(GeoType::CONVEX_MESH);
        if (decomposition.size() >= 2) {
          const int body = shape_body[size_t(s)];
          std::vector<int> filtered;
          if (auto f = filtered_by_shape.find(s); f != filtered_by_shape.end()) {
            for (int other : f->second) {
              // Only partners on other bodies are carried over to the new parts.
              if (shape_body[size_t(other)] != body) filtered.push_back(other);
            }
          }
          std::sort(filtered.begin(), filtered.end());
          ShapeConfig cfg;
          cfg.ke = shape_material_ke[size_t(s)];
          cfg.kd = shape_material_kd[size_t(s)];
          cfg.kf = shape_material_kf[size_t(s)];
          cfg.ka = shape_material_ka[size_t(s)];
          cfg.mu = shape_material_mu[size_t(s)];
          cfg.restitution = shape_material_restitution[size_t(s)];
          cfg.mu_torsional = shape_material_mu_torsional[size_t(s)];
          cfg.mu_rolling = shape_material_mu_rolling[size_t(s)];
          cfg.kh = shape_material_kh[size_t(s)];
          cfg.margin = shape_margin[size_t(s)];
          cfg.is_solid = shape_is_solid[size_t(s)];
          cfg.force_sdf = shape_force_sdf[size_t(s)];
          cfg.set_flags(shape_flags[size_t(s)]);
          // The extra parts must not add to the body's mass, so they have zero density although
          // the rest of the configuration comes from the source shape.
          cfg.density = 0.0;
          cfg.gap = shape_gap[size_t(s)];
          cfg.collision_group = shape_collision_group[size_t(s)];
          // Filters are copied pair by pair below from the source shape, so none are requested
          // through the parent relation.
          cfg.collision_filter_parent = false;
          ShapeOptions o;
          o.xform = shape_transform[size_t(s)];
          o.cfg = cfg;
          o.color = shape_color[size_t(s)];
          o.opacity = shape_opacity[size_t(s)];
          o.custom_attributes = shape_custom_attributes(s);
          // Starts at 1 because part 0 is already in place. Three parts add two shapes, whose
          // labels end in _convex_1 and _convex_2.
          for (std::size_t i = 1; i < decomposition.size(); ++i) {
            MeshOptions part_options;
            part_options.maxhullvert = mesh->maxhullvert;
            auto part_mesh = std::make_shared<Mesh>(decomposition[i].vertices,
                                                    decomposition[i].indices, part_options);
            o.label = shape_label[size_t(s)] + "_convex_" + std::to_string(i);
            const int extra = add_shape_convex_hull(body, part_mesh, scale, o);
            // A new part must avoid the partner and also the parts the partner was split into
            // earlier. Say 2 and 5 are filtered, 2 gains part 10 and 5 gains part 11: handling 2
            // adds the pair 5-10, and handling 5 adds 2-11 and 10-11. Together with the original
            // pair, all combinations are covered.
            for (int other : filtered) {
              add_shape_collision_filter_pair(other, extra);
              if (auto parts = parts_by_shape.find(other); parts != parts_by_shape.end()) {
                for (int part : parts->second) add_shape_collision_filter_pair(part, extra);
              }
            }
            parts_by_shape[s].push_back(extra);
          }
        }
        // Marked as done before the cache write, so if the write throws, the finished shape is not
        // sent through the hull fallback.
        remeshed_shapes.insert(s);
        if (cache_write_key) convex_cache::write(*cache_dir, *cache_write_key, decomposition);
      }
    } catch (const std::exception& error) {
      // An exception ends the decomposition for the remaining shapes too. Those already finished
      // keep their parts, and the rest go on to the hull stage.
      if (raise_on_failure) raise_with_cause("Remeshing with method '" + method + "' failed.");
      warn("Remeshing with method '" + method + "' failed: " + error.what() +
           ". Falling back to convex_hull.");
      method = "convex_hull";
      // The options were meant for the decomposition, and the hull stage would reject them as
      // unknown, so they must be cleared along with the change of method.
      remeshing_kwargs.clear();
    }
    if (empty_shape) {
      throw rz::RuntimeFailure("Remeshing with method '" + method + "' failed for shape " +
                               std::to_string(*empty_shape) +
                               ": the backend returned no convex parts.");
    }
    if (decomposition_failed) {
      method = "convex_hull";
      remeshing_kwargs.clear();
    }
  }

  if (std::find(kRemeshingMethods.begin(), kRemeshingMethods.end(), method) != kRemeshingMethods.end()) {
    // These two names are refused before the per-shape handling starts, so they throw even when
    // raise_on_failure is false.
    for (const auto& [key, value] : remeshing_kwargs) {
      if (key == "method" || key == "inplace") {
        throw rz::WrongType("remesh_mesh() got multiple values for keyword argument '" + key + "'");
      }
    }
    // Hulls are shared between shapes whose meshes have the same hash. A failure is not stored, so
    // each affected shape tries again and gives its own warning.
    std::map<std::size_t, ConvexHull> remeshed;
    bool remesh_failed = false;
    for (int s : selected) {
      if (remeshed_shapes.count(s)) continue;
      const std::shared_ptr<Mesh> mesh = mesh_of(s);
      ConvexHull hull;
      try {
        if (!mesh) throw rz::WrongType("shape " + std::to_string(s) + " has no mesh");
        if (auto memo = remeshed.find(mesh->hash()); memo != remeshed.end()) {
          hull = memo->second;
        } else {
          int32_t maxhullvert = mesh->maxhullvert;
          // The caller's limit overrides the mesh's own. An unknown option throws inside the try
          // block, so it counts as a failure of this shape and, unless failures are raised, leads
          // to the bounding box.
          for (const auto& [key, value] : remeshing_kwargs) {
            if (key != "maxhullvert") {
              throw rz::WrongType("remesh_convex_hull() got an unexpected keyword argument '" + key + "'");
            }
            maxhullvert = int32_t(as_number(key, value));
          }
          hull = remesh_convex_hull(mesh->vertices(), maxhullvert);
          remeshed[mesh->hash()] = hull;
        }
      } catch (const std::exception& error) {
        if (raise_on_failure) {
          raise_with_cause("Remeshing with method '" + method + "' failed for shape " +
                           std::to_string(s) + ".");
        }
        warn("Remeshing with method '" + method + "' failed for shape " + std::to_string(s) +
             ": " + error.what() + ". Falling back to bounding_box.");
        remesh_failed = true;
        continue;
      }
      shape_source[size_t(s)] = mesh->copy(hull.vertices, hull.indices);
      if (method == "convex_hull") shape_type[size_t(s)] = int(GeoType::CONVEX_MESH);
      remeshed_shapes.insert(s);
    }
    // Switched only after the loop, so that each open shape gets its hull attempt first. The box
    // stage then takes just the ones that failed.
    if (remesh_failed) method = "bounding_box";
  }

  if (method == "bounding_box" || method == "bounding_sphere") {
    for (int s : selected) {
      if (remeshed_shapes.count(s)) continue;
      const std::shared_ptr<Mesh> mesh = mesh_of(s);
      // There is no further fallback after this stage, so a shape without a mesh throws even when
      // raise_on_failure is false.
      if (!mesh) throw rz::WrongType("shape " + std::to_string(s) + " has no mesh");
      const rz::vec3f scale = shape_scale[size_t(s)];
      std::vector<rz::vec3f> vertices = mesh->vertices();
      // The shape scale is applied to the vertices first, because for a primitive the scale field
      // holds its dimensions and is overwritten below. Points at x -1 and 1 with scale 2 become -2
      // and 2, which gives a sphere of radius 2.
      for (rz::vec3f& v : vertices) v = rz::vec3f(v[0] * scale[0], v[1] * scale[1], v[2] * scale[2]);
      if (method == "bounding_box") {
        const OrientedBox box = compute_inertia_obb(vertices);
        shape_type[size_t(s)] = int(GeoType::BOX);
        shape_source[size_t(s)] = nullptr;
        shape_scale[size_t(s)] = box.half_extents;
        // The box pose is relative to the shape, so it is multiplied on the right; the other order
        // would turn and shift the box in the wrong frame.
        shape_transform[size_t(s)] = shape_transform[size_t(s)] * box.transform;
      } else {
        // The centre is the mean of the vertices, so the sphere contains them all but need not be
        // the smallest one that does. Points at x 0, 0 and 3 give centre 1 and radius 2. With no
        // vertices the division is skipped and the radius stays 0.
        rz::vec3f center;
        for (const rz::vec3f& v : vertices) center = center + v;
        if (!vertices.empty()) center = center / float(vertices.size());
        float radius = 0.0f;
        for (const rz::vec3f& v : vertices) radius = std::max(radius, rz::length(v - center));
        shape_type[size_t(s)] = int(GeoType::SPHERE);
        shape_source[size_t(s)] = nullptr;
        // The radius is kept in the first component, and the other two are set to zero.
        shape_scale[size_t(s)] = rz::vec3f(radius, 0.0f, 0.0f);
        shape_transform[size_t(s)] =
            shape_transform[size_t(s)] * rz::transformf(center, rz::quatf::identity());
      }
      remeshed_shapes.insert(s);
    }
  }

  // A primitive standing in for a visible mesh stays visible only as its body's last one.
  std::map<int, int> visible_count_per_body;
  // Counts after all replacements, so visual copies and extra convex parts are included along with
  // shapes that were not selected.
  for (int s = 0; s < shape_count(); ++s) {
    if (has(shape_flags[size_t(s)], ShapeFlags::VISIBLE)) ++visible_count_per_body[shape_body[size_t(s)]];
  }
  for (int s : remeshed_shapes) {
    // Shapes that are still meshes after the hull or decomposition stage keep their visibility;
    // only boxes and spheres are considered.
    if (is_mesh(s) || !has(shape_flags[size_t(s)], ShapeFlags::VISIBLE)) continue;
    int& count = visible_count_per_body[shape_body[size_t(s)]];
    if (count > 1) {
      shape_flags[size_t(s)] &= ~int32_t(ShapeFlags::VISIBLE);
      --count;
    }
  }
  return remeshed_shapes;
}

}  // namespace rirura
