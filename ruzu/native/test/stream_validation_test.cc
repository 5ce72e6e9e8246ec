#include "ruzu/native/stream_validation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ruzu/native/rzg_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rec {
  Bytes bytes;
  Rec(uint32_t type, uint32_t size) : bytes(size, 0) {
    set<uint32_t>(0, type);
    set<uint32_t>(4, size);
  }
  template <typename T>
  Rec& set(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return *this;
  }
};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes alloc() { return Rec(APIC_OP_ALLOC, 24).bytes; }

Bytes conditional(uint32_t type, const Bytes& a, uint32_t a_count, const Bytes& b,
                  uint32_t b_count) {
  Rec rec(type, 40);
  rec.set<uint32_t>(4, static_cast<uint32_t>(40 + a.size() + b.size()));
  rec.set<uint32_t>(24, static_cast<uint32_t>(a.size())).set<uint32_t>(28, a_count);
  rec.set<uint32_t>(32, static_cast<uint32_t>(b.size())).set<uint32_t>(36, b_count);
  return join({rec.bytes, a, b});
}

// A forward launch whose single 16-byte parameter owns `param_relocs` relocations of `kind`,
// while the header declares `header_relocs`.
Bytes launch(uint16_t param_relocs, uint32_t header_relocs, uint8_t kind = APIC_RELOC_DATA_PTR) {
  const uint32_t size = 80 + 16 + 24 * header_relocs + 16;
  Rec rec(APIC_OP_KERNEL_LAUNCH, size);
  rec.set<int32_t>(24, 1).set<uint8_t>(60, 1).set<uint16_t>(68, 1);
  rec.set<uint32_t>(72, header_relocs).set<uint32_t>(76, 16);
  rec.set<APICLaunchParamRecord>(80, {0, param_relocs, 0, 16, 8});
  for (uint32_t r = 0; r < header_relocs; ++r) {
    APICLaunchPtrLocation reloc{};
    reloc.slot_offset = 8 * (r % 2);
    reloc.region = 1;
    reloc.kind = kind;
    rec.set<APICLaunchPtrLocation>(96 + 24 * r, reloc);
  }
  return rec.bytes;
}

Bytes reduction(uint32_t size) {
  Rec rec(APIC_OP_REDUCTION, size);
  rec.set<int32_t>(8, 1).set<int32_t>(12, -1).set<int32_t>(16, 2).set<int32_t>(20, 4);
  rec.set<int32_t>(48, 4).set<int32_t>(56, 1).set<uint8_t>(60, 1).set<uint8_t>(61,
                                                                               APIC_DTYPE_FLOAT32);
  return rec.bytes;
}

Bytes hash_grid(double cell_width) {
  Rec rec(APIC_OP_HASH_GRID_UPDATE, 64);
  rec.set<uint64_t>(8, 7).set<double>(16, cell_width).set<int32_t>(24, 1).set<int32_t>(28, -1);
  rec.set<int32_t>(48, 2).set<int32_t>(52, 12).set<uint8_t>(60, 1);
  return rec.bytes;
}

Bytes nested_ifs(int depth) {
  Bytes inner = alloc();
  for (int i = 0; i < depth; ++i) inner = conditional(APIC_OP_IF, inner, 1, {}, 0);
  return inner;
}

struct Check {
  bool valid;
  std::string messages;
};

Check validate(const Bytes& stream, uint32_t count) {
  testing::internal::CaptureStderr();
  const bool valid = rz::apic_validate_operation_stream(stream.data(), stream.size(), count, 0, 18);
  return {valid, testing::internal::GetCapturedStderr()};
}

TEST(StreamValidation, ChecksRecordsWithExactMessages) {
  const Bytes short_memset = Rec(APIC_OP_MEMSET, 8).bytes;
  const struct {
    const char* name;
    Bytes stream;
    uint32_t count;
    bool valid;
    std::string messages;
  } cases[] = {
      {"one_alloc", alloc(), 1, true, ""},
      {"declared_twice", alloc(), 2, false,
       "Ruzu APIC error: truncated op header at operation 1\n"},
      {"size_below_header", Rec(APIC_OP_ALLOC, 8).set<uint32_t>(4, 4).bytes, 1, false,
       "Ruzu APIC error: invalid op size 4 at operation 0\n"},
      {"size_past_end", Rec(APIC_OP_ALLOC, 24).set<uint32_t>(4, 25).bytes, 1, false,
       "Ruzu APIC error: invalid op size 25 at operation 0\n"},
      {"trailing_bytes", join({alloc(), Bytes(16, 0)}), 1, true,
       "Ruzu APIC warning: 16 trailing bytes in operation stream\n"},
      {"unknown_type", Rec(3, 24).bytes, 1, false,
       "Ruzu APIC error: unknown op type 3 at operation 0\n"},
      {"if_with_empty_branches", conditional(APIC_OP_IF, {}, 0, {}, 0), 1, true, ""},
      {"while_with_else", conditional(APIC_OP_WHILE, alloc(), 1, alloc(), 1), 1, false,
       "Ruzu APIC error: APIC_OP_WHILE with non-empty branch_b at operation 0\n"},
      {"branch_count_without_bytes", conditional(APIC_OP_IF, {}, 1, {}, 0), 1, false,
       "Ruzu APIC error: cond branch size/count mismatch at operation 0\n"},
      {"bad_branch_record", join({alloc(), conditional(APIC_OP_IF, alloc(), 1, short_memset, 1)}),
       2, false,
       "Ruzu APIC error: memset record overflow at operation 0\n"
       "Ruzu APIC error: branch_b invalid at operation 1\n"},
      {"reduction_68_bytes", reduction(68), 1, false,
       "Ruzu APIC error: reduction record size invalid at operation 0\n"},
      {"reduction_ok", reduction(64), 1, true, ""},
      {"reloc_sum_mismatch", launch(2, 3), 1, false,
       "Ruzu APIC error: reloc table size mismatch at operation 0 (sum=2, header=3)\n"},
      {"reloc_beyond_table", launch(3, 2), 1, false,
       "Ruzu APIC error: reloc count exceeds table at operation 0 (param 0)\n"},
      {"reloc_kind", launch(1, 1, 4), 1, false,
       "Ruzu APIC error: unknown reloc kind 4 at operation 0 (param 0 reloc 0)\n"},
      {"launch_ok", launch(2, 2), 1, true, ""},
      {"launch_too_short", Rec(APIC_OP_KERNEL_LAUNCH, 40).bytes, 1, false,
       "Ruzu APIC error: kernel launch record overflow at operation 0\n"},
      {"scan_dtype", Rec(APIC_OP_SCAN, 52).set<uint8_t>(48, 2).bytes, 1, false,
       "Ruzu APIC error: unknown scan dtype 2 at operation 0\n"},
      {"radix_bits",
       Rec(APIC_OP_RADIX_SORT, 52)
           .set<int32_t>(40, 33)
           .set<int32_t>(44, 4)
           .set<uint8_t>(48, 1)
           .bytes,
       1, false, "Ruzu APIC error: invalid radix-sort metadata at operation 0\n"},
      {"memtile_empty_element", Rec(APIC_OP_MEMTILE, 32).bytes, 1, false,
       "Ruzu APIC error: MEMTILE source size is zero at operation 0\n"},
      {"memtile_span", Rec(APIC_OP_MEMTILE, 36).set<uint32_t>(12, 4).set<uint64_t>(24, ~0ull).bytes,
       1, false, "Ruzu APIC error: memtile span overflow at operation 0\n"},
      {"hash_grid_cell", hash_grid(0.0), 1, false,
       "Ruzu APIC error: invalid HashGrid update metadata at operation 0\n"},
      {"hash_grid_ok", hash_grid(0.5), 1, true, ""},
      {"nesting_1024", nested_ifs(1024), 1, true, ""},
  };
  for (const auto& c : cases) {
    const Check check = validate(c.stream, c.count);
    EXPECT_EQ(check.valid, c.valid) << c.name;
    EXPECT_EQ(check.messages, c.messages) << c.name;
  }
}

TEST(StreamValidation, RefusesNestingBeyond1024Levels) {
  const Check check = validate(nested_ifs(1025), 1);
  EXPECT_FALSE(check.valid);
  EXPECT_EQ(check.messages.rfind("Ruzu APIC error: conditional nesting exceeds 1024 levels\n", 0),
            0u);
}

TEST(StreamValidation, EmptyDeclarationIsValidAndNullStreamIsNot) {
  EXPECT_TRUE(rz::apic_validate_operation_stream(nullptr, 0, 0, 0, 18));
  const Check check = [] {
    testing::internal::CaptureStderr();
    const bool valid = rz::apic_validate_operation_stream(nullptr, 0, 2, 0, 18);
    return Check{valid, testing::internal::GetCapturedStderr()};
  }();
  EXPECT_FALSE(check.valid);
  EXPECT_EQ(check.messages, "Ruzu APIC error: null operation stream with 2 operations declared\n");
}

}  // namespace
