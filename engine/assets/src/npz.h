#pragma once
// Uncompressed NumPy .npz archives of the few array kinds the hull cache stores: an integer
// scalar and (k, 3) arrays of float32 or int32.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace yarvel::engine::assets::npz {

struct Array {
  std::string descr;            // "<f4", "<i4", "<i8", "<f8"
  std::vector<int64_t> shape;   // () for a scalar
  std::string bytes;            // little-endian, C order
};

// One .npy file's bytes.
std::string encode(const Array& array);
// Throws std::runtime_error for anything this does not read.
Array decode(const std::string& bytes);

// Writes the entries ("<name>.npy" each) stored; throws std::runtime_error on failure.
void write(const std::string& path, const std::map<std::string, Array>& entries);
// Reads the entries; throws std::runtime_error on a damaged or foreign file.
std::map<std::string, Array> read(const std::string& path);

}  // namespace yarvel::engine::assets::npz
