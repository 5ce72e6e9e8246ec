/*
 * Builds the convex hull of a point cloud with qhull and returns it as an indexed triangle mesh.
 * Input is checked first, widened to a flat double array and handed to one qhull run whose
 * messages are captured for the error text. The resulting facets become triangles of input point
 * ids, wound outward, and those ids are then packed into a compact vertex list. Both wrapper
 * classes exist so that a throw at any stage still releases the C resources.
 */
#include "rirura/geometry/convex_hull.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "ruzu/errors.h"

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

namespace rirura {
namespace {

// qhull's messages go to a memory stream so they can be part of our error.
class MessageStream {
 public:
  // buffer_ and size_ are declared before file_, so their defaults are set before open_memstream
  // receives their addresses.
  MessageStream() : file_(open_memstream(&buffer_, &size_)) {}
  ~MessageStream() {
    // The stream must be closed before its buffer is freed, because closing may still write to it.
    if (file_) std::fclose(file_);
    std::free(buffer_);
  }
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;
  FILE* file() const { return file_ ? file_ : stderr; }
  std::string text() {
    if (!file_) return {};
    // buffer_ and size_ are current only after a flush.
    std::fflush(file_);
    std::string out(buffer_ ? buffer_ : "", size_);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  FILE* file_ = nullptr;
};

// One qhull run; frees qhull's memory on every path.
class Qhull {
 public:
  explicit Qhull(FILE* errors) { qh_zero(&qh_, errors); }
  ~Qhull() {
    int curlong = 0, totlong = 0;
    // This call releases qhull's long allocations and leaves the short ones, which qh_memfreeshort
    // then frees.
    qh_freeqhull(&qh_, !qh_ALL);
    qh_memfreeshort(&qh_, &curlong, &totlong);
  }
  Qhull(const Qhull&) = delete;
  Qhull& operator=(const Qhull&) = delete;
  qhT* get() { return &qh_; }

 private:
  qhT qh_;
};

}  // namespace

ConvexHull remesh_convex_hull(std::span<const rz::vec3f> points, int32_t maxhullvert) {
  if (maxhullvert > 0 && maxhullvert < 4) {
    throw rz::InvalidValue(
        "maxhullvert must be at least 4 for a convex hull, or 0 or less for "
        "no limit; got " +
        std::to_string(maxhullvert) + ".");
  }
  if (points.size() < 4) {
    throw rz::RuntimeFailure("qhull cannot build a convex hull from " +
                             std::to_string(points.size()) +
                             " points: a 3-D hull needs at least 4.");
  }
  std::vector<coordT> coords(points.size() * 3);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      // Reports the index of the first bad point instead of letting NaN or infinity reach qhull.
      if (!std::isfinite(points[i][k])) {
        throw rz::RuntimeFailure("qhull cannot build a convex hull: point " + std::to_string(i) +
                                 " has a non-finite coordinate.");
      }
      coords[i * 3 + k] = points[i][k];
    }
  }
  std::string options = "qhull Qt";
  // TA stops after adding that many points to the initial simplex (4 vertices).
  if (maxhullvert > 4 && static_cast<std::size_t>(maxhullvert) < points.size()) {
    options += " TA" + std::to_string(maxhullvert - 4);
  }
  // Declared before run so that it is destroyed after it; qhull holds this stream while it is
  // being freed.
  MessageStream messages;
  Qhull run(messages.file());
  qhT* qh = run.get();
  // False leaves ownership of coords with the vector, which therefore has to outlive run.
  const int status = qh_new_qhull(qh, 3, static_cast<int>(points.size()), coords.data(), False,
                                  options.data(), nullptr, messages.file());
  if (status != 0) {
    std::string text = messages.text();
    throw rz::RuntimeFailure("qhull failed to compute the convex hull" +
                             (text.empty() ? std::string(".") : ": " + text));
  }
  // Triangles by input point id, oriented by qhull's outward facet normal.
  std::vector<int32_t> corners;
  // The qhull macros below refer to qh, facet, vertex and vertexp by name, so these locals cannot
  // be renamed.
  facetT* facet;
  FORALLfacets {
    if (facet->upperdelaunay || !facet->simplicial) continue;
    int32_t tri[3];
    int k = 0;
    vertexT *vertex, **vertexp;
    FOREACHvertex_(facet->vertices) {
      // Counting goes on past three without writing, so a larger facet cannot overrun tri and is
      // skipped afterwards.
      if (k < 3) tri[k] = qh_pointid(qh, vertex->point);
      ++k;
    }
    if (k != 3) continue;
    const auto p = [&](int32_t id) {
      return std::array<double, 3>{coords[id * 3], coords[id * 3 + 1], coords[id * 3 + 2]};
    };
    const auto a = p(tri[0]), b = p(tri[1]), c = p(tri[2]);
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    if (n[0] * facet->normal[0] + n[1] * facet->normal[1] + n[2] * facet->normal[2] < 0.0) {
      std::swap(tri[1], tri[2]);
    }
    corners.insert(corners.end(), tri, tri + 3);
  }
  std::map<int32_t, int32_t> remap;  // ordered: vertices keep the input order
  // Repeated ids collapse here. Corners 7,2,9,2,7,5 give keys 2,5,7,9, numbered 0 to 3, and
  // indices 2,0,3,0,2,1.
  for (const int32_t id : corners) remap.emplace(id, 0);
  ConvexHull hull;
  hull.vertices.reserve(remap.size());
  for (auto& [id, index] : remap) {
    index = static_cast<int32_t>(hull.vertices.size());
    hull.vertices.push_back(points[id]);
  }
  hull.indices.reserve(corners.size());
  for (const int32_t id : corners) hull.indices.push_back(remap.at(id));
  return hull;
}

}  // namespace rirura
