// Test helpers that write pickle streams opcode by opcode and ZIP archives entry by entry, so a
// test can build exactly the damaged or hostile checkpoint it needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace yarvel::engine::pt::testing {

class PickleWriter {
 public:
  PickleWriter& proto(int version = 2);
  PickleWriter& op(char code);
  PickleWriter& text(const std::string& s);  // BINUNICODE
  PickleWriter& integer(std::int64_t v);     // BININT or LONG1
  PickleWriter& global(const std::string& module, const std::string& name);
  PickleWriter& mark() { return op('('); }
  PickleWriter& raw(const std::string& bytes);
  // A tensor as torch.save writes it: _rebuild_tensor_v2 over a persistent storage id.
  PickleWriter& tensor(const std::string& key, const std::string& storage_type, std::int64_t offset,
                       const std::vector<std::int64_t>& size,
                       const std::vector<std::int64_t>& stride, std::int64_t storage_elements);
  PickleWriter& int_tuple(const std::vector<std::int64_t>& values);
  std::string stop();
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = false;
  // Overrides of what the directory declares, for damaged archives.
  long long declared_size = -1;
};

std::string zip_bytes(const std::vector<ZipItem>& items);

// A float32 storage's bytes.
std::string float_bytes(const std::vector<float>& values);

// Writes `bytes` to a fresh file under the test's temporary folder; returns its path.
std::string write_temp(const std::string& file_name, const std::string& bytes);

}  // namespace yarvel::engine::pt::testing
