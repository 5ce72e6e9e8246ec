/*
 * Writes pickle streams and ZIP archives byte by byte, without checking that they make sense, so
 * that tests can produce damaged input on purpose. The pickle methods append opcodes to one string
 * and return the writer, which lets calls be chained in stream order until the final stop. The
 * bytes then usually become the data of an archive entry, are packed together with the raw float
 * storages, and are written to a temporary file for the loader. Integers in both formats go
 * through the same little-endian helper.
 */
#include "pickle_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace yarvel::engine::pt::testing {

namespace {
// Appends the lowest `bytes` bytes, least significant first: 0x0403 in two bytes becomes 03 04.
// Higher bits are dropped, so the caller picks a width that fits.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

PickleWriter& PickleWriter::proto(int version) {
  out_ += '\x80';
  out_ += static_cast<char>(version);
  return *this;
}
PickleWriter& PickleWriter::op(char code) {
  out_ += code;
  return *this;
}
PickleWriter& PickleWriter::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}
PickleWriter& PickleWriter::text(const std::string& s) {
  // The length prefix counts bytes, not characters, and takes four bytes.
  out_ += 'X';
  put_le(out_, s.size(), 4);
  out_ += s;
  return *this;
}
PickleWriter& PickleWriter::integer(std::int64_t v) {
  // Opcode 'J' carries a signed 32-bit value; anything wider is written with a length byte of 8
  // and eight bytes. The casts keep two's complement, so -1 becomes FF FF FF FF and reads back as
  // negative.
  if (v >= INT32_MIN && v <= INT32_MAX) {
    out_ += 'J';
    put_le(out_, static_cast<std::uint32_t>(v), 4);
  } else {
    out_ += '\x8a';
    out_ += '\x08';
    put_le(out_, static_cast<std::uint64_t>(v), 8);
  }
  return *this;
}
PickleWriter& PickleWriter::global(const std::string& module, const std::string& name) {
  // Both names end at a newline in the stream, so neither may contain one.
  out_ += 'c' + module + '\n' + name + '\n';
  return *this;
}
PickleWriter& PickleWriter::int_tuple(const std::vector<std::int64_t>& values) {
  // 't' collects all values above the mark, so an empty vector gives an empty tuple, the size of a
  // scalar.
  mark();
  for (auto v : values) integer(v);
  return op('t');
}
// Leaves one value on the stack, the result of the rebuild call. The outer mark gathers the call's
// arguments and the inner one the five-part storage id. Nothing is compared with the archive, so a
// test can claim any layout or element count.
PickleWriter& PickleWriter::tensor(const std::string& key, const std::string& storage_type,
                                   std::int64_t offset, const std::vector<std::int64_t>& size,
                                   const std::vector<std::int64_t>& stride,
                                   std::int64_t storage_elements) {
  global("torch._utils", "_rebuild_tensor_v2");
  mark();
  mark()
      .text("storage")
      .global("torch", storage_type)
      .text(key)
      .text("cpu")
      .integer(storage_elements);
  // 't' closes the inner mark, and 'Q' replaces that tuple with the storage it identifies, which
  // becomes the call's first argument.
  op('t').op('Q');
  integer(offset);
  int_tuple(size);
  int_tuple(stride);
  // False for requires_grad, followed by an empty OrderedDict for the backward hooks.
  op('\x89');
  global("collections", "OrderedDict").op(')').op('R');
  op('t').op('R');
  return *this;
}
std::string PickleWriter::stop() {
  out_ += '.';
  return out_;
}

std::string float_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  // Copies in the host's byte order. The guard is there because an empty vector may return a null
  // pointer.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Local headers with their payloads go to `out` while the matching directory records collect in
// `directory`, which is appended after the last entry.
std::string zip_bytes(const std::vector<ZipItem>& items) {
  std::string out;
  std::string directory;
  for (const auto& item : items) {
    std::string payload = item.data;
    std::uint16_t method = 0;
    if (item.deflate) {
      z_stream s{};
      // Negative window bits give a raw deflate stream with no zlib header, which is what ZIP's
      // method 8 holds.
      deflateInit2(&s, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // With room for the worst case, a single deflate call with Z_FINISH completes the stream;
      // the string is then cut to the bytes produced.
      std::string compressed(deflateBound(&s, item.data.size()), '\0');
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(item.data.data()));
      s.avail_in = static_cast<uInt>(item.data.size());
      s.next_out = reinterpret_cast<Bytef*>(compressed.data());
      s.avail_out = static_cast<uInt>(compressed.size());
      deflate(&s, Z_FINISH);
      compressed.resize(s.total_out);
      deflateEnd(&s);
      payload = compressed;
      method = 8;
    }
    // The checksum covers the real uncompressed data even when the declared size is overridden.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                           static_cast<uInt>(item.data.size()));
    const std::uint64_t declared =
        item.declared_size >= 0 ? static_cast<std::uint64_t>(item.declared_size) : item.data.size();
    // A stored entry has equal sizes, so an override changes both fields. A deflated one keeps its
    // true packed size and misstates just the inflated one, such as 24 declared for 1 MiB.
    const std::uint64_t compressed_size = method == 0 ? declared : payload.size();
    // Taken before the local header is appended, since the directory record has to point at that
    // header.
    const std::size_t offset = out.size();
    std::string local = "PK\x03\x04";
    put_le(local, 20, 2);
    put_le(local, 0, 2);
    put_le(local, method, 2);
    put_le(local, 0, 4);
    put_le(local, crc, 4);
    put_le(local, compressed_size, 4);
    put_le(local, declared, 4);
    put_le(local, item.name.size(), 2);
    put_le(local, 0, 2);
    out += local + item.name + payload;
    std::string central = "PK\x01\x02";
    put_le(central, 20, 2);
    put_le(central, 20, 2);
    put_le(central, 0, 2);
    put_le(central, method, 2);
    put_le(central, 0, 4);
    put_le(central, crc, 4);
    put_le(central, compressed_size, 4);
    put_le(central, declared, 4);
    put_le(central, item.name.size(), 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 4);
    put_le(central, offset, 4);
    directory += central + item.name;
  }
  const std::size_t cd_offset = out.size();
  out += directory;
  std::string end = "PK\x05\x06";
  put_le(end, 0, 2);
  put_le(end, 0, 2);
  put_le(end, items.size(), 2);
  put_le(end, items.size(), 2);
  put_le(end, directory.size(), 4);
  put_le(end, cd_offset, 4);
  put_le(end, 0, 2);
  return out + end;
}

std::string write_temp(const std::string& file_name, const std::string& bytes) {
  // The test's own temporary folder (in the build when ctest runs it).
  const auto folder = std::filesystem::path(::testing::TempDir()) /
                      ("yarvel_pt_test_" + std::to_string(::getpid()));
  // The process id in the folder name keeps test programs running at once from overwriting each
  // other's files.
  std::filesystem::create_directories(folder);
  const auto path = folder / file_name;
  // The unnamed stream closes at the end of this statement, so the bytes are written before the
  // path is returned. An existing file of that name is replaced.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace yarvel::engine::pt::testing
