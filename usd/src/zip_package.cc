#include "usd/zip_package.h"

#include <cstring>

#include "usd/errors.h"

namespace usd {

namespace {

uint32_t u32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

}  // namespace

ZipPackage::ZipPackage(std::string bytes, const std::string& name)
    : bytes_(std::move(bytes)), name_(name) {
  auto bad = [&](const std::string& why) {
    return MalformedLayer("cannot read the package " + name_ + ": " + why);
  };
  if (bytes_.size() < 22) throw bad("it is not a zip archive");
  // The end-of-central-directory record sits in the last 64 KiB + 22 bytes.
  size_t eocd = std::string::npos;
  size_t lowest = bytes_.size() > 65557 ? bytes_.size() - 65557 : 0;
  for (size_t i = bytes_.size() - 22 + 1; i-- > lowest;) {
    if (u32(bytes_, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) throw bad("it is not a zip archive");
  uint16_t count = u16(bytes_, eocd + 10);
  uint32_t dir_size = u32(bytes_, eocd + 12);
  uint32_t dir_offset = u32(bytes_, eocd + 16);
  if (static_cast<uint64_t>(dir_offset) + dir_size > bytes_.size())
    throw bad("its directory lies outside the file");
  size_t at = dir_offset;
  for (uint16_t i = 0; i < count; ++i) {
    if (at + 46 > bytes_.size() || u32(bytes_, at) != 0x02014b50)
      throw bad("its directory is damaged");
    Entry e;
    e.method = u16(bytes_, at + 10);
    uint32_t comp_size = u32(bytes_, at + 20);
    uint16_t name_len = u16(bytes_, at + 28), extra_len = u16(bytes_, at + 30),
             comment_len = u16(bytes_, at + 32);
    uint32_t local = u32(bytes_, at + 42);
    if (at + 46 + name_len > bytes_.size()) throw bad("its directory is damaged");
    e.name = bytes_.substr(at + 46, name_len);
    at += 46 + name_len + extra_len + comment_len;
    if (static_cast<uint64_t>(local) + 30 > bytes_.size() || u32(bytes_, local) != 0x04034b50)
      throw bad("the entry " + e.name + " is damaged");
    uint64_t data =
        static_cast<uint64_t>(local) + 30 + u16(bytes_, local + 26) + u16(bytes_, local + 28);
    if (data + comp_size > bytes_.size())
      throw bad("the entry " + e.name + " lies outside the file");
    e.offset = data;
    e.size = comp_size;
    entries_.push_back(std::move(e));
  }
}

const ZipPackage::Entry* ZipPackage::find(const std::string& name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::string_view ZipPackage::read(const Entry& entry) const {
  if (entry.method != 0)
    throw MalformedLayer("cannot read " + entry.name + " in the package " + name_ +
                         ": compressed entries are not supported in .usdz packages");
  return std::string_view(bytes_).substr(entry.offset, entry.size);
}

}  // namespace usd
