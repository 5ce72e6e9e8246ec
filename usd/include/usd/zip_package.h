// Read access to zip archives as .usdz packages use them (stored entries).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace usd {

class ZipPackage {
 public:
  struct Entry {
    std::string name;
    uint64_t offset = 0;  // of the data
    uint64_t size = 0;
    uint16_t method = 0;
  };
  // Parses the archive's central directory. Throws MalformedLayer for a damaged archive.
  explicit ZipPackage(std::string bytes, const std::string& name);
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(const std::string& name) const;
  // The data of an entry; compressed entries are refused with MalformedLayer.
  std::string_view read(const Entry& entry) const;

 private:
  std::string bytes_, name_;
  std::vector<Entry> entries_;
};

}  // namespace usd
