/*
 * Validates mesh arrays, chooses a hierarchy builder and leaf size, and creates a native mesh that
 * is then reached through its id. The mesh object stores the arrays as well as passing their
 * descriptors to the native calls. One helper decides between host and device entry points
 * throughout, so a mesh is refitted, updated and destroyed on the side that created it. The
 * setters accept a replacement only if it matches the stored array in device and length.
 */
#include "ruzu/geometry/mesh.h"

#include <cstring>

#include "ruzu/errors.h"
#include "ruzu/native/error.h"
#include "ruzu/native/mesh.h"

namespace rz::geometry {

namespace {

// A zero-dimensional array has no first extent to read, so it counts as empty. For other arrays
// this is the first extent, not the total number of elements.
int64_t length(const array_base& a) { return a.ndim() == 0 ? 0 : a.shape()[0]; }
// An array that was given but has no entries is treated like one that was left out.
bool present(const std::optional<array_base>& a) { return a && length(*a) > 0; }
bool is_contiguous_of(const array_base& a, const DType& dtype) {
  return a.dtype() == dtype && a.is_contiguous();
}

// Copies the bytes of the untyped record into a typed one, which relies on both having the same
// layout. T has to agree with the array's element type, because it is not compared here.
template <class T>
array_t<T> descriptor(const array_base& a) {
  const array_t<void> record = a.ctype();
  array_t<T> out;
  std::memcpy(&out, &record, sizeof(out));
  return out;
}

// A descriptor of no elements (data address 0).
array_t<vec3f> empty_descriptor() {
  array_t<vec3f> out{};
  return out;
}

std::string native_error() { return rz_get_error_string(); }

// The stand-in Metal device keeps its memory on the host and runs the CPU entries of kernels,
// so its meshes are host meshes as well.
bool host_built(const Device& device) { return device.is_cpu() || device.is_metal(); }

// The message of a replacement array that does not match the current one.
void check_replacement(const array_base& current, const array_base& replacement,
                       const std::string& what) {
  if (!(replacement.device() == current.device())) {
    throw RuntimeFailure("The new " + what + " and the original " + what +
                         " must live on the same device, the new " + what + " are on " +
                         replacement.device().alias() + " while the old " + what + " are on " +
                         current.device().alias() + ".");
  }
  // The setters do not pass a new count to the native mesh, so the replacement must keep the
  // length that was given at creation.
  if (replacement.ndim() != 1 || length(replacement) != length(current)) {
    throw RuntimeFailure("The new " + what + " and the original " + what +
                         " must have the same shape, the new " + what + "' shape is " +
                         replacement.shape().str() + ", while the old " + what + "' shape is " +
                         current.shape().str() + ".");
  }
}

}  // namespace

Mesh::Mesh(const array_base& points, const array_base& indices,
           const std::optional<array_base>& velocities, bool support_winding_number,
           const std::optional<BvhConstructorArg>& bvh_constructor,
           std::optional<int32_t> bvh_leaf_size, const std::optional<array_base>& groups) {
  if (!(points.device() == indices.device())) {
    throw RuntimeFailure("Mesh points and indices must live on the same device");
  }
  if (!is_contiguous_of(points, dtype_of<vec3f>())) {
    throw RuntimeFailure("Mesh points should be a contiguous array of type rz.vec3");
  }
  // Empty velocities skip this check because an empty descriptor takes their place below.
  if (present(velocities) && !is_contiguous_of(*velocities, dtype_of<vec3f>())) {
    throw RuntimeFailure("Mesh velocities should be a contiguous array of type rz.vec3");
  }
  if (!is_contiguous_of(indices, dtype_of<int32>())) {
    throw RuntimeFailure("Mesh indices should be a contiguous array of type rz.int32");
  }
  if (indices.ndim() != 1) {
    throw RuntimeFailure("Mesh indices should be a flattened 1d array of indices");
  }
  // Three indices make one triangle, so 12 indices give 4 triangles and groups must then have 4
  // entries.
  const auto triangles = static_cast<int32_t>(indices.size() / 3);
  if (groups) {
    if (!is_contiguous_of(*groups, dtype_of<int32>())) {
      throw RuntimeFailure("groups should be a contiguous array of type rz.int32");
    }
    if (!(groups->device() == points.device())) {
      throw RuntimeFailure("groups must live on the same device as points");
    }
    if (length(*groups) != triangles) {
      throw RuntimeFailure("groups must have the same length as indices / 3");
    }
  }
  // Just the address is kept. The device object must outlive the mesh, since the destructor still
  // reads it to choose the entry point.
  device_ = &points.device();
  points_ = points;
  velocities_ = velocities;
  indices_ = indices;
  groups_ = groups;
  support_winding_number_ = support_winding_number;

  // An explicit choice wins. Otherwise a CPU device gets SAH and other devices get LBVH, including
  // Metal, for which it is changed to SAH further down.
  BvhConstructor constructor =
      bvh_constructor ? to_bvh_constructor(*bvh_constructor)
                      : (device_->is_cpu() ? BvhConstructor::SAH : BvhConstructor::LBVH);
  int32_t leaf_size;
  // The two branches differ in their leaf sizes: CUBQL defaults to 0 and accepts it, while the
  // other builders default to 4 and need at least 1.
  if (constructor == BvhConstructor::CUBQL) {
    // Tests whether groups were passed at all, so even an empty array is refused here.
    if (groups) {
      throw RuntimeFailure("Grouped mesh queries are not supported with bvh_constructor='cubql'");
    }
    if (support_winding_number) {
      throw RuntimeFailure(
          "support_winding_number=True is not supported with bvh_constructor='cubql'");
    }
    leaf_size = bvh_leaf_size.value_or(0);
    if (leaf_size < 0) {
      throw InvalidValue("bvh_leaf_size must be greater than or equal to 0, current value: " +
                         std::to_string(leaf_size));
    }
  } else {
    leaf_size = bvh_leaf_size.value_or(4);
    if (leaf_size < 1) {
      throw InvalidValue("bvh_leaf_size must be greater than or equal to 1, current value: " +
                         std::to_string(leaf_size));
    }
  }

  const array_t<vec3f> v =
      present(velocities) ? descriptor<vec3f>(*velocities) : empty_descriptor();
  // An empty groups array yields the same null pointer as no groups.
  int32_t* group_ids = present(groups) ? static_cast<int32_t*>(groups->ptr()) : nullptr;
  const auto point_count = static_cast<int32_t>(length(points));
  // Winding-number data needs a triangle; a mesh without triangles gets none.
  const int32_t winding = support_winding_number && triangles > 0 ? 1 : 0;
  if (host_built(*device_)) {
    if (constructor == BvhConstructor::LBVH) {
      // LBVH is the GPU default: the host builds the same queries with SAH.
      if (device_->is_cpu()) log_warning(kLbvhOnCpuWarning);
      // LBVH does not reach the host entry point. On a CPU device it can only come from an
      // explicit argument, which is why the warning is limited to that case; on Metal it may just
      // be the default.
      constructor = BvhConstructor::SAH;
    }
    id_ = rz_mesh_create_host(descriptor<vec3f>(points), v, descriptor<int32_t>(indices),
                              point_count, triangles, winding, static_cast<int32_t>(constructor),
                              group_ids, leaf_size);
  } else {
    id_ = rz_mesh_create_device(const_cast<void*>(device_->context()), descriptor<vec3f>(points), v,
                                descriptor<int32_t>(indices), point_count, triangles, winding,
                                static_cast<int32_t>(constructor), group_ids, leaf_size);
  }
  // The native error text is read right after the failed call. The destructor does not run for an
  // object whose constructor throws.
  if (id_ == 0) throw RuntimeFailure("Failed to create mesh: " + native_error());
}

Mesh::~Mesh() {
  if (id_ == 0) return;
  if (host_built(*device_)) {
    rz_mesh_destroy_host(id_);
  } else {
    rz_mesh_destroy_device(id_);
  }
}

// Passes nothing but the id, so the native side works from the arrays it was given earlier.
void Mesh::refit() {
  if (host_built(*device_)) {
    rz_mesh_refit_host(id_);
  } else {
    rz_mesh_refit_device(id_);
  }
}

void Mesh::set_points(const array_base& points_new) {
  // Checking first means that a rejected array leaves both the stored points and the native mesh
  // as they were.
  check_replacement(points_, points_new, "points");
  points_ = points_new;
  if (host_built(*device_)) {
    rz_mesh_set_points_host(id_, descriptor<vec3f>(points_new));
  } else {
    rz_mesh_set_points_device(id_, descriptor<vec3f>(points_new));
  }
}

void Mesh::set_velocities(const array_base& velocities_new) {
  // Tests whether velocities were passed at creation. An empty array counts as passed, and its
  // replacement must then have length 0 as well.
  if (!velocities_) throw RuntimeFailure("The mesh was built without velocities");
  check_replacement(*velocities_, velocities_new, "velocities");
  velocities_ = velocities_new;
  if (host_built(*device_)) {
    rz_mesh_set_velocities_host(id_, descriptor<vec3f>(velocities_new));
  } else {
    rz_mesh_set_velocities_device(id_, descriptor<vec3f>(velocities_new));
  }
}

}  // namespace rz::geometry
