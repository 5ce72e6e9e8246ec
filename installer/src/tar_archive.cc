/*
 * Lists the members of a tar file through zlib without unpacking it, and judges whether a member
 * may be extracted under a given root. listTarMembers walks 512-byte blocks: extension records
 * fill the long-name and pax variables, the next ordinary header uses and clears them, and file
 * data is skipped to reach the following header. Reads share the one stream position in GzReader,
 * so each size has to be consumed exactly, padding included. safeTarMember judges one member by
 * its texts and type alone, without looking at the disk.
 */
#include "installer/tar_archive.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "installer/errors.h"
#include "installer/file_ops.h"

namespace yarvel::installer {
namespace {

std::string field(const char* block, size_t offset, size_t length) {
  const char* start = block + offset;
  // A value that fills its whole field has no terminating zero, so the length is bounded here.
  size_t n = strnlen(start, length);
  return std::string(start, n);
}

unsigned long long numberField(const unsigned char* block, size_t offset, size_t length) {
  if (block[offset] & 0x80) {  // base-256
    // The top bit only marks the binary form; the other seven bits are the most significant part
    // of the number.
    unsigned long long value = block[offset] & 0x7f;
    for (size_t i = 1; i < length; ++i) value = (value << 8) | block[offset + i];
    return value;
  }
  unsigned long long value = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = static_cast<char>(block[offset + i]);
    if (c == ' ' || c == '\0') {
      // Blanks and zeros ahead of the digits are skipped, and one after them ends the number:
      // 00000001750 gives 1000. An empty field gives 0.
      if (value != 0) break;
      continue;
    }
    if (c < '0' || c > '7') throw std::runtime_error("The archive has a damaged header.");
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  return value;
}

class GzReader {
 public:
  // gzopen also reads files that aren't compressed, so a plain tar works as well. errno may be 0
  // when zlib itself fails, hence EIO.
  explicit GzReader(const std::string& path) : file_(gzopen(path.c_str(), "rb")) {
    if (!file_) throw fileError(path, errno ? errno : EIO);
  }
  ~GzReader() { gzclose(file_); }
  bool read(void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      int n = gzread(file_, static_cast<char*>(buffer) + done, static_cast<unsigned>(size - done));
      if (n < 0) throw std::runtime_error("The archive could not be read.");
      // False means the stream ended before size bytes arrived, even if some of them did.
      if (n == 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::string readData(unsigned long long size) {
    // The limit of 64 MiB is tested before the allocation, so a damaged size can't demand huge
    // memory.
    if (size > (64ull << 20)) throw std::runtime_error("The archive has a damaged header.");
    std::string data(static_cast<size_t>(size), '\0');
    if (!read(data.data(), data.size())) throw std::runtime_error("The archive is truncated.");
    // Data is padded to whole blocks: 700 bytes leave 700 % 512 = 188, so 324 more are skipped;
    // for 1024 the outer modulo gives 0.
    skip((512 - size % 512) % 512);
    return data;
  }
  void skip(unsigned long long size) {
    char buffer[65536];
    while (size > 0) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(size, sizeof buffer));
      if (!read(buffer, n)) throw std::runtime_error("The archive is truncated.");
      size -= n;
    }
  }

 private:
  gzFile file_;
};

// Pax records: "<length> <key>=<value>\n".
void paxValues(const std::string& data, std::string& path, std::string& linkpath) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t space = data.find(' ', pos);
    if (space == std::string::npos) break;
    size_t length = std::stoul(data.substr(pos, space - pos));
    if (length == 0 || pos + length > data.size()) break;
    // The length counts the whole record with its own digits, the space and the newline. In "12
    // path=a/b\n" the space is at 2, so 12 - 2 - 2 = 8 characters remain: path=a/b.
    std::string record = data.substr(space + 1, pos + length - space - 2);
    size_t eq = record.find('=');
    if (eq != std::string::npos) {
      std::string key = record.substr(0, eq);
      if (key == "path") path = record.substr(eq + 1);
      if (key == "linkpath") linkpath = record.substr(eq + 1);
    }
    pos += length;
  }
}

std::vector<std::string> pieces(const std::string& path) { return splitNonEmpty(path, '/'); }

}  // namespace

std::vector<TarMember> listTarMembers(const std::string& archive) {
  GzReader reader(archive);
  std::vector<TarMember> members;
  std::string longName, longLink, paxPath, paxLink;
  unsigned char block[512];
  while (reader.read(block, sizeof block)) {
    bool zero = true;
    for (unsigned char b : block)
      if (b) {
        zero = false;
        break;
      }
    // A block of zeros marks the end of the archive.
    if (zero) break;
    const char* text = reinterpret_cast<const char*>(block);
    char type = text[156];
    unsigned long long size = numberField(block, 124, 12);
    if (type == 'L') {
      longName = reader.readData(size);
      // The stored name carries a terminating zero, which must not become part of the string.
      longName = longName.substr(0, strnlen(longName.c_str(), longName.size()));
      continue;
    }
    if (type == 'K') {
      longLink = reader.readData(size);
      longLink = longLink.substr(0, strnlen(longLink.c_str(), longLink.size()));
      continue;
    }
    if (type == 'x') {
      paxValues(reader.readData(size), paxPath, paxLink);
      continue;
    }
    if (type == 'g') {
      // Global headers are ignored. The size is rounded up to whole blocks: 700 becomes 1024.
      reader.skip((size + 511) / 512 * 512);
      continue;
    }
    TarMember member;
    // Old archives mark a regular file with a zero byte.
    member.type = type == '\0' ? '0' : type;
    std::string name = field(text, 0, 100);
    if (std::memcmp(text + 257, "ustar", 5) == 0) {
      // The prefix holds the front part of a long path: prefix a/b and name c give a/b/c.
      std::string prefix = field(text, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // A pax path outranks a long-name record, which outranks the header's own field.
    member.name = !paxPath.empty() ? paxPath : !longName.empty() ? longName : name;
    std::string link = field(text, 157, 100);
    member.link_target = !paxLink.empty() ? paxLink : !longLink.empty() ? longLink : link;
    // Extensions apply to one member only; left in place they would rename the next one.
    longName.clear();
    longLink.clear();
    paxPath.clear();
    paxLink.clear();
    members.push_back(member);
    bool hasData = member.type == '0' || member.type == '7';
    if (hasData) reader.skip((size + 511) / 512 * 512);
  }
  return members;
}

bool safeTarMember(const TarMember& member, const std::string& root) {
  if (member.name.empty() || member.name[0] == '/') return false;
  auto parts = pieces(member.name);
  // The whole first piece is compared, so root uv-tools doesn't admit uv-tools2/uv.
  if (parts.empty() || parts[0] != root) return false;
  for (const auto& part : parts)
    if (part == "..") return false;
  switch (member.type) {
    case '0':
    case '7':
    case '5':
      return true;
    case '2': {
      // Targets only descend: with no ".." piece a chain of links can never climb out of the root.
      const std::string& target = member.link_target;
      if (target.empty() || target[0] == '/') return false;
      for (const auto& part : pieces(target))
        if (part == "..") return false;
      return true;
    }
    // Hard links, devices, pipes and unknown types are refused.
    default:
      return false;
  }
}

}  // namespace yarvel::installer
