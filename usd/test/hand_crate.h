// A crate file in the uncompressed 0.3.0 layout, built by hand so tests can hold values, names
// and old forms (a single payload) that no writer of ours produces.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "usd/crate_format.h"
#include "usd/layer.h"

namespace usd::testing {

// Calls to token, string, data, path and spec pile up state in the members, and bytes() lays it
// out: an 88-byte header, the value bytes, the sections, then the table of contents. Call bytes()
// once, after the rest, because it adds specs, fields and value bytes of its own to the same
// members.
class HandCrate {
 public:
  // Equal text gets the same index, so tokens may be asked for again at any time without growing
  // the table.
  uint32_t token(const std::string& t) {
    auto it = token_index_.find(t);
    if (it != token_index_.end()) return it->second;
    tokens_.push_back(t);
    return token_index_[t] = static_cast<uint32_t>(tokens_.size() - 1);
  }
  // The string table holds token indices, so the result is a position in that table and not a
  // token index. Repeated text gets a new entry each time.
  uint32_t string(const std::string& s) {
    strings_.push_back(token(s));
    return static_cast<uint32_t>(strings_.size() - 1);
  }
  // Value bytes; the offset goes into a rep.
  uint64_t data(const std::string& bytes) {
    // The 88 must match the header size in bytes(), which puts these bytes straight after it. A
    // first call returns 88; if it added 12 bytes, the next returns 100.
    uint64_t at = 88 + data_.size();
    data_ += bytes;
    return at;
  }
  // Copies the value's memory as it lies, so T sets the width written and must be trivially
  // copyable.
  template <class T>
  static std::string raw(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // The index of a path entry that no tree entry fills: the empty path.
  uint32_t empty_path() const { return kEmptyPath; }
  // The path index of a prim under the root, or of a property of one.
  uint32_t path(const std::string& prim, const std::string& property = "") {
    // A new entry starts with index 0, which belongs to the root and so marks a prim not yet
    // numbered. Prims and properties share one counter: A gets 1, its property x 2, then B 3.
    auto& p = prims_[prim];
    if (p.index == 0) {
      p.index = next_path_++;
      order_.push_back(prim);
    }
    if (property.empty()) return p.index;
    for (const auto& [name, index] : p.properties)
      if (name == property) return index;
    p.properties.emplace_back(property, next_path_);
    return next_path_++;
  }
  void spec(uint32_t path, SpecType type, std::vector<std::pair<std::string, uint64_t>> fields) {
    specs_.push_back({path, type, std::move(fields)});
  }
  // The last flag is true when the payload is the value itself; offset_rep clears it because its
  // payload is a position from data().
  static uint64_t inline_rep(uint8_t type, uint64_t payload) {
    return crate::make_rep(type, false, true, payload);
  }
  static uint64_t offset_rep(uint8_t type, uint64_t at) {
    return crate::make_rep(type, false, false, at);
  }

  std::string bytes() {
    // The children lists the reader builds the tree from.
    auto names = [&](const std::vector<std::string>& list) {
      std::string d = raw<uint64_t>(list.size());
      for (const std::string& n : list) d += raw(token(n));
      return offset_rep(crate::kTokenVector, data(d));
    };
    spec(0, SpecType::PseudoRoot, {{"primChildren", names(order_)}});
    // Property indices never equal a prim's, so just the prim's own spec gains the list. A prim
    // given no spec gets none.
    for (auto& sp : specs_) {
      for (const auto& [name, p] : prims_) {
        if (p.index != sp.path || p.properties.empty()) continue;
        std::vector<std::string> props;
        for (const auto& prop : p.properties) props.push_back(prop.first);
        sp.fields.emplace_back("properties", names(props));
      }
    }
    std::vector<std::pair<uint32_t, uint64_t>> fields;
    std::vector<uint32_t> fieldsets;
    // Field indices are stored as runs closed by an end mark. Specs with two fields and one field
    // give 0, 1, end, 2, end, so they start at 0 and 3; the loop that writes SPECS counts the same
    // way.
    for (const auto& sp : specs_) {
      for (const auto& [name, rep] : sp.fields) {
        fieldsets.push_back(static_cast<uint32_t>(fields.size()));
        fields.emplace_back(token(name), rep);
      }
      fieldsets.push_back(0xffffffffu);
    }
    std::string out(88, '\0');
    std::memcpy(out.data(), "PXR-USDC", 8);
    out[9] = 3;
    // The children lists must be in data_ by now, as later additions would not reach the output.
    out += data_;
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sections;
    auto section = [&](const char* name, const std::string& body) {
      sections.push_back({name, {out.size(), body.size()}});
      out += body;
    };
    // TOKENS is written first, so names that paths() will ask for need their indices before it.
    for (const auto& name : order_) token(name);
    for (const auto& [name, p] : prims_)
      for (const auto& prop : p.properties) token(prop.first);
    std::string chars;
    for (const std::string& t : tokens_) chars += t + '\0';
    section("TOKENS", raw<uint64_t>(tokens_.size()) + raw<uint64_t>(chars.size()) + chars);
    std::string s = raw<uint64_t>(strings_.size());
    for (uint32_t i : strings_) s += raw(i);
    section("STRINGS", s);
    s = raw<uint64_t>(fields.size());
    for (const auto& [t, rep] : fields) s += raw(t) + raw<uint32_t>(0) + raw(rep);
    section("FIELDS", s);
    s = raw<uint64_t>(fieldsets.size());
    for (uint32_t i : fieldsets) s += raw(i);
    section("FIELDSETS", s);
    section("PATHS", paths(out.size()));
    s = raw<uint64_t>(specs_.size());
    uint32_t start = 0;
    for (const auto& sp : specs_) {
      s += raw(sp.path) + raw(start) + raw(static_cast<uint32_t>(sp.type));
      start += static_cast<uint32_t>(sp.fields.size() + 1);
    }
    section("SPECS", s);
    uint64_t toc = out.size();
    out += raw<uint64_t>(sections.size());
    for (const auto& [name, range] : sections) {
      char buf[16] = {};
      std::memcpy(buf, name.data(), name.size());
      out.append(buf, 16);
      out += raw(range.first) + raw(range.second);
    }
    std::memcpy(out.data() + 16, &toc, 8);
    return out;
  }

 private:
  static constexpr uint32_t kEmptyPath = 1000;
  struct Prim {
    uint32_t index = 0;
    std::vector<std::pair<std::string, uint32_t>> properties;
  };

  // The old path tree: entries of index, element token and bits (1 child, 2 sibling,
  // 4 property); an entry with both a child and a sibling is followed by the sibling's offset.
  std::string paths(uint64_t at) {
    std::string s = raw<uint64_t>(kEmptyPath + 1);
    auto entry = [&](uint32_t index, uint32_t element, uint8_t bits) {
      s += raw(index) + raw(element) + raw(bits) + std::string(3, '\0');
    };
    entry(0, 0, order_.empty() ? 0 : 1);
    for (size_t i = 0; i < order_.size(); ++i) {
      const Prim& p = prims_[order_[i]];
      bool sibling = i + 1 < order_.size(), child = !p.properties.empty();
      entry(p.index, token(order_[i]), static_cast<uint8_t>((child ? 1 : 0) | (sibling ? 2 : 0)));
      size_t patch = s.size();
      if (child && sibling) s += raw<int64_t>(0);
      for (size_t k = 0; k < p.properties.size(); ++k)
        entry(p.properties[k].second, token(p.properties[k].first),
              static_cast<uint8_t>(4 | (k + 1 < p.properties.size() ? 2 : 0)));
      if (child && sibling) {
        // Offsets count from the start of the file. For a first prim with one property, the count
        // takes 8 bytes, two entries 24, this offset 8 and the property entry 12, so the sibling
        // is at the section start plus 52.
        int64_t next = static_cast<int64_t>(at + s.size());
        std::memcpy(s.data() + patch, &next, 8);
      }
    }
    return s;
  }

  std::vector<std::string> tokens_;
  std::map<std::string, uint32_t> token_index_;
  std::vector<uint32_t> strings_;
  std::string data_;
  struct SpecEntry {
    uint32_t path;
    SpecType type;
    std::vector<std::pair<std::string, uint64_t>> fields;
  };
  std::vector<SpecEntry> specs_;
  std::map<std::string, Prim> prims_;
  std::vector<std::string> order_;
  uint32_t next_path_ = 1;
};

}  // namespace usd::testing
