/*
 * Turns named arrays into a zip of .npy entries and back. The writing side passes each array
 * through encode and hands the buffers to libzip; the reading side walks the archive and feeds the
 * .npy entries to decode, keyed by name without the suffix. Array bytes pass through unconverted,
 * so their layout has to match what the header declares. Once an archive is open, a libzip failure
 * discards its handle before the exception leaves.
 */
#include "npz.h"

#include <zip.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace yarvel::engine::assets::npz {

namespace {

// Spells the shape as a Python tuple, where one dimension needs a trailing comma: {} gives "()",
// {5} gives "(5,)" and {5, 3} gives "(5, 3)".
std::string shape_text(const std::vector<int64_t>& shape) {
  if (shape.empty()) return "()";
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + (shape.size() == 1 ? ",)" : ")");
}

// decode relies on the throw to refuse a dtype it cannot size; encode does not call this and
// writes descr as given.
size_t item_size(const std::string& descr) {
  if (descr == "<f4" || descr == "<i4") return 4;
  if (descr == "<f8" || descr == "<i8") return 8;
  throw std::runtime_error("unsupported dtype " + descr);
}

}  // namespace

std::string encode(const Array& a) {
  std::string header = "{'descr': '" + a.descr + "', 'fortran_order': False, 'shape': " +
                       shape_text(a.shape) + ", }";
  // Counts the 10 bytes before the header and the final newline, so that the data starts at a
  // multiple of 64. A scalar "<i8" has a 55-byte header: 66 unpadded, plus 62 spaces, makes 128.
  // The outer modulo turns a pad of 64 into 0.
  const size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  // The explicit length keeps the zero byte in the literal, where a plain C string would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  out += char(header.size() & 0xff);
  out += char((header.size() >> 8) & 0xff);
  return out + header + a.bytes;
}

Array decode(const std::string& bytes) {
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("not an npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  size_t header_len = 0, start = 0;
  // Version 1 has a two-byte header length and other versions are read with four, both low byte
  // first. The unsigned casts stop bytes from 0x80 up being sign-extended.
  if (major == 1) {
    header_len = size_t(static_cast<unsigned char>(bytes[8])) | size_t(static_cast<unsigned char>(bytes[9])) << 8;
    start = 10;
  } else {
    if (bytes.size() < 12) throw std::runtime_error("short npy header");
    for (int k = 0; k < 4; ++k) header_len |= size_t(static_cast<unsigned char>(bytes[8 + k])) << (8 * k);
    start = 12;
  }
  if (bytes.size() < start + header_len) throw std::runtime_error("short npy header");
  const std::string header = bytes.substr(start, header_len);
  Array a;
  const size_t d = header.find("'descr': '");
  if (d == std::string::npos) throw std::runtime_error("npy header without descr");
  a.descr = header.substr(d + 10, header.find('\'', d + 10) - (d + 10));
  if (header.find("'fortran_order': False") == std::string::npos) throw std::runtime_error("fortran order");
  const size_t s = header.find("'shape': (");
  if (s == std::string::npos) throw std::runtime_error("npy header without shape");
  const std::string dims = header.substr(s + 10, header.find(')', s) - (s + 10));
  size_t count = 1;
  // "(5, 3)" gives a count of 15. The blank test covers a space after a trailing comma, and "()"
  // skips the loop, leaving an empty shape and the count of 1 that a scalar needs.
  for (size_t pos = 0; pos < dims.size();) {
    const size_t comma = dims.find(',', pos);
    const std::string piece = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (piece.find_first_not_of(' ') != std::string::npos) {
      a.shape.push_back(std::stoll(piece));
      count *= size_t(a.shape.back());
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // "<f4" with shape (5, 3) needs 60 bytes; anything beyond that is dropped.
  const size_t need = count * item_size(a.descr);
  if (bytes.size() < start + header_len + need) throw std::runtime_error("short npy data");
  a.bytes = bytes.substr(start + header_len, need);
  return a;
}

void write(const std::string& path, const std::map<std::string, Array>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("cannot create " + path);
  // The buffers must live until zip_close has written them.
  std::vector<std::unique_ptr<std::string>> held;
  for (const auto& [name, array] : entries) {
    // Held by pointer so that growth of the vector does not move a string whose data libzip
    // already points to.
    held.push_back(std::make_unique<std::string>(encode(array)));
    zip_source_t* src = zip_source_buffer(z, held.back()->data(), held.back()->size(), 0);
    const std::string entry = name + ".npy";
    const zip_int64_t index = src ? zip_file_add(z, entry.c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      // zip_file_add takes over the source only on success, so a failed add leaves it to be freed
      // here.
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add " + entry);
    }
    zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the handle open.
    zip_discard(z);
    throw std::runtime_error("cannot write " + path);
  }
}

std::map<std::string, Array> read(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) throw std::runtime_error("cannot open " + path);
  std::map<std::string, Array> out;
  try {
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) throw std::runtime_error("bad entry");
      std::string name = st.name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".npy") != 0) continue;
      zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
      if (!f) throw std::runtime_error("cannot read " + name);
      std::string bytes(size_t(st.size), '\0');
      const zip_int64_t got = zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
      if (got != zip_int64_t(st.size)) throw std::runtime_error("short entry " + name);
      out[name.substr(0, name.size() - 4)] = decode(bytes);
    }
  } catch (...) {
    zip_discard(z);
    throw;
  }
  // The archive was opened read-only, so discarding it just releases the handle.
  zip_discard(z);
  return out;
}

}  // namespace yarvel::engine::assets::npz
