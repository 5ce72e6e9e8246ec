#include "rirura/geometry/convex_decomposition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/mesh.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using Vec = rz::vec3f;

struct Box {
  Vec lo, hi;
};

// Möller–Trumbore; counts crossings of a ray in a fixed skewed direction (avoids edge hits).
bool inside_solid(const Vec& p, std::span<const Vec> v, std::span<const int32_t> idx) {
  const Vec d = rz::normalize(Vec(0.0123457f, 0.0371113f, 1.0f));
  int crossings = 0;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const Vec a = v[size_t(idx[t])], b = v[size_t(idx[t + 1])], c = v[size_t(idx[t + 2])];
    const Vec e1 = b - a, e2 = c - a;
    const Vec h = rz::cross(d, e2);
    const float det = rz::dot(e1, h);
    if (std::fabs(det) < 1e-12f) continue;
    const float f = 1.0f / det;
    const Vec s = p - a;
    const float u = f * rz::dot(s, h);
    if (u < 0.0f || u > 1.0f) continue;
    const Vec q = rz::cross(s, e1);
    const float w = f * rz::dot(d, q);
    if (w < 0.0f || u + w > 1.0f) continue;
    if (f * rz::dot(e2, q) > 0.0f) ++crossings;
  }
  return crossings % 2 == 1;
}

// The triangle clipped to the box (Sutherland–Hodgman over six planes).
std::vector<Vec> clip(const Vec& a, const Vec& b, const Vec& c, const Box& box) {
  std::vector<Vec> poly{a, b, c}, next;
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      const float bound = side == 0 ? box.lo[axis] : box.hi[axis];
      auto keep = [&](const Vec& p) { return side == 0 ? p[axis] >= bound : p[axis] <= bound; };
      next.clear();
      for (std::size_t i = 0; i < poly.size(); ++i) {
        const Vec& p = poly[i];
        const Vec& q = poly[(i + 1) % poly.size()];
        const bool kp = keep(p), kq = keep(q);
        if (kp) next.push_back(p);
        if (kp != kq) {
          const float t = (bound - p[axis]) / (q[axis] - p[axis]);
          Vec x = p + (q - p) * t;
          x[axis] = bound;
          next.push_back(x);
        }
      }
      poly.swap(next);
      if (poly.empty()) return poly;
    }
  }
  return poly;
}

struct Piece {
  Box box;
  int depth = 0;
  std::vector<int32_t> triangles;  // triangle numbers touching the box
  std::vector<Vec> points;         // hull input: clipped surface and box corners inside
  std::vector<Vec> samples;        // points of the cut faces inside the solid
  std::vector<std::array<Vec, 3>> surface;  // the solid's surface inside the box
  ConvexHull hull;
  bool valid = false;
  double concavity = 0.0;
};

// How far the hull strays from the part: the largest distance from a point of the hull's surface
// (vertices and face centres) to the nearest sample of the part's surface.
// Squared distance from p to the triangle abc (closest point by Voronoi regions).
float distance_sq(const Vec& p, const std::array<Vec, 3>& t) {
  const Vec &a = t[0], &b = t[1], &c = t[2];
  const Vec ab = b - a, ac = c - a, ap = p - a;
  const float d1 = rz::dot(ab, ap), d2 = rz::dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return rz::length_sq(ap);
  const Vec bp = p - b;
  const float d3 = rz::dot(ab, bp), d4 = rz::dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return rz::length_sq(bp);
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return rz::length_sq(p - (a + ab * (d1 / (d1 - d3))));
  const Vec cp = p - c;
  const float d5 = rz::dot(ab, cp), d6 = rz::dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return rz::length_sq(cp);
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return rz::length_sq(p - (a + ac * (d2 / (d2 - d6))));
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    return rz::length_sq(p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))));
  }
  const float denom = 1.0f / (va + vb + vc);
  return rz::length_sq(p - (a + ab * (vb * denom) + ac * (vc * denom)));
}

double concavity_of(const ConvexHull& hull, std::span<const std::array<Vec, 3>> surface,
                    std::span<const Vec> samples) {
  std::vector<Vec> probes = hull.vertices;
  for (std::size_t f = 0; f + 2 < hull.indices.size(); f += 3) {
    probes.push_back((hull.vertices[size_t(hull.indices[f])] +
                      hull.vertices[size_t(hull.indices[f + 1])] +
                      hull.vertices[size_t(hull.indices[f + 2])]) /
                     3.0f);
  }
  double worst = 0.0;
  for (const Vec& p : probes) {
    float nearest = std::numeric_limits<float>::max();
    for (const Vec& q : samples) nearest = std::min(nearest, rz::length_sq(p - q));
    for (const auto& t : surface) nearest = std::min(nearest, distance_sq(p, t));
    worst = std::max(worst, double(std::sqrt(nearest)));
  }
  return worst;
}

class Decomposer {
 public:
  Decomposer(std::span<const Vec> v, std::span<const int32_t> idx, const ConvexDecompositionSettings& s)
      : v_(v), idx_(idx), s_(s) {}

  Piece make(const Box& box, int depth, std::span<const int32_t> candidates) const {
    Piece piece;
    piece.box = box;
    piece.depth = depth;
    for (int32_t t : candidates) {
      const Vec a = v_[size_t(idx_[3 * size_t(t)])], b = v_[size_t(idx_[3 * size_t(t) + 1])],
                c = v_[size_t(idx_[3 * size_t(t) + 2])];
      const std::vector<Vec> poly = clip(a, b, c, box);
      if (poly.empty()) continue;
      piece.triangles.push_back(t);
      for (const Vec& p : poly) piece.points.push_back(p);
      for (std::size_t k = 1; k + 1 < poly.size(); ++k) {
        piece.surface.push_back({poly[0], poly[k], poly[k + 1]});
      }
    }
    for (int corner = 0; corner < 8; ++corner) {
      const Vec p((corner & 1) ? box.hi[0] : box.lo[0], (corner & 2) ? box.hi[1] : box.lo[1],
                  (corner & 4) ? box.hi[2] : box.lo[2]);
      if (inside_solid(p, v_, idx_)) piece.points.push_back(p);
    }
    // The cut faces belong to the part's surface too: a grid on each box face, where solid.
    constexpr int kGrid = 8;
    for (int axis = 0; axis < 3; ++axis) {
      const int u = (axis + 1) % 3, w = (axis + 2) % 3;
      for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < kGrid; ++i) {
          for (int j = 0; j < kGrid; ++j) {
            Vec p;
            p[axis] = side == 0 ? box.lo[axis] : box.hi[axis];
            p[u] = box.lo[u] + (box.hi[u] - box.lo[u]) * (float(i) + 0.5f) / float(kGrid);
            p[w] = box.lo[w] + (box.hi[w] - box.lo[w]) * (float(j) + 0.5f) / float(kGrid);
            if (inside_solid(p, v_, idx_)) piece.samples.push_back(p);
          }
        }
      }
    }
    if (piece.points.size() < 4) return piece;
    try {
      piece.hull = remesh_convex_hull(piece.points);
      piece.valid = true;
      piece.concavity = concavity_of(piece.hull, piece.surface, piece.samples);
    } catch (const rz::RuntimeFailure&) {
      piece.valid = false;  // flat or degenerate: no volume to cover
    }
    return piece;
  }

  ConvexDecomposition run() {
    Box all{v_[0], v_[0]};
    for (const Vec& p : v_) {
      for (int k = 0; k < 3; ++k) {
        all.lo[k] = std::min(all.lo[k], p[k]);
        all.hi[k] = std::max(all.hi[k], p[k]);
      }
    }
    diag_ = double(rz::length(all.hi - all.lo));
    if (!(diag_ > 0.0)) return {};
    std::vector<int32_t> every(idx_.size() / 3);
    std::iota(every.begin(), every.end(), 0);
    std::vector<Piece> pieces;
    if (Piece root = make(all, 0, every); root.valid) pieces.push_back(std::move(root));
    const double limit = s_.threshold * diag_;
    while (true) {
      if (s_.max_parts > 0 && int(pieces.size()) >= s_.max_parts) break;
      int worst = -1;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].concavity > limit && pieces[i].depth < s_.max_depth &&
            (worst < 0 || pieces[i].concavity > pieces[size_t(worst)].concavity)) {
          worst = int(i);
        }
      }
      if (worst < 0) break;
      std::optional<std::pair<Piece, Piece>> best;
      double best_score = std::numeric_limits<double>::max();
      const Piece& p = pieces[size_t(worst)];
      for (int axis = 0; axis < 3; ++axis) {
        const float lo = p.box.lo[axis], hi = p.box.hi[axis];
        if (!(hi - lo > 1e-6f * float(diag_))) continue;
        for (int k = 1; k <= s_.candidates_per_axis; ++k) {
          const float at = lo + (hi - lo) * float(k) / float(s_.candidates_per_axis + 1);
          Box left = p.box, right = p.box;
          left.hi[axis] = at;
          right.lo[axis] = at;
          Piece a = make(left, p.depth + 1, p.triangles), b = make(right, p.depth + 1, p.triangles);
          const double score = std::max(a.valid ? a.concavity : 0.0, b.valid ? b.concavity : 0.0) +
                               1e-3 * ((a.valid ? a.concavity : 0.0) + (b.valid ? b.concavity : 0.0));
          if (score < best_score) {
            best_score = score;
            best.emplace(std::move(a), std::move(b));
          }
        }
      }
      if (!best) {
        pieces[size_t(worst)].depth = s_.max_depth;  // nothing left to split
        continue;
      }
      Piece a = std::move(best->first), b = std::move(best->second);
      pieces.erase(pieces.begin() + worst);
      if (a.valid) pieces.push_back(std::move(a));
      if (b.valid) pieces.push_back(std::move(b));
    }
    if (s_.merge) merge(pieces, limit);
    ConvexDecomposition out;
    for (Piece& piece : pieces) {
      ConvexHull hull = std::move(piece.hull);
      if (s_.maxhullvert > 0 && int(hull.vertices.size()) > s_.maxhullvert) {
        hull = remesh_convex_hull(hull.vertices, std::max<int32_t>(4, s_.maxhullvert));
      }
      out.push_back({std::move(hull.vertices), std::move(hull.indices)});
    }
    return out;
  }

 private:
  void merge(std::vector<Piece>& pieces, double limit) const {
    bool merged = true;
    while (merged && pieces.size() > 1) {
      merged = false;
      for (std::size_t i = 0; i < pieces.size() && !merged; ++i) {
        for (std::size_t j = i + 1; j < pieces.size() && !merged; ++j) {
          Piece joint;
          joint.points = pieces[i].points;
          joint.points.insert(joint.points.end(), pieces[j].points.begin(), pieces[j].points.end());
          joint.samples = pieces[i].samples;
          joint.samples.insert(joint.samples.end(), pieces[j].samples.begin(), pieces[j].samples.end());
          joint.surface = pieces[i].surface;
          joint.surface.insert(joint.surface.end(), pieces[j].surface.begin(), pieces[j].surface.end());
          try {
            joint.hull = remesh_convex_hull(joint.points);
          } catch (const rz::RuntimeFailure&) {
            continue;
          }
          if (concavity_of(joint.hull, joint.surface, joint.samples) <= limit) {
            joint.valid = true;
            pieces[i] = std::move(joint);
            pieces.erase(pieces.begin() + std::ptrdiff_t(j));
            merged = true;
          }
        }
      }
    }
  }

  std::span<const Vec> v_;
  std::span<const int32_t> idx_;
  ConvexDecompositionSettings s_;
  double diag_ = 0.0;
};

uint64_t fnv(uint64_t h, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

constexpr char kMagic[8] = {'Y', 'C', 'D', 'C', '0', '0', '0', '1'};

}  // namespace

ConvexDecomposition decompose_convex(std::span<const rz::vec3f> vertices,
                                     std::span<const int32_t> indices,
                                     const ConvexDecompositionSettings& settings) {
  Mesh::validate_indices(vertices.size(), indices);
  if (vertices.empty() || indices.empty()) return {};
  return Decomposer(vertices, indices, settings).run();
}

std::vector<ConvexPart> split_mesh_components(const Mesh& mesh) {
  const std::vector<int32_t> canonical = mesh.canonical_vertex_ids();
  std::vector<int32_t> parent(mesh.vertices().size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int32_t x) {
    while (parent[size_t(x)] != x) x = parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
    return x;
  };
  const std::vector<int32_t>& idx = mesh.indices();
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const int32_t a = find(canonical[size_t(idx[t])]);
    for (int k = 1; k < 3; ++k) parent[size_t(find(canonical[size_t(idx[t + size_t(k)])]))] = a;
  }
  std::map<int32_t, std::size_t> component_of_root;
  std::vector<ConvexPart> parts;
  std::vector<std::map<int32_t, int32_t>> remap;
  for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
    const int32_t root = find(canonical[size_t(idx[t])]);
    auto [it, fresh] = component_of_root.emplace(root, parts.size());
    if (fresh) {
      parts.emplace_back();
      remap.emplace_back();
    }
    ConvexPart& part = parts[it->second];
    for (int k = 0; k < 3; ++k) {
      const int32_t vertex = idx[t + size_t(k)];
      auto [slot, added] = remap[it->second].emplace(vertex, int32_t(part.vertices.size()));
      if (added) part.vertices.push_back(mesh.vertices()[size_t(vertex)]);
      part.indices.push_back(slot->second);
    }
  }
  return parts;
}

namespace convex_cache {

std::string hash_inputs(const Mesh& mesh, const std::string& method, const RemeshOptions& settings) {
  uint64_t h = 1469598103934665603ull;
  h = fnv(h, mesh.vertices().data(), mesh.vertices().size() * sizeof(rz::vec3f));
  h = fnv(h, mesh.indices().data(), mesh.indices().size() * sizeof(int32_t));
  const int32_t extra[2] = {mesh.maxhullvert, mesh.is_solid ? 1 : 0};
  h = fnv(h, extra, sizeof extra);
  std::ostringstream text;
  text.precision(17);
  text << method;
  for (const auto& [key, value] : settings) {
    text << '\n' << key << '=' << value.index() << ':';
    std::visit([&](const auto& x) { text << x; }, value);
  }
  const std::string s = text.str();
  h = fnv(h, s.data(), s.size());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return method + "_" + hex;
}

std::function<void(const std::string& path)>& hit_hook() {
  static std::function<void(const std::string& path)> hook;
  return hook;
}

std::optional<ConvexDecomposition> try_load(const std::string& cache_dir, const std::string& key) {
  const std::filesystem::path path = std::filesystem::path(cache_dir) / (key + FILE_SUFFIX);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char magic[8];
  uint32_t count = 0;
  if (!in.read(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return std::nullopt;
  if (!in.read(reinterpret_cast<char*>(&count), 4) || count > (1u << 20)) return std::nullopt;
  ConvexDecomposition out(count);
  for (ConvexPart& part : out) {
    uint32_t nv = 0, ni = 0;
    if (!in.read(reinterpret_cast<char*>(&nv), 4) || nv > (1u << 24)) return std::nullopt;
    part.vertices.resize(nv);
    if (!in.read(reinterpret_cast<char*>(part.vertices.data()), std::streamsize(nv * sizeof(Vec)))) {
      return std::nullopt;
    }
    if (!in.read(reinterpret_cast<char*>(&ni), 4) || ni > (1u << 26)) return std::nullopt;
    part.indices.resize(ni);
    if (!in.read(reinterpret_cast<char*>(part.indices.data()), std::streamsize(ni * 4))) {
      return std::nullopt;
    }
    for (int32_t i : part.indices) {
      if (i < 0 || uint32_t(i) >= nv) return std::nullopt;
    }
  }
  in.close();
  if (hit_hook()) hit_hook()(path.string());
  return out;
}

void write(const std::string& cache_dir, const std::string& key,
           const ConvexDecomposition& decomposition) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  const fs::path target = fs::path(cache_dir) / (key + FILE_SUFFIX);
  const fs::path temporary = fs::path(cache_dir) / (key + FILE_SUFFIX + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw rz::RuntimeFailure("cannot write the mesh cache file '" + temporary.string() + "'");
    out.write(kMagic, 8);
    const auto count = uint32_t(decomposition.size());
    out.write(reinterpret_cast<const char*>(&count), 4);
    for (const ConvexPart& part : decomposition) {
      const auto nv = uint32_t(part.vertices.size()), ni = uint32_t(part.indices.size());
      out.write(reinterpret_cast<const char*>(&nv), 4);
      out.write(reinterpret_cast<const char*>(part.vertices.data()), std::streamsize(nv * sizeof(Vec)));
      out.write(reinterpret_cast<const char*>(&ni), 4);
      out.write(reinterpret_cast<const char*>(part.indices.data()), std::streamsize(ni * 4));
    }
    if (!out) throw rz::RuntimeFailure("cannot write the mesh cache file '" + temporary.string() + "'");
  }
  fs::rename(temporary, target, ec);
  if (ec) throw rz::RuntimeFailure("cannot write the mesh cache file '" + target.string() + "'");
}

}  // namespace convex_cache

std::optional<std::string>& cache_dir_meshes() {
  static std::optional<std::string> directory;
  return directory;
}

}  // namespace rirura
