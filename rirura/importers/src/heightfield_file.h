// Elevation grids of heightfield files as MuJoCo reads them: a PNG image (grey levels) or its
// binary form (int32 rows, int32 columns, then float32 elevations).
#pragma once

#include <string>
#include <vector>

namespace rirura {

struct HeightfieldFile {
  int nrow = 0, ncol = 0;
  // Row by row in MuJoCo's order: the image's bottom row first, so that row 0 lies at -y.
  std::vector<double> elevation;
};

// Throws ImportError naming the path when the file is missing or not a heightfield.
HeightfieldFile read_heightfield_file(const std::string& path);

}  // namespace rirura
