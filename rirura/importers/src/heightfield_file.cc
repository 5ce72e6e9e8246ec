/*
 * Reads an elevation grid from disk into one HeightfieldFile. The path's ending alone picks the
 * reader: ".png" in any letter case goes to libpng, everything else is taken as the binary form.
 * Both readers end in refuse() on bad input, so a caller gets either a complete grid or an
 * ImportError that names the path.
 */
#include "heightfield_file.h"

#include <png.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rirura/importers/errors.h"

namespace rirura {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw ImportError("cannot read heightfield file '" + path + "': " + why);
}

bool ends_with_png(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png";
}

HeightfieldFile read_png(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  // libpng leaves its own explanation in image.message when a call fails, and that text becomes
  // the reason in the error.
  if (!png_image_begin_read_from_file(&image, path.c_str())) refuse(path, image.message);
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) refuse(path, image.message);
  HeightfieldFile f{int(image.height), int(image.width), {}};
  f.elevation.reserve(pixels.size());
  // libpng delivers the top row first, while the grid wants the bottom row first, so the rows are
  // copied from last to first. A 2 x 3 image with pixels 0 1 2 / 3 4 5 becomes 3 4 5 0 1 2.
  for (int r = f.nrow - 1; r >= 0; --r)
    for (int c = 0; c < f.ncol; ++c) f.elevation.push_back(double(pixels[size_t(r) * size_t(f.ncol) + size_t(c)]));
  return f;
}

HeightfieldFile read_binary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(path, "the file does not exist or cannot be opened");
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int32_t size[2] = {0, 0};
  if (bytes.size() < sizeof(size)) refuse(path, "the file is too short for its row and column counts");
  std::memcpy(size, bytes.data(), sizeof(size));
  if (size[0] < 1 || size[1] < 1) refuse(path, "the row and column counts must be positive");
  const uint64_t count = uint64_t(size[0]) * uint64_t(size[1]);
  // The size must match exactly: a 2 x 3 grid needs 8 + 6 * 4 = 32 bytes. Checking this before the
  // grid is allocated keeps a wrong header from asking for a huge array, and the 64-bit product of
  // two positive int32 counts cannot overflow.
  if (bytes.size() != sizeof(size) + count * sizeof(float))
    refuse(path, "the file size does not match its " + std::to_string(size[0]) + " x " +
                     std::to_string(size[1]) + " elevations");
  HeightfieldFile f{size[0], size[1], std::vector<double>(count)};
  for (uint64_t i = 0; i < count; ++i) {
    float v;
    std::memcpy(&v, bytes.data() + sizeof(size) + i * sizeof(float), sizeof(float));
    if (!std::isfinite(v)) refuse(path, "elevation " + std::to_string(i) + " is not a finite number");
    f.elevation[i] = double(v);
  }
  return f;
}

}  // namespace

HeightfieldFile read_heightfield_file(const std::string& path) {
  return ends_with_png(path) ? read_png(path) : read_binary(path);
}

}  // namespace rirura
