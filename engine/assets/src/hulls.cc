/*
 * Turns collision meshes made of several pieces into sets of small convex hulls, for builder
 * shapes and for USD stages. Both paths label vertices by connected piece with component_labels
 * and then let piece_hulls build a hull per piece or per group of nearby pieces. Stage meshes with
 * too many pieces go through decompose_whole_mesh instead, which keeps its results in a disk cache
 * named by a hash of its input. Builder shapes are changed in place, while stage edits go to the
 * session layer.
 */
#include "assets/hulls.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "assets/constants.h"
#include "assets/errors.h"
#include "base/sha256.h"
#include "npz.h"
#include "python_error_names.h"
#include "rirura/geometry/convex_decomposition.h"
#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/mesh.h"
#include "text_forms.h"
#include "usd/prim.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::assets {

namespace fs = std::filesystem;
using rirura::GeoType;
using rirura::ShapeFlags;

// Creates the directory if needed; one that already exists is not an error. Without HOME the path
// is relative to the working directory. A failure here throws and also ends decompose_whole_mesh,
// whereas a failed cache write is ignored.
std::string hull_cache_dir() {
  const char* home = std::getenv("HOME");
  const fs::path dir = fs::path(home ? home : "") / "Library" / "Caches" / "yarvel" / "hulls";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw FileSystemError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + dir.string() + "'");
  return dir.string();
}

namespace {

// The digest serves as a file name for the cache. EVP_Digest sets size to the bytes it wrote, 20
// for SHA-1, so the unused rest of the buffer stays out of the text.
std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  return hex_text(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Callers name T explicitly, because the width of T is the width in the file and in the hash:
// append_le<float> adds four bytes even when the source is a double.
template <class T>
void append_le(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));  // the hosts we build for are little-endian
  out.append(raw, sizeof(T));
}

// Splits each polygon into a fan around its first corner and keeps the winding. A count of 4 with
// indices 5, 6, 7, 8 gives the triangles (5, 6, 7) and (5, 7, 8).
std::vector<rz::vec3i> triangulate(const std::vector<int64_t>& counts, const std::vector<int64_t>& idx) {
  std::vector<rz::vec3i> faces;
  // An empty counts list also takes this branch, since all_of over nothing is true, and the
  // indices are then read as plain triangles.
  const bool all_triangles = std::all_of(counts.begin(), counts.end(), [](int64_t c) { return c == 3; });
  if (all_triangles) {
    if (idx.size() % 3 != 0)
      throw InvalidAsset("cannot reshape array of size " + std::to_string(idx.size()) + " into shape (3)");
    for (size_t k = 0; k < idx.size(); k += 3)
      faces.emplace_back(int32_t(idx[k]), int32_t(idx[k + 1]), int32_t(idx[k + 2]));
    return faces;
  }
  size_t k = 0;
  for (int64_t c : counts) {
    for (int64_t j = 1; j + 1 < c; ++j) {
      const size_t b = k + size_t(j), e = k + size_t(j) + 1;
      if (e >= idx.size()) throw InvalidAsset("index " + std::to_string(e) + " is out of bounds for axis 0 with size " + std::to_string(idx.size()));
      faces.emplace_back(int32_t(idx[k]), int32_t(idx[b]), int32_t(idx[e]));
    }
    // Faces with one or two corners yield no triangle but must still move k past their indices, or
    // later faces would start at the wrong corner. A negative count moves it by nothing.
    k += size_t(std::max<int64_t>(c, 0));
  }
  return faces;
}

// Treats a missing entry, another dtype or a read error as no cache at all, so the caller computes
// the hulls again.
std::optional<HullList> read_cached(const std::string& path) {
  try {
    const auto entries = npz::read(path);
    const npz::Array& n = entries.at("n");
    int64_t count = 0;
    if (n.descr == "<i8") std::memcpy(&count, n.bytes.data(), 8);
    else if (n.descr == "<i4") { int32_t c32; std::memcpy(&c32, n.bytes.data(), 4); count = c32; }
    else return std::nullopt;
    HullList out;
    for (int64_t i = 0; i < count; ++i) {
      const npz::Array& v = entries.at("v" + std::to_string(i));
      const npz::Array& f = entries.at("f" + std::to_string(i));
      // The bytes are copied straight into float and int32 rows of 12 bytes, so any other dtype
      // has to be refused before the loops below.
      if (v.descr != "<f4" || f.descr != "<i4") return std::nullopt;
      Hull h;
      for (size_t k = 0; k + 12 <= v.bytes.size(); k += 12) {
        float xyz[3];
        std::memcpy(xyz, v.bytes.data() + k, 12);
        h.vertices.emplace_back(xyz[0], xyz[1], xyz[2]);
      }
      for (size_t k = 0; k + 12 <= f.bytes.size(); k += 12) {
        int32_t t[3];
        std::memcpy(t, f.bytes.data() + k, 12);
        h.triangles.emplace_back(t[0], t[1], t[2]);
      }
      out.push_back(std::move(h));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes the layout read_cached expects: the hull count "n", then "v0" and "f0", "v1" and "f1" and
// so on. Names and dtypes must change in both functions together.
void write_cached(const std::string& path, const HullList& hulls) {
  std::map<std::string, npz::Array> entries;
  // The empty shape makes "n" a scalar in the file.
  npz::Array n{"<i8", {}, {}};
  append_le<int64_t>(n.bytes, int64_t(hulls.size()));
  entries["n"] = n;
  for (size_t i = 0; i < hulls.size(); ++i) {
    npz::Array v{"<f4", {int64_t(hulls[i].vertices.size()), 3}, {}};
    for (const auto& p : hulls[i].vertices)
      for (unsigned k = 0; k < 3; ++k) append_le<float>(v.bytes, float(p[k]));
    npz::Array f{"<i4", {int64_t(hulls[i].triangles.size()), 3}, {}};
    for (const auto& t : hulls[i].triangles)
      for (unsigned k = 0; k < 3; ++k) append_le<int32_t>(f.bytes, t[k]);
    entries["v" + std::to_string(i)] = std::move(v);
    entries["f" + std::to_string(i)] = std::move(f);
  }
  try {
    npz::write(path, entries);
  } catch (const std::exception&) {
    // A cache that cannot be written only costs a later recomputation.
  }
}

}  // namespace

std::optional<HullList> decompose_whole_mesh(const std::vector<rz::vec3d>& points,
                                             const std::vector<int64_t>& counts,
                                             const std::vector<int64_t>& indices,
                                             const PassedNumber& max_hulls,
                                             const PassedNumber& max_hull_verts) {
  const std::vector<rz::vec3i> faces = triangulate(counts, indices);
  std::string keyed;
  // Points are hashed as floats because the decomposition gets them as floats. Inputs that differ
  // only below float precision give the same hulls and rightly share a cache file.
  for (const auto& p : points)
    for (unsigned k = 0; k < 3; ++k) append_le<float>(keyed, float(p[k]));
  for (const auto& t : faces)
    for (unsigned k = 0; k < 3; ++k) append_le<int32_t>(keyed, t[k]);
  // The threshold and the merge setting below are not part of the key. If they change, the "v2"
  // tag has to change too, or old cache files would keep supplying hulls made with the former
  // settings.
  keyed += "v2|" + max_hulls.text + "|" + max_hull_verts.text;
  const std::string path = (fs::path(hull_cache_dir()) / (sha1_hex(keyed) + ".npz")).string();
  std::error_code ec;
  // A file that exists but cannot be used falls through to the computation, and write_cached then
  // writes to the same path.
  if (fs::exists(path, ec))
    if (auto cached = read_cached(path)) return cached;

  rirura::ConvexDecomposition parts;
  try {
    std::vector<rz::vec3f> v;
    for (const auto& p : points) v.emplace_back(float(p[0]), float(p[1]), float(p[2]));
    std::vector<int32_t> idx;
    for (const auto& t : faces)
      for (unsigned k = 0; k < 3; ++k) idx.push_back(t[k]);
    rirura::ConvexDecompositionSettings settings;
    settings.threshold = 0.05;
    // Fractions are cut off, so a limit passed as 4.7 acts as 4, though its text still gives it a
    // cache key of its own.
    settings.max_parts = int(max_hulls.value);
    settings.merge = true;
    settings.maxhullvert = int32_t(max_hull_verts.value);
    parts = rirura::decompose_convex(v, idx, settings);
  } catch (const std::exception& e) {
    // The failure is logged but not cached, so the next call with the same mesh tries again.
    engine_log::write_line("[yarvel_engine] convex decomposition failed (" + python_error_name(e) + ": " +
                           e.what() + ")");
    return std::nullopt;
  }
  HullList out;
  for (const auto& part : parts) {
    // Fewer than four vertices cannot enclose a volume, so such a part would make a useless
    // collider.
    if (part.vertices.size() < 4 || part.indices.size() < 3) continue;
    Hull h;
    for (const auto& p : part.vertices) h.vertices.emplace_back(p[0], p[1], p[2]);
    for (size_t k = 0; k + 2 < part.indices.size(); k += 3)
      h.triangles.emplace_back(part.indices[k], part.indices[k + 1], part.indices[k + 2]);
    out.push_back(std::move(h));
  }
  if (out.empty()) return std::nullopt;
  write_cached(path, out);
  return out;
}

namespace {

// The convex hull of `v` with its corner points in input order; none when qhull cannot form it.
std::optional<Hull> hull_of(const std::vector<rz::vec3d>& v) {
  std::vector<rz::vec3f> vf;
  for (const auto& p : v) vf.emplace_back(float(p[0]), float(p[1]), float(p[2]));
  rirura::ConvexHull h;
  try {
    h = rirura::remesh_convex_hull(vf, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The hull's vertices are a subsequence of the input: map them back to the exact inputs.
  std::vector<size_t> keep;
  // Walks the input once and advances j on each match. Exact comparison works because hull corners
  // are copies of the float inputs: inputs a, b, c, d, e with hull a, c, d, e give keep 0, 2, 3,
  // 4. Of equal points the first is taken.
  size_t j = 0;
  for (size_t i = 0; i < vf.size() && j < h.vertices.size(); ++i)
    if (vf[i][0] == h.vertices[j][0] && vf[i][1] == h.vertices[j][1] && vf[i][2] == h.vertices[j][2]) {
      keep.push_back(i);
      ++j;
    }
  // An incomplete match would leave triangles pointing at the wrong corners, so the hull is given
  // up instead.
  if (keep.size() != h.vertices.size()) return std::nullopt;
  Hull out;
  // Position j in keep belongs to hull vertex j, so the triangle indices stay valid for the exact
  // points without renumbering.
  for (size_t i : keep) out.vertices.push_back(v[i]);
  for (size_t t = 0; t + 2 < h.indices.size(); t += 3)
    out.triangles.emplace_back(h.indices[t], h.indices[t + 1], h.indices[t + 2]);
  return out;
}

// Indices of the extreme points of `v` in up to `max_verts` fixed random directions.
std::vector<size_t> extreme_points(const std::vector<rz::vec3d>& v, int max_verts) {
  // The fixed seed makes repeated runs pick the same points. The sequence that normal_distribution
  // draws is left to the standard library, so another library may pick others.
  std::mt19937_64 rng(0);
  std::normal_distribution<double> normal;
  // Centring shifts all values for one direction by the same amount, so it does not alter the
  // ranking; it keeps the products small for points far from the origin.
  rz::vec3d mean(0.0);
  for (const auto& p : v)
    for (unsigned k = 0; k < 3; ++k) mean[k] += p[k] / double(v.size());
  // Several directions can pick the same point, so the result may be shorter than max_verts. The
  // set also returns the indices in ascending order.
  std::set<size_t> picked;
  for (int d = 0; d < max_verts; ++d) {
    const double dx = normal(rng), dy = normal(rng), dz = normal(rng);
    size_t best = 0;
    double best_value = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < v.size(); ++i) {
      const double value = dx * (v[i][0] - mean[0]) + dy * (v[i][1] - mean[1]) + dz * (v[i][2] - mean[2]);
      // The strict comparison keeps the lowest index when points tie.
      if (value > best_value) {
        best_value = value;
        best = i;
      }
    }
    picked.insert(best);
  }
  return std::vector<size_t>(picked.begin(), picked.end());
}

}  // namespace

// Builds one hull for each group of used points, in ascending group order. Groups that are too
// small or that form no hull are left out, so the result can be shorter than the number of labels,
// or empty.
HullList piece_hulls(const std::vector<rz::vec3d>& pts, const std::vector<int64_t>& ix,
                     const std::vector<int32_t>& labels, int max_verts, std::optional<int> max_hulls) {
  std::set<int64_t> used_set;
  for (int64_t i : ix) {
    // All indices are checked against both arrays up front, because the code below uses them as
    // subscripts without further tests.
    if (i < 0 || size_t(i) >= pts.size() || size_t(i) >= labels.size())
      throw InvalidAsset("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                         std::to_string(std::min(pts.size(), labels.size())));
    used_set.insert(i);
  }
  const std::vector<int64_t> used(used_set.begin(), used_set.end());
  std::vector<int64_t> groups;
  for (int64_t u : used) groups.push_back(labels[size_t(u)]);
  // No limit and a limit of 0 both mean no merging: each label then stays a group of its own.
  if (max_hulls && *max_hulls != 0 && !used.empty()) {
    std::vector<int64_t> uniq(groups);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    std::vector<size_t> inv;
    // Maps each used vertex to the rank of its label. Labels 7, 2, 7 give uniq 2, 7 and inv 1, 0,
    // 1, so sparse labels can index the dense arrays below.
    for (int64_t g : groups) inv.push_back(size_t(std::lower_bound(uniq.begin(), uniq.end(), g) - uniq.begin()));
    std::vector<rz::vec3d> cen(uniq.size(), rz::vec3d(0.0));
    std::vector<double> members(uniq.size(), 0.0);
    for (size_t i = 0; i < used.size(); ++i) {
      for (unsigned k = 0; k < 3; ++k) cen[inv[i]][k] += pts[size_t(used[i])][k];
      members[inv[i]] += 1.0;
    }
    // Each label in uniq came from at least one used vertex, so members is at least 1 and the
    // division is defined.
    for (size_t p = 0; p < cen.size(); ++p)
      for (unsigned k = 0; k < 3; ++k) cen[p][k] /= members[p];
    rz::vec3d lo(std::numeric_limits<double>::infinity()), hi(-std::numeric_limits<double>::infinity());
    for (const auto& c : cen)
      for (unsigned k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], c[k]);
        hi[k] = std::max(hi[k], c[k]);
      }
    // The lower bound keeps the cell size above zero when all piece centres coincide.
    const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-6});
    // Pieces whose centres share a grid cell become one group. The grid starts at 1/64 of the span
    // and grows by a quarter until the occupied cells fit a limit of one or more. After 19 steps
    // the cell is about 1.08 spans wide (1.25^19 is about 69.4), which leaves a single cell.
    double cell = span / 64.0;
    std::vector<int64_t> gi(cen.size());
    for (;;) {
      std::vector<std::array<int64_t, 3>> keys;
      for (const auto& c : cen)
        keys.push_back({int64_t(std::floor((c[0] - lo[0]) / cell)), int64_t(std::floor((c[1] - lo[1]) / cell)),
                        int64_t(std::floor((c[2] - lo[2]) / cell))});
      std::vector<std::array<int64_t, 3>> gk(keys);
      std::sort(gk.begin(), gk.end());
      gk.erase(std::unique(gk.begin(), gk.end()), gk.end());
      for (size_t p = 0; p < keys.size(); ++p)
        gi[p] = int64_t(std::lower_bound(gk.begin(), gk.end(), keys[p]) - gk.begin());
      if (int64_t(gk.size()) <= *max_hulls) break;
      cell *= 1.25;
    }
    // From here on groups holds cell numbers instead of labels, and the code below works the same
    // with either.
    for (size_t i = 0; i < used.size(); ++i) groups[i] = gi[inv[i]];
  }
  std::set<int64_t> distinct(groups.begin(), groups.end());
  HullList out;
  for (int64_t g : distinct) {
    std::vector<rz::vec3d> v;
    for (size_t i = 0; i < used.size(); ++i)
      if (groups[i] == g) v.push_back(pts[size_t(used[i])]);
    // Points are thinned before the hull is made, which bounds its corner count: corners are a
    // subset of the points given. The reduced hull lies inside the full one.
    if (int(v.size()) > max_verts) {
      std::vector<rz::vec3d> reduced;
      for (size_t i : extreme_points(v, max_verts)) reduced.push_back(v[i]);
      v = std::move(reduced);
    }
    if (v.size() < 4) continue;
    // A flat or otherwise degenerate group yields no hull and is skipped without failing the rest.
    if (auto h = hull_of(v)) out.push_back(std::move(*h));
  }
  return out;
}

// Joins each corner with the first corner of its face, which connects all corners of a face and,
// through shared vertices, neighbouring faces. Triangles (0, 1, 2) and (3, 4, 5) give labels 0, 0,
// 0, 1, 1, 1. Vertices no face uses get a label of their own. Pieces that touch in space but share
// no vertex index stay apart.
std::vector<int32_t> component_labels(int64_t vertex_count, const std::vector<int64_t>& ix,
                                       const std::vector<int64_t>& first) {
  if (ix.size() != first.size()) throw InvalidAsset("face vertex counts do not match the indices");
  std::vector<int64_t> parent(size_t(std::max<int64_t>(vertex_count, 0)));
  std::iota(parent.begin(), parent.end(), 0);
  // Follows parents to the root and points each visited vertex at its grandparent on the way,
  // which keeps later searches short.
  auto find = [&](int64_t x) {
    while (parent[size_t(x)] != x) x = parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
    return x;
  };
  for (size_t k = 0; k < ix.size(); ++k) {
    const int64_t a = ix[k], b = first[k];
    if (a < 0 || b < 0 || a >= vertex_count || b >= vertex_count)
      throw InvalidAsset("vertex index " + std::to_string(std::max(a, b)) + " outside the mesh");
    const int64_t ra = find(a), rb = find(b);
    // Linking the higher root under the lower one is what keeps each root the lowest vertex of its
    // component, as the numbering below requires.
    if (ra != rb) parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
  }
  // Roots are the lowest vertex of each component, so numbering roots in vertex order numbers
  // components by their lowest vertex.
  std::vector<int32_t> labels(parent.size());
  std::map<int64_t, int32_t> number;
  for (int64_t v = 0; v < vertex_count; ++v) {
    const int64_t r = find(v);
    // The size is read before the insertion, so the first new root gets 0 and the next 1; a known
    // root keeps its number.
    auto it = number.try_emplace(r, int32_t(number.size())).first;
    labels[size_t(v)] = it->second;
  }
  return labels;
}

// Replaces large mesh colliders of two or more pieces by grouped hulls and returns the shapes it
// changed. Shapes that are not meshes, are small, are one connected piece or give no hull are left
// untouched.
std::vector<int> big_link_piece_hulls(rirura::ModelBuilder& b, const std::vector<int>& colliders) {
  std::vector<int> done;
  for (int si : colliders) {
    const auto* src = dynamic_cast<const rirura::Mesh*>(b.shape_source.at(size_t(si)).get());
    if (!src || src->vertices().size() < 8 || src->indices().size() < 3) continue;
    const rz::vec3f scale = b.shape_scale[size_t(si)];
    // The scale is baked into the points, so sizes compare in scaled units and the new hulls need
    // no scale of their own.
    std::vector<rz::vec3d> v;
    for (const auto& p : src->vertices())
      v.emplace_back(double(p[0]) * double(scale[0]), double(p[1]) * double(scale[1]), double(p[2]) * double(scale[2]));
    rz::vec3d lo(std::numeric_limits<double>::infinity()), hi(-std::numeric_limits<double>::infinity());
    for (const auto& p : v)
      for (unsigned k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    if (std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) < ARTIC_BIG_LINK_M) continue;
    const std::vector<int64_t> ix(src->indices().begin(), src->indices().end());
    std::vector<int64_t> first;
    // k - k % 3 is the first corner of the triangle that holds corner k; for k = 7 that is 6.
    for (size_t k = 0; k < ix.size(); ++k) first.push_back(ix[k - k % 3]);
    const std::vector<int32_t> labels = component_labels(int64_t(v.size()), ix, first);
    // Counts labels through the indices, because unused vertices carry labels of their own and
    // would make a single piece look like several.
    std::set<int32_t> pieces;
    for (int64_t i : ix) pieces.insert(labels[size_t(i)]);
    if (pieces.size() < 2) continue;
    const HullList hulls = piece_hulls(v, ix, labels, 64, ARTIC_BIG_LINK_HULLS);
    if (hulls.empty()) continue;
    // The hulls take over the contact material of the original. Zero density keeps them from
    // adding mass to the body.
    rirura::ShapeConfig cfg;
    cfg.mu = b.shape_material_mu[size_t(si)];
    cfg.ke = b.shape_material_ke[size_t(si)];
    cfg.kd = b.shape_material_kd[size_t(si)];
    cfg.kf = b.shape_material_kf[size_t(si)];
    cfg.is_visible = false;
    cfg.density = 0.0;
    // Body and transform are copied, not referenced, because adding shapes below can grow the
    // builder's arrays.
    const int body = b.shape_body[size_t(si)];
    const rz::transformf xf = b.shape_transform[size_t(si)];
    auto mesh_of = [](const Hull& h) {
      std::vector<rz::vec3f> hv;
      for (const auto& p : h.vertices) hv.emplace_back(float(p[0]), float(p[1]), float(p[2]));
      std::vector<int32_t> hf;
      for (const auto& t : h.triangles)
        for (unsigned k = 0; k < 3; ++k) hf.push_back(t[k]);
      rirura::MeshOptions options;
      options.compute_inertia = false;
      return std::make_shared<rirura::Mesh>(std::move(hv), std::move(hf), options);
    };
    // A visible mesh stays for drawing with its shape collisions switched off, and all hulls are
    // added beside it. A hidden one gives its slot to the first hull: with five hulls, one reuses
    // the slot and four are added.
    const bool visible = rirura::has_flag(b.shape_flags[size_t(si)], ShapeFlags::VISIBLE);
    size_t rest_from = 0;
    if (visible) {
      b.shape_flags[size_t(si)] &= ~rirura::to_int(ShapeFlags::COLLIDE_SHAPES);
    } else {
      b.shape_source[size_t(si)] = mesh_of(hulls[0]);
      // The hull points already include the old scale; leaving it in place would apply it twice.
      b.shape_scale[size_t(si)] = rz::vec3f(1.0f, 1.0f, 1.0f);
      rest_from = 1;
    }
    for (size_t h = rest_from; h < hulls.size(); ++h) {
      rirura::ShapeOptions options;
      options.xform = xf;
      options.cfg = cfg;
      const int k = b.add_shape_convex_hull(body, mesh_of(hulls[h]), std::nullopt, options);
      // New shapes join the collision group of the original, so the same group filtering applies
      // to them.
      b.shape_collision_group[size_t(k)] = b.shape_collision_group[size_t(si)];
    }
    // The slot now holds a hull, so its type has to match the new source.
    if (!visible) b.shape_type[size_t(si)] = rirura::to_int(GeoType::CONVEX_MESH);
    done.push_back(si);
  }
  if (!done.empty())
    engine_log::write_line("[yarvel_engine] " + std::to_string(done.size()) +
                           " large link collider(s) kept as grouped piece hulls (not one hull)");
  return done;
}

namespace {

// Accepts a value stored as token or as string, so the approximation name matches either way;
// other types give empty text.
std::string value_text(const usd::Value& v) {
  if (auto t = v.get<usd::Token>()) return t->text;
  if (auto s = v.get<std::string>()) return *s;
  return {};
}

// Returns the fallback when the attribute is missing, not authored, not a number or 0. Other
// numbers lose their fraction.
int authored_limit(const usd::Prim& prim, const char* name, int fallback) {
  const usd::Attribute a = prim.get_attribute(name);
  if (!a.is_valid() || !a.has_authored_value()) return fallback;
  const usd::Value v = a.get();
  std::optional<double> number;
  if (auto i = v.get<int64_t>()) number = double(*i);
  else if (auto d = v.get<double>()) number = *d;
  if (!number || *number == 0.0) return fallback;
  return int(*number);
}

// Finds the nearest instance above the prim, or an invalid prim when there is none. The prim
// itself is not tested.
usd::Prim instance_ancestor(const usd::Prim& prim) {
  for (usd::Prim p = prim.get_parent(); p.is_valid(); p = p.get_parent())
    if (p.is_instance()) return p;
  return {};
}

std::string record_text(const CapRecord& r) {
  return "(" + common::python_text_repr(std::get<0>(r)) + ", " + std::to_string(std::get<1>(r)) + ", " +
         std::to_string(std::get<2>(r)) + ")";
}

}  // namespace

// Replaces "convexDecomposition" on meshes of several pieces by explicit hulls and returns a
// record for each mesh changed. Paths are collected first because the edits below add prims and
// end instancing, which would disturb a traversal in progress.
std::vector<CapRecord> cap_convex_decompositions(const usd::Stage::Ptr& stage) {
  std::vector<usd::Path> targets;
  for (const usd::Prim& p : usd::PrimRange(stage->get_pseudo_root(), usd::traverse_instance_proxies())) {
    if (!p.is_a("Mesh") || !p.has_api("PhysicsMeshCollisionAPI")) continue;
    const usd::Attribute a = p.get_attribute("physics:approximation");
    if (a.is_valid() && value_text(a.get()) == "convexDecomposition") targets.push_back(p.get_path());
  }
  std::vector<CapRecord> changed;
  for (const usd::Path& path : targets) {
    usd::Prim prim = stage->get_prim_at_path(path);
    // Prims inside an instance cannot be edited, so the instance is first made an ordinary prim.
    // The prim is then fetched again, as the old object still stands for the proxy.
    if (prim.is_valid() && prim.is_instance_proxy()) {
      if (usd::Prim instance = instance_ancestor(prim); instance.is_valid()) {
        usd::EditContext edit(stage, stage->get_session_layer());
        instance.set_instanceable(false);
      }
      prim = stage->get_prim_at_path(path);
    }
    if (!prim.is_valid() || prim.is_instance_proxy()) continue;
    const usd::Attribute approximation = prim.get_attribute("physics:approximation");
    const auto points = prim.get_attribute("points").get<std::vector<usd::gf::Vec3f>>();
    const auto counts = prim.get_attribute("faceVertexCounts").get<std::vector<int>>();
    const auto indices = prim.get_attribute("faceVertexIndices").get<std::vector<int>>();
    if (!points || !counts || !indices || points->empty() || counts->empty() || indices->empty()) continue;
    const std::vector<int64_t> cnt(counts->begin(), counts->end());
    const std::vector<int64_t> ix(indices->begin(), indices->end());
    // Repeats the first vertex of each face for all its corners, as component_labels expects.
    // Counts 3, 4 with indices 5 to 11 give 5, 5, 5, 8, 8, 8, 8.
    std::vector<int64_t> first;
    {
      int64_t start = 0;
      for (int64_t c : cnt) {
        if (c < 0) throw InvalidAsset("negative dimensions are not allowed");
        if (start >= int64_t(ix.size()))
          throw InvalidAsset("index " + std::to_string(start) + " is out of bounds for axis 0 with size " +
                             std::to_string(ix.size()));
        first.insert(first.end(), size_t(c), ix[size_t(start)]);
        start += c;
      }
    }
    std::vector<int32_t> labels;
    try {
      labels = component_labels(int64_t(points->size()), ix, first);
    } catch (const std::exception&) {
      continue;
    }
    std::set<int32_t> distinct;
    for (int64_t i : ix) distinct.insert(labels[size_t(i)]);
    const int pieces = int(distinct.size());
    const int max_hulls = authored_limit(prim, "physxConvexDecompositionCollision:maxConvexHulls", 32);
    const int max_verts = authored_limit(prim, "physxConvexDecompositionCollision:hullVertexLimit", 64);
    // A mesh in one connected piece keeps its authored approximation and gets no record.
    if (pieces <= 1) continue;
    std::vector<rz::vec3d> pts;
    for (const auto& p : *points) pts.emplace_back(p[0], p[1], p[2]);
    // The longest side of the box around the mesh's own points; transforms on the prim or its
    // parents are not applied.
    double ext = 0.0;
    for (unsigned k = 0; k < 3; ++k) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (const auto& p : pts) {
        lo = std::min(lo, p[k]);
        hi = std::max(hi, p[k]);
      }
      ext = std::max(ext, hi - lo);
    }
    std::optional<HullList> hulls;
    // A hull per piece follows the shape best and needs no decomposition, so it is used while the
    // pieces fit the limit. Large meshes also go this way, but with their pieces merged down to
    // BIG_COLLIDER_HULLS.
    if (pieces <= max_hulls || ext > BIG_COLLIDER_M) {
      hulls = piece_hulls(pts, ix, labels, max_verts,
                          ext > BIG_COLLIDER_M ? std::optional<int>(BIG_COLLIDER_HULLS) : std::nullopt);
    } else {
      hulls = decompose_whole_mesh(pts, cnt, ix, max_hulls, max_verts);
    }
    int count = 1;
    {
      // The block limits the session-layer edit target to these edits; leaving it restores the
      // previous target, also when something throws.
      usd::EditContext edit(stage, stage->get_session_layer());
      if (!hulls || hulls->size() <= 1) {
        approximation.set(usd::Value::token("convexHull"));
      } else {
        // The hulls below take over the collisions; if the mesh kept its own, contacts would be
        // generated twice.
        prim.create_attribute("physics:collisionEnabled", "bool", false).set(usd::Value(false));
        for (size_t i = 0; i < hulls->size(); ++i) {
          const Hull& h = (*hulls)[i];
          // As children of the mesh the hulls inherit its transform, so their points can stay in
          // mesh coordinates.
          const usd::Prim child = stage->define_prim(path.append_child("YarvelHull" + std::to_string(i)), "Mesh");
          std::vector<usd::gf::Vec3f> hv;
          for (const auto& p : h.vertices) hv.emplace_back(float(p[0]), float(p[1]), float(p[2]));
          std::vector<int> fc(h.triangles.size(), 3), fi;
          for (const auto& t : h.triangles)
            for (unsigned k = 0; k < 3; ++k) fi.push_back(t[k]);
          child.create_attribute("points", "point3f[]", false).set(usd::Value(hv));
          child.create_attribute("faceVertexCounts", "int[]", false).set(usd::Value(fc));
          child.create_attribute("faceVertexIndices", "int[]", false).set(usd::Value(fi));
          // Guide geometry is not drawn by default and stays out of bounds taken over purpose
          // "default", such as world_bound.
          child.create_attribute("purpose", "token", false, true).set(usd::Value::token("guide"));
          child.apply_api("PhysicsCollisionAPI");
          child.apply_api("PhysicsMeshCollisionAPI");
          child.create_attribute("physics:approximation", "token", false, true).set(usd::Value::token("convexHull"));
        }
        count = int(hulls->size());
      }
    }
    changed.emplace_back(path.str(), pieces, count);
  }
  if (!changed.empty()) {
    std::string shown = "[";
    // Lists at most four records to keep the log line short; the returned vector holds them all.
    for (size_t i = 0; i < std::min<size_t>(4, changed.size()); ++i) shown += (i ? ", " : "") + record_text(changed[i]);
    engine_log::write_line("[yarvel_engine] convex decomposition of the whole mesh (PhysX-style): " + shown + "]");
  }
  return changed;
}

}  // namespace yarvel::engine::assets
