/*
 * Checks record element types: registration under a name with a size and alignment, the host type
 * bound to a layout, and arrays of records on the CPU and Metal. Registering the same name and
 * layout again returns the same DType object, so tests compare addresses. A changed layout gets a
 * new object and takes over the name, while references to the old one stay usable.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::metal;

// The floats fill 12 bytes, 4 bytes of padding bring mass to offset 16, and the size is 24 with
// alignment 8.
struct Particle {
  float position[3];
  double mass;
};

const rz::DType& particle_dtype() {
  return rz::register_record_dtype("record_test.Particle", sizeof(Particle), alignof(Particle));
}

TEST(RecordDType, IsRegisteredOnceByNameAndFoundByName) {
  const rz::DType& d = particle_dtype();
  EXPECT_TRUE(d.record);
  EXPECT_EQ(d.size, 24);
  EXPECT_EQ(d.alignment, 8);
  EXPECT_EQ(&particle_dtype(), &d);
  EXPECT_EQ(rz::find_dtype("record_test.Particle"), &d);
  EXPECT_FALSE(rz::find_dtype("vec3f")->record);
  EXPECT_EQ(rz::find_dtype("vec3f")->alignment, 4);
}

TEST(RecordDType, KeepsTheHostTypeOfEachLayoutAndHandsBackTheOneReplaced) {
  const rz::DType& small = rz::register_record_dtype("record_test.Hosted", 8, 4);
  const rz::DType& large = rz::register_record_dtype("record_test.Hosted", 16, 8);
  int first = 0, second = 0, other = 0;
  EXPECT_EQ(rz::record_host_type(small), nullptr);
  EXPECT_EQ(rz::bind_record_host_type(small, &first), nullptr);
  EXPECT_EQ(rz::bind_record_host_type(large, &other), nullptr);
  // Binding returns the pointer it displaces, null the first time, so a caller can release the old
  // one.
  EXPECT_EQ(rz::bind_record_host_type(small, &second), &first);
  // The lookup must go by the type's content, not its address, or this copy would find nothing.
  rz::DType copy = small;  // arrays hold their element type by value
  EXPECT_EQ(rz::record_host_type(copy), &second);
  EXPECT_EQ(rz::record_host_type(large), &other);
}

TEST(RecordDType, ARedefinedLayoutIsANewTypeAndTheOldOneStaysValid) {
  const rz::DType& old_type = rz::register_record_dtype("record_test.Redefined", 8, 4);
  const rz::DType& new_type = rz::register_record_dtype("record_test.Redefined", 16, 8);
  EXPECT_NE(&old_type, &new_type);
  EXPECT_FALSE(old_type == new_type);
  EXPECT_EQ(old_type.size, 8);
  EXPECT_EQ(rz::find_dtype("record_test.Redefined"), &new_type);
}

TEST(RecordDType, RefusesInvalidLayoutsAndValueTypeNames) {
  struct Case {
    const char* name;
    int32_t size;
    int32_t alignment;
  };
  // Each case breaks one rule: a size of zero, an alignment that is not a power of two, a size
  // that is not a multiple of its alignment (12 against 8), and a sound layout under a built-in
  // name.
  for (const Case& c : {Case{"record_test.Empty", 0, 1}, Case{"record_test.Odd", 12, 3},
                        Case{"record_test.Loose", 12, 8}, Case{"vec3f", 12, 4}}) {
    EXPECT_THROW(rz::register_record_dtype(c.name, c.size, c.alignment), rz::InvalidValue)
        << c.name;
  }
}

TEST(RecordDType, ArraysOfRecordsAllocateZeroAndCopyAcrossDevices) {
  const rz::DType& d = particle_dtype();
  for (const rz::Device* device : {&cpu(), &metal()}) {
    rz::array_base a = rz::array_base::allocate(d, {3}, *device);
    EXPECT_EQ(a.strides(), (rz::Dims{24}));
    EXPECT_EQ(a.capacity(), 72u);
    a.zero_();
    // Cloned to the CPU first, because the host reads the records through a plain pointer.
    const rz::array_base host = a.clone(&cpu());
    const auto* records = static_cast<const Particle*>(host.ptr());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i].mass, 0.0);

    Particle source[3] = {{{1, 2, 3}, 4.0}, {{5, 6, 7}, 8.0}, {{9, 10, 11}, 12.0}};
    const rz::array_base from = rz::array_base::wrap(source, d, {3}, cpu());
    rz::copy(a, from);
    const rz::array_base back = a.clone(&cpu());
    // Compares all 72 bytes, padding included, so the copies must move whole elements rather than
    // fields.
    EXPECT_EQ(std::memcmp(back.ptr(), source, sizeof(source)), 0);
  }
}

}  // namespace
