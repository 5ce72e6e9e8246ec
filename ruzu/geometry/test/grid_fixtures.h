// Small NanoVDB grids built with NanoVDB's own builder, for the volume tests.
#pragma once

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridBuilder.h>

#include <cstring>
#include <string>
#include <vector>

#include "ruzu/array.h"

namespace rz::test {

// Grid bytes kept in 32-byte-aligned memory of the CPU device.
inline rz::array<uint8> to_array(const void* bytes, size_t size) {
  rz::array<uint8> a = rz::empty<uint8>({static_cast<int64_t>(size)}, &rz::get_device("cpu"));
  std::memcpy(a.ptr(), bytes, size);
  return a;
}

// A float grid with active voxels (1, 2, 3) and (9, 0, 0) in two tiles, and (20, 20, 20).
inline std::vector<uint8_t> float_grid(const std::string& name = "density", double voxel = 0.5) {
  nanovdb::GridBuilder<float> builder(0.0f);
  auto acc = builder.getAccessor();
  acc.setValue(nanovdb::Coord(1, 2, 3), 1.5f);
  acc.setValue(nanovdb::Coord(9, 0, 0), 2.5f);
  acc.setValue(nanovdb::Coord(20, 20, 20), 3.5f);
  auto handle = builder.getHandle<>(voxel, nanovdb::Vec3d(1.0, 2.0, 3.0), name);
  const auto* data = static_cast<const uint8_t*>(handle.data());
  return std::vector<uint8_t>(data, data + handle.size());
}

// Grids back to back as one set: their headers carry index and count.
inline std::vector<uint8_t> grid_set(const std::vector<std::vector<uint8_t>>& grids) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < grids.size(); ++i) {
    const size_t at = out.size();
    out.insert(out.end(), grids[i].begin(), grids[i].end());
    auto* header = reinterpret_cast<nanovdb::GridData*>(out.data() + at);
    header->mGridIndex = static_cast<uint32_t>(i);
    header->mGridCount = static_cast<uint32_t>(grids.size());
  }
  return out;
}

}  // namespace rz::test
