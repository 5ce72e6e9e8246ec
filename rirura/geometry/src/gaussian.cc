/*
 * Holds a set of oriented, scaled Gaussians and derives geometry from them, treating each as an
 * ellipsoid cut off at kSigmas standard deviations. The constructor validates and normalises the
 * arrays, and the other methods rely on that. Per-Gaussian boxes from bounds_of feed both the
 * overall bounds and the BVH made in finalize, while the axis tips feed the convex hull proxy.
 * finalize copies the host arrays to a device and gathers their addresses in one plain record.
 */
#include "rirura/geometry/gaussian.h"

#include <algorithm>
#include <cmath>

#include "hashing.h"
#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/mesh.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// Shared by extreme_points and bounds_of, so the hull proxy and the boxes use the same cut-off.
constexpr float kSigmas = 3.0f;

void expect_count(const char* field, size_t size, size_t count) {
  if (size != count) {
    throw rz::InvalidValue(std::string("Gaussian ") + field + " has " + std::to_string(size) +
                           " entries, expected " + std::to_string(count));
  }
}

// Gives a plain integer that keeps nothing alive; the array has to outlive its use.
uint64_t address(const rz::array_base& a) { return reinterpret_cast<uint64_t>(a.ptr()); }

}  // namespace

Gaussian::Gaussian(std::vector<rz::vec3f> positions, std::vector<rz::quatf> rotations,
                   std::vector<rz::vec3f> scales, std::vector<float> opacities,
                   std::vector<rz::vec3f> colors)
    : positions_(std::move(positions)),
      rotations_(std::move(rotations)),
      scales_(std::move(scales)),
      opacities_(std::move(opacities)),
      colors_(std::move(colors)) {
  const size_t n = positions_.size();
  // bounds starts from element 0 without a check, so an empty set must be refused here.
  if (n == 0) throw rz::InvalidValue("A Gaussian needs at least one Gaussian");
  // Omitted opacities and colors are filled before the count checks, which would otherwise reject
  // them as having 0 entries.
  if (opacities_.empty()) opacities_.assign(n, 1.0f);
  if (colors_.empty()) colors_.assign(n, rz::vec3f(1.0f, 1.0f, 1.0f));
  expect_count("rotations", rotations_.size(), n);
  expect_count("scales", scales_.size(), n);
  expect_count("opacities", opacities_.size(), n);
  expect_count("colors", colors_.size(), n);
  for (const rz::vec3f& s : scales_) {
    for (int k = 0; k < 3; ++k) {
      if (!(std::isfinite(s[k]) && s[k] > 0.0f)) {
        throw rz::InvalidValue("Gaussian scales must be positive and finite");
      }
    }
  }
  for (float o : opacities_) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(o >= 0.0f && o <= 1.0f)) throw rz::InvalidValue("Gaussian opacities must lie in [0, 1]");
  }
  // Later rotations assume unit length. Since this happens at construction, hash also sees the
  // normalised values.
  for (rz::quatf& q : rotations_) q = rz::normalize(q);
}

std::size_t Gaussian::hash() const {
  detail::ContentHash h;
  h.add(std::span<const rz::vec3f>(positions_));
  h.add(std::span<const rz::quatf>(rotations_));
  h.add(std::span<const rz::vec3f>(scales_));
  h.add(std::span<const float>(opacities_));
  h.add(std::span<const rz::vec3f>(colors_));
  return h.value();
}

// Lists both tips of each ellipsoid's three axes, six points per Gaussian. An unrotated one at x =
// 1 with x scale 0.1 yields x = 1.3 and x = 0.7. A hull of these tips is inscribed in the
// ellipsoids, whereas bounds_of encloses them.
std::vector<rz::vec3f> Gaussian::extreme_points() const {
  std::vector<rz::vec3f> out;
  out.reserve(positions_.size() * 6);
  for (size_t i = 0; i < positions_.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      rz::vec3f axis(0.0f, 0.0f, 0.0f);
      axis[k] = kSigmas * scales_[i][k];
      const rz::vec3f offset = rz::quat_rotate(rotations_[i], axis);
      out.push_back(positions_[i] + offset);
      out.push_back(positions_[i] - offset);
    }
  }
  return out;
}

std::pair<rz::vec3f, rz::vec3f> Gaussian::bounds_of(size_t i) const {
  rz::vec3f lower, upper;
  // The half extent of a rotated ellipsoid along world axis j: the length of row j of R S.
  for (int j = 0; j < 3; ++j) {
    // Sums the squared j components of the three scaled axes. For scales (2,1,1) turned 45 degrees
    // about z, the x terms are 18, 4.5 and 0, so half is about 4.74, against 6 unrotated.
    float squared = 0.0f;
    for (int k = 0; k < 3; ++k) {
      rz::vec3f axis(0.0f, 0.0f, 0.0f);
      axis[k] = kSigmas * scales_[i][k];
      const float c = rz::quat_rotate(rotations_[i], axis)[j];
      squared += c * c;
    }
    const float half = std::sqrt(squared);
    lower[j] = positions_[i][j] - half;
    upper[j] = positions_[i][j] + half;
  }
  return {lower, upper};
}

std::pair<rz::vec3f, rz::vec3f> Gaussian::bounds() const {
  auto [lower, upper] = bounds_of(0);
  for (size_t i = 1; i < positions_.size(); ++i) {
    const auto [lo, hi] = bounds_of(i);
    for (int j = 0; j < 3; ++j) {
      lower[j] = std::min(lower[j], lo[j]);
      upper[j] = std::max(upper[j], hi[j]);
    }
  }
  return {lower, upper};
}

// These names must stay in step with the branches and the error text of compute_proxy_mesh.
const std::vector<std::string>& Gaussian::proxy_methods() {
  static const std::vector<std::string> methods = {"convex_hull", "aabb"};
  return methods;
}

std::shared_ptr<Mesh> Gaussian::compute_proxy_mesh(const std::string& method) const {
  if (method == "convex_hull") {
    const std::vector<rz::vec3f> points = extreme_points();
    // Even a single Gaussian supplies six points, so the hull's minimum of four is met.
    ConvexHull hull = remesh_convex_hull(points);
    return std::make_shared<Mesh>(std::move(hull.vertices), std::move(hull.indices));
  }
  if (method == "aabb") {
    const auto [lower, upper] = bounds();
    // The box is made from half extents and then moved to the centre of the bounds. Along an axis
    // from -1 to 3, half is 2 and centre is 1.
    const rz::vec3f half = (upper - lower) * 0.5f;
    const rz::vec3f centre = (upper + lower) * 0.5f;
    const std::shared_ptr<Mesh> box = Mesh::create_box(half[0], half[1], half[2], false);
    std::vector<rz::vec3f> vertices = box->vertices();
    for (rz::vec3f& v : vertices) v = v + centre;
    return std::make_shared<Mesh>(std::move(vertices), box->indices());
  }
  throw rz::InvalidValue("Unknown Gaussian proxy method '" + method +
                         "'; expected one of ['convex_hull', 'aabb']");
}

std::shared_ptr<Gaussian::Finalized> Gaussian::finalize(
    const rz::Device* device,
    const std::optional<rz::geometry::BvhConstructorArg>& bvh_constructor) const {
  auto out = std::make_shared<Finalized>();
  out->positions = rz::from_values<rz::vec3f>(std::span<const rz::vec3f>(positions_), device);
  out->rotations = rz::from_values<rz::quatf>(std::span<const rz::quatf>(rotations_), device);
  out->scales = rz::from_values<rz::vec3f>(std::span<const rz::vec3f>(scales_), device);
  out->opacities = rz::from_values<float>(std::span<const float>(opacities_), device);
  out->colors = rz::from_values<rz::vec3f>(std::span<const rz::vec3f>(colors_), device);
  std::vector<rz::vec3f> lowers, uppers;
  // Boxes are appended in Gaussian order, so box i in the BVH belongs to Gaussian i.
  for (size_t i = 0; i < positions_.size(); ++i) {
    const auto [lo, hi] = bounds_of(i);
    lowers.push_back(lo);
    uppers.push_back(hi);
  }
  out->lowers = rz::from_values<rz::vec3f>(std::span<const rz::vec3f>(lowers), device);
  out->uppers = rz::from_values<rz::vec3f>(std::span<const rz::vec3f>(uppers), device);
  out->bvh = std::make_unique<rz::geometry::Bvh>(out->lowers, out->uppers, bvh_constructor);
  // Filled last, because it records the addresses of the arrays and the id of the BVH created
  // above. Those stay valid while the Finalized object keeps its members, so data must not outlive
  // it.
  out->data = Data{address(out->positions), address(out->rotations), address(out->scales),
                   address(out->opacities), address(out->colors),   out->bvh->id(),
                   count()};
  return out;
}

}  // namespace rirura
