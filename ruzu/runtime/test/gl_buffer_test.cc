/*
 * Drives a registered GL buffer down its copying path, with a fake standing in for OpenGL, so no
 * GL context is needed. Mapping yields an array that reads the buffer's bytes, and unmapping
 * writes the array back; the usage flags can drop either copy. The tests change the array between
 * the two calls, then compare the fake's bytes and its logs of transfer sizes with what the flags
 * allow. Failed registration, with and without the fallback, and reuse of the mapped array are
 * covered too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::error_of;

// An OpenGL stand-in: one buffer's bytes, with a log of the reads and writes made.
class FakeGl final : public rz::GlBufferAccess {
 public:
  std::vector<float> data;
  std::vector<size_t> reads, writes;

  void read(uint32_t, void* dst, size_t size) override {
    reads.push_back(size);
    // `data` must already hold at least `size` bytes, so a test that maps with a read has to fill
    // it first.
    std::memcpy(dst, data.data(), size);
  }
  void write(uint32_t, const void* src, size_t size) override {
    writes.push_back(size);
    // `size` counts bytes: a write of 24 leaves six floats, whatever the length was before.
    data.resize(size / sizeof(float));
    std::memcpy(data.data(), src, size);
  }
};

std::vector<float> values_of(const rz::array_base& a) {
  // `host` has to stay alive until the values are copied out, because `p` points into its storage.
  const rz::array_base host = a.to(rz::get_device("cpu"));
  const float* p = static_cast<const float*>(host.ptr());
  return std::vector<float>(p, p + host.size());
}

// Kept first: the fallback warning is shown once per process.
TEST(RegisteredGLBuffers, FallbackWarningOncePerProcess) {
  std::vector<std::string> warnings;
  rz::set_log_sink([&](rz::LogLevel level, rz::WarningCategory, const std::string& message) {
    if (level == rz::LogLevel::WARNING) warnings.push_back(message);
  });
  FakeGl gl;
  rz::RegisteredGLBuffer first(1, nullptr, rz::RegisteredGLBuffer::NONE, true, &gl);
  rz::RegisteredGLBuffer second(2, nullptr, rz::RegisteredGLBuffer::NONE, true, &gl);
  // The sink holds a reference to the local `warnings`, so it must be removed before the test
  // returns.
  rz::set_log_sink(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Could not register GL buffer since CUDA/OpenGL interoperability is not available. "
            "Falling back to copy operations between the Ruzu array and the OpenGL buffer.");
  EXPECT_FALSE(first.is_registered());
}

TEST(RegisteredGLBuffers, WithoutFallbackRegistrationFailureIsAnError) {
  EXPECT_EQ(error_of<rz::RuntimeFailure>(
                [] { rz::RegisteredGLBuffer b(7, nullptr, rz::RegisteredGLBuffer::NONE, false); }),
            "Failed to register OpenGL buffer 7 with CUDA");
}

TEST(RegisteredGLBuffers, CopiesFollowTheUsageHint) {
  struct Case {
    uint32_t flags;
    bool copies_in, copies_out;
  };
  const Case cases[] = {{rz::RegisteredGLBuffer::NONE, true, true},
                        {rz::RegisteredGLBuffer::READ_ONLY, true, false},
                        {rz::RegisteredGLBuffer::WRITE_DISCARD, false, true}};
  for (const rz::Device* device : {&rz::test::cpu(), &rz::test::metal()}) {
    for (const Case& c : cases) {
      FakeGl gl;
      gl.data = {1, 2, 3, 4, 5, 6};
      rz::RegisteredGLBuffer buffer(3, device, c.flags, true, &gl);
      const rz::array_base mapped = *buffer.map(rz::dtype_of<float>(), {2, 3});
      EXPECT_EQ(&mapped.device(), device);
      // Six floats of 4 bytes make one transfer of 24 bytes; a discarded direction must log no
      // transfer at all, not an empty one.
      EXPECT_EQ(gl.reads, c.copies_in ? std::vector<size_t>{24} : std::vector<size_t>{});
      if (c.copies_in) {
        EXPECT_EQ(values_of(mapped), gl.data);
      }
      // The copy shares storage with the mapped array, so the sevens filled through it are what
      // unmap writes back.
      rz::array_base filled = mapped;
      const float seven = 7;
      filled.fill_bytes_(&seven, sizeof seven);
      buffer.unmap();
      EXPECT_EQ(gl.writes, c.copies_out ? std::vector<size_t>{24} : std::vector<size_t>{});
      const std::vector<float> expected =
          c.copies_out ? std::vector<float>(6, 7) : std::vector<float>{1, 2, 3, 4, 5, 6};
      EXPECT_EQ(gl.data, expected);
    }
  }
}

TEST(RegisteredGLBuffers, FallbackArraysAreReusedWhileDtypeAndShapeStay) {
  FakeGl gl;
  gl.data.assign(12, 0);
  rz::RegisteredGLBuffer buffer(4, nullptr, rz::RegisteredGLBuffer::WRITE_DISCARD, true, &gl);
  EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { buffer.unmap(); }),
            "RegisteredGLBuffer first has to be mapped");
  const void* first = buffer.map(rz::dtype_of<float>(), {6})->ptr();
  // Mapping again without an unmap in between is allowed and returns the same storage.
  EXPECT_EQ(buffer.map(rz::dtype_of<float>(), {6})->ptr(), first);
  const rz::array_base reshaped = *buffer.map(rz::dtype_of<float>(), {2, 3});
  EXPECT_EQ(reshaped.shape(), rz::Dims({2, 3}));
  const rz::array_base retyped = *buffer.map(rz::dtype_of<int32_t>(), {2, 3});
  EXPECT_EQ(retyped.dtype().name, "int32");
}

}  // namespace
