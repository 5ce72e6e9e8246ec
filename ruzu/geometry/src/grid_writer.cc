#include "grid_writer.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace rz::geometry::nvdb {
namespace {

using nanovdb::Coord;
using nanovdb::CoordBBox;

Coord upper_origin(const Coord& c) { return c & ~4095; }
Coord lower_origin(const Coord& c) { return c & ~127; }

uint32_t upper_slot(const Coord& c) {
  return (uint32_t((c[0] & 4095) >> 7) << 10) | (uint32_t((c[1] & 4095) >> 7) << 5) |
         uint32_t((c[2] & 4095) >> 7);
}
uint32_t lower_slot(const Coord& c) {
  return (uint32_t((c[0] & 127) >> 3) << 8) | (uint32_t((c[1] & 127) >> 3) << 4) |
         uint32_t((c[2] & 127) >> 3);
}
uint32_t leaf_slot(const Coord& c) {
  return (uint32_t(c[0] & 7) << 6) | (uint32_t(c[1] & 7) << 3) | uint32_t(c[2] & 7);
}

// Upper origin, lower origin, leaf origin and the voxel itself, for the breadth-first order.
auto sort_key(const Coord& c) {
  const Coord u = upper_origin(c), l = lower_origin(c), f = c & ~7;
  return std::tuple(u[0], u[1], u[2], l[0], l[1], l[2], f[0], f[1], f[2], c[0], c[1], c[2]);
}

void expand(CoordBBox& box, const CoordBBox& other) {
  for (int a = 0; a < 3; ++a) {
    box[0][a] = std::min(box[0][a], other[0][a]);
    box[1][a] = std::max(box[1][a], other[1][a]);
  }
}

CoordBBox active_box(const LeafTopology& leaf) {
  CoordBBox box;
  for (auto it = leaf.active.beginOn(); it; ++it) {
    const uint32_t n = *it;
    const Coord c = leaf.origin + Coord(int32_t(n >> 6), int32_t((n >> 3) & 7), int32_t(n & 7));
    expand(box, CoordBBox(c, c));
  }
  return box;
}

// The world-space box of the index box's corners, voxels counted to their far faces.
nanovdb::BBox<nanovdb::Vec3d> world_box(const CoordBBox& box, const nanovdb::Map& map) {
  nanovdb::BBox<nanovdb::Vec3d> out;
  for (int corner = 0; corner < 8; ++corner) {
    nanovdb::Vec3d p;
    for (int a = 0; a < 3; ++a) p[a] = (corner >> a) & 1 ? box[1][a] + 1.0 : box[0][a];
    const nanovdb::Vec3d w = map.applyMap(p);
    for (int a = 0; a < 3; ++a) {
      out[0][a] = std::min(out[0][a], w[a]);
      out[1][a] = std::max(out[1][a], w[a]);
    }
  }
  return out;
}

enum class Numbering { kValues, kDense, kOnIndex };

template <class BuildT>
struct Layout {
  using Root = typename nanovdb::NanoRoot<BuildT>::DataType;
  using Tile = typename Root::Tile;
  using Upper = typename nanovdb::NanoUpper<BuildT>::DataType;
  using Lower = typename nanovdb::NanoLower<BuildT>::DataType;
  using Leaf = typename nanovdb::NanoLeaf<BuildT>::DataType;
  using Value = typename Root::ValueT;

  static constexpr uint64_t kTree = sizeof(nanovdb::GridData);
  static constexpr uint64_t kRoot = kTree + sizeof(nanovdb::TreeData<>);

  uint64_t upper, lower, leaves, end;

  explicit Layout(const NodeCounts& n)
      : upper(kRoot + sizeof(Root) + n.upper * sizeof(Tile)),
        lower(upper + n.upper * sizeof(Upper)),
        leaves(lower + n.lower * sizeof(Lower)),
        end(leaves + n.leaves * sizeof(Leaf)) {}
};

template <class Node, class Value>
void fill_table(Node* node, const Value& background) {
  for (auto& entry : node->mTable) entry.value = background;
}

template <class BuildT>
void write_leaf(char* at, const LeafTopology& leaf, const CoordBBox& box, uint64_t& next_index,
                Numbering numbering, const typename Layout<BuildT>::Value& background) {
  auto header = [&](auto* data) {
    data->mBBoxMin = box[0];
    for (int a = 0; a < 3; ++a) data->mBBoxDif[a] = uint8_t(box[1][a] - box[0][a]);
    data->mFlags = 2;  // has a bounding box
    data->mValueMask = leaf.active;
  };
  if (numbering == Numbering::kOnIndex) {
    auto* data = reinterpret_cast<OnIndexLeaf*>(at);
    header(data);
    data->mOffset = next_index;
    for (uint32_t w = 1; w < 8; ++w) {
      data->mPrefixSum |= uint64_t(leaf.active.countOn(64 * w)) << (9 * (w - 1));
    }
    next_index += leaf.active.countOn();
    return;
  }
  auto* data = reinterpret_cast<typename Layout<BuildT>::Leaf*>(at);
  header(data);
  if constexpr (std::is_same_v<BuildT, nanovdb::ValueIndex>) {
    // The installed NanoVDB reads the first index from the second word, later versions from the
    // first; both hold it.
    data->mStatsOff = next_index;
    data->mValueOff = next_index;
    next_index += 512;
  } else {
    data->mMinimum = background;
    data->mMaximum = background;
    for (auto& value : data->mValues) value = background;
  }
}

template <class BuildT>
uint64_t write(char* buffer, nanovdb::GridType type, const Topology& topology,
               const nanovdb::Map& map, const typename Layout<BuildT>::Value& background,
               Numbering numbering) {
  using L = Layout<BuildT>;
  const L layout({topology.leaves.size(), topology.lower_count, topology.upper_count});
  std::memset(buffer, 0, layout.end);

  auto* root = reinterpret_cast<typename L::Root*>(buffer + L::kRoot);
  auto* tiles = reinterpret_cast<typename L::Tile*>(root + 1);
  typename L::Upper* upper = nullptr;
  typename L::Lower* lower = nullptr;
  Coord upper_at, lower_at;
  int64_t upper_count = 0, lower_count = 0;
  CoordBBox root_box;
  uint64_t next_index = 1;  // index 0 is the background
  for (size_t i = 0; i < topology.leaves.size(); ++i) {
    const LeafTopology& leaf = topology.leaves[i];
    const Coord o = leaf.origin;
    if (upper == nullptr || upper_origin(o) != upper_at) {
      upper_at = upper_origin(o);
      upper = reinterpret_cast<typename L::Upper*>(buffer + layout.upper) + upper_count;
      typename L::Tile& tile = tiles[upper_count++];
      tile.key = L::Root::CoordToKey(upper_at);
      tile.child = reinterpret_cast<char*>(upper) - reinterpret_cast<char*>(root);
      tile.value = background;
      fill_table(upper, background);
      upper->mBBox = CoordBBox();
      lower = nullptr;
    }
    if (lower == nullptr || lower_origin(o) != lower_at) {
      lower_at = lower_origin(o);
      lower = reinterpret_cast<typename L::Lower*>(buffer + layout.lower) + lower_count++;
      fill_table(lower, background);
      lower->mBBox = CoordBBox();
      upper->mChildMask.setOn(upper_slot(o));
      upper->setChild(upper_slot(o), lower);
    }
    char* at = buffer + layout.leaves + i * sizeof(typename L::Leaf);
    lower->mChildMask.setOn(lower_slot(o));
    lower->setChild(lower_slot(o), at);
    // Node boxes hold the active voxels below them.
    const CoordBBox box = active_box(leaf);
    write_leaf<BuildT>(at, leaf, box, next_index, numbering, background);
    expand(lower->mBBox, box);
    expand(upper->mBBox, box);
    expand(root_box, box);
  }
  root->mBBox = root_box;
  root->mTableSize = uint32_t(upper_count);
  root->mBackground = background;
  root->mMinimum = background;
  root->mMaximum = background;

  auto* tree = reinterpret_cast<nanovdb::TreeData<>*>(buffer + L::kTree);
  tree->mNodeOffset[0] = topology.leaves.empty() ? 0 : layout.leaves - L::kTree;
  tree->mNodeOffset[1] = lower_count == 0 ? 0 : layout.lower - L::kTree;
  tree->mNodeOffset[2] = upper_count == 0 ? 0 : layout.upper - L::kTree;
  tree->mNodeOffset[3] = L::kRoot - L::kTree;
  tree->mNodeCount[0] = uint32_t(topology.leaves.size());
  tree->mNodeCount[1] = uint32_t(lower_count);
  tree->mNodeCount[2] = uint32_t(upper_count);
  tree->mVoxelCount = topology.voxel_count;

  auto* grid = reinterpret_cast<nanovdb::GridData*>(buffer);
  grid->mMagic = NANOVDB_MAGIC_NUMBER;
  grid->mChecksum = ~uint64_t(0);  // no checksum
  grid->mVersion = nanovdb::Version();
  grid->mFlags =
      uint32_t(nanovdb::GridFlags::IsBreadthFirst) | uint32_t(nanovdb::GridFlags::HasBBox);
  grid->mGridIndex = 0;
  grid->mGridCount = 1;
  grid->mGridSize = layout.end;
  grid->mMap = map;
  if (!topology.leaves.empty()) {
    grid->mWorldBBox = world_box(root_box, map);
  }
  grid->mVoxelSize = map.applyMap(nanovdb::Vec3d(1)) - map.applyMap(nanovdb::Vec3d(0));
  const bool index = numbering != Numbering::kValues;
  grid->mGridClass = index ? nanovdb::GridClass::IndexGrid : nanovdb::GridClass::Unknown;
  grid->mGridType = type;
  grid->mData1 = index ? next_index : 0;  // indexed values, the background included
  return layout.end;
}

template <class T>
T read_background(const void* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Calls `visit` with a value of the build type of `type` and the numbering, or returns none.
template <class Visit>
std::optional<uint64_t> dispatch(uint32_t type, Visit&& visit) {
  using nanovdb::GridType;
  switch (type) {
    case uint32_t(GridType::Float):
      return visit(float{}, Numbering::kValues);
    case uint32_t(GridType::Double):
      return visit(double{}, Numbering::kValues);
    case uint32_t(GridType::Int32):
      return visit(int32_t{}, Numbering::kValues);
    case uint32_t(GridType::Int64):
      return visit(int64_t{}, Numbering::kValues);
    case uint32_t(GridType::UInt32):
      return visit(uint32_t{}, Numbering::kValues);
    case uint32_t(GridType::Vec3f):
      return visit(nanovdb::Vec3f{}, Numbering::kValues);
    case uint32_t(GridType::Vec3d):
      return visit(nanovdb::Vec3d{}, Numbering::kValues);
    case uint32_t(GridType::Vec4f):
      return visit(nanovdb::Vec4f{}, Numbering::kValues);
    case uint32_t(GridType::Vec4d):
      return visit(nanovdb::Vec4d{}, Numbering::kValues);
    case uint32_t(GridType::Index):
      return visit(nanovdb::ValueIndex{}, Numbering::kDense);
    case kGridTypeOnIndex:
      return visit(nanovdb::ValueIndex{}, Numbering::kOnIndex);
    default:
      return std::nullopt;
  }
}

}  // namespace

const char* grid_type_name(uint32_t type) {
  static const char* const names[] = {
      "?",         "float",       "double",     "int16",  "int32",   "int64", "Vec3f",
      "Vec3d",     "Mask",        "Half",       "uint32", "bool",    "RGBA8", "Float4",
      "Float8",    "Float16",     "FloatN",     "Vec4f",  "Vec4d",   "Index", "OnIndex",
      "IndexMask", "OnIndexMask", "PointIndex", "Vec3u8", "Vec3u16", "uint8"};
  return type < std::size(names) ? names[type] : "?";
}

Topology make_topology(std::vector<nanovdb::Coord> coords, bool whole_leaves) {
  std::sort(coords.begin(), coords.end(),
            [](const Coord& a, const Coord& b) { return sort_key(a) < sort_key(b); });
  Topology topology;
  for (const Coord& c : coords) {
    const Coord origin = c & ~7;
    if (topology.leaves.empty() || topology.leaves.back().origin != origin) {
      const bool first = topology.leaves.empty();
      const Coord previous = first ? origin : topology.leaves.back().origin;
      if (first || lower_origin(previous) != lower_origin(origin)) ++topology.lower_count;
      if (first || upper_origin(previous) != upper_origin(origin)) ++topology.upper_count;
      topology.leaves.push_back({origin, nanovdb::Mask<3>()});
    }
    nanovdb::Mask<3>& active = topology.leaves.back().active;
    if (whole_leaves) {
      active.setOn();
    } else {
      active.setOn(leaf_slot(c));
    }
  }
  for (const LeafTopology& leaf : topology.leaves) topology.voxel_count += leaf.active.countOn();
  return topology;
}

std::optional<uint64_t> grid_size(uint32_t type, const NodeCounts& counts) {
  return dispatch(type, [&](auto value, Numbering) -> std::optional<uint64_t> {
    return Layout<decltype(value)>(counts).end;
  });
}

std::optional<uint64_t> write_grid(void* buffer, uint32_t type, const Topology& topology,
                                   const nanovdb::Map& map, const void* background) {
  return dispatch(type, [&](auto value, Numbering numbering) -> std::optional<uint64_t> {
    using BuildT = decltype(value);
    using Value = typename Layout<BuildT>::Value;
    const Value bg = numbering == Numbering::kValues ? read_background<Value>(background) : Value{};
    return write<BuildT>(static_cast<char*>(buffer), nanovdb::GridType(type), topology, map, bg,
                         numbering);
  });
}

}  // namespace rz::geometry::nvdb
