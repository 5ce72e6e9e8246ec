/*
 * Checks the NanoVDB file format from both sides. Files written by save_to_nvdb are read back as
 * raw bytes and compared at fixed offsets, and whole or damaged data is fed to load_from_nvdb. The
 * offsets assume, for a single grid, a 16-byte header, 176 bytes of metadata, the name with its
 * terminating zero, then the grid data. The fixture creates a directory before a test and deletes
 * it afterwards, so a test can write files without cleaning up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nanovdb/util/IO.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "grid_fixtures.h"
#include "ruzu/geometry/volume.h"

namespace rz::geometry {
namespace {

using ::testing::ThrowsMessage;

// Reads the whole file unformatted. A path that can't be opened yields an empty vector instead of
// an error, so check the size before using offsets.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Copies through memcpy because the offsets need not be aligned for T. There is no bounds check:
// offset + sizeof(T) must lie within the vector.
template <class T>
T field(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Counterpart of field for planting damage, with the same precondition on the offset. It also has
// to cope with odd positions, such as a 64-bit write at byte 194.
template <class T>
void set_field(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

std::vector<uint8_t> buffer_of(const Volume& volume) {
  const std::vector<uint8> b = volume.array().numpy();
  return std::vector<uint8_t>(b.begin(), b.end());
}

class NvdbFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the name, which works because TearDown removes the directory before the next SetUp.
    dir_ = std::filesystem::temp_directory_path() /
           ("ruzu_geometry_nvdb_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  std::shared_ptr<Volume> volume_of(const std::vector<uint8_t>& bytes) {
    return std::make_shared<Volume>(test::to_array(bytes.data(), bytes.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(NvdbFile, UncompressedLayoutIsReadByNanoVdb) {
  const auto grid = test::float_grid("density");
  const auto volume = volume_of(grid);
  const auto p = path("a.nvdb");
  // The call hands back the caller's own path by reference, so the addresses are compared and not
  // just the text.
  EXPECT_EQ(&volume->save_to_nvdb(p), &p);
  const auto bytes = file_bytes(p);
  // The 8 is "density" plus its terminating zero. This is an ASSERT because the reads below index
  // into the vector and would run past the end of a shorter file.
  ASSERT_EQ(bytes.size(), 16 + 176 + 8 + grid.size());
  EXPECT_EQ(field<uint64_t>(bytes, 0), 0x304244566f6e614eULL);
  EXPECT_EQ(field<uint32_t>(bytes, 8), 0x4000c03u);
  EXPECT_EQ(field<uint16_t>(bytes, 12), 1);
  EXPECT_EQ(field<uint16_t>(bytes, 14), 0);
  // Grid size and stored size agree because nothing is compressed; with a codec the second one is
  // the compressed length.
  EXPECT_EQ(field<uint64_t>(bytes, 16 + 0), grid.size());
  EXPECT_EQ(field<uint64_t>(bytes, 16 + 8), grid.size());
  for (size_t zero : {16, 24, 88, 92, 140, 156}) {
    EXPECT_EQ(field<uint32_t>(bytes, 16 + zero), 0u) << zero;
  }
  EXPECT_EQ(field<uint16_t>(bytes, 16 + 170), 0);
  EXPECT_EQ(field<uint32_t>(bytes, 16 + 136), 8u);
  EXPECT_EQ(field<uint32_t>(bytes, 16 + 172), 0x4000c03u);
  // The explicit length 8 keeps the trailing zero in the expected string, so the terminator in the
  // file is compared too.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 192, 8),
            std::string("density\0", 8));
  EXPECT_TRUE(std::equal(grid.begin(), grid.end(), bytes.begin() + 200));

  // NanoVDB's own reader takes the file.
  auto handle = nanovdb::io::readGrid(p.string());
  const auto* read = handle.grid<float>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read->gridName()), "density");
  EXPECT_FLOAT_EQ(read->getAccessor().getValue(nanovdb::Coord(9, 0, 0)), 2.5f);
}

TEST_F(NvdbFile, ZipBlockCarriesItsLength) {
  const auto grid = test::float_grid("density");
  const auto p = path("z.nvdb");
  volume_of(grid)->save_to_nvdb(p, "zip");
  const auto bytes = file_bytes(p);
  // The stored size leaves out the 8-byte length written in front of the compressed block. The
  // block's length is at 200 and its payload starts at 208, hence the two eights in the file size
  // below.
  const auto stored = field<uint64_t>(bytes, 16 + 8);
  EXPECT_EQ(field<uint16_t>(bytes, 14), 1);
  EXPECT_EQ(field<uint16_t>(bytes, 16 + 168), 1);
  ASSERT_EQ(bytes.size(), 16 + 176 + 8 + 8 + stored);
  EXPECT_EQ(field<uint64_t>(bytes, 200), stored);
  EXPECT_LT(stored, grid.size());
}

TEST_F(NvdbFile, EveryCodecRoundTripsASetOfGrids) {
  // Names of 0, 6 and 20 characters make the variable-length part differ from grid to grid, so a
  // reader that assumed one fixed name size would lose its place.
  const auto set = test::grid_set(
      {test::float_grid(""), test::float_grid("second"), test::float_grid(std::string(20, 'n'))});
  const auto original = volume_of(set);
  for (const char* codec : {"none", "zip", "blosc"}) {
    SCOPED_TRACE(codec);
    const auto p = path(std::string(codec) + ".nvdb");
    original->save_to_nvdb(p, codec);
    const auto bytes = file_bytes(p);
    EXPECT_EQ(field<uint16_t>(bytes, 12), 3);
    EXPECT_EQ(field<uint32_t>(bytes, 16 + 136), 1u);  // the empty name
    const auto loaded = Volume::load_from_nvdb(p);
    // The loaded volume's buffer holds all three grids back to back, identical to the input, which
    // is what lets load_next_grid find the second one.
    EXPECT_EQ(buffer_of(*loaded), set);
    EXPECT_EQ(loaded->load_next_grid()->get_grid_info().name, "second");
    // A byte buffer loads like the file.
    EXPECT_EQ(buffer_of(*Volume::load_from_nvdb(std::span<const uint8_t>(bytes))), set);
  }
}

TEST_F(NvdbFile, RefusedSavesWriteNoFile) {
  const auto set = test::grid_set({test::float_grid("a"), test::float_grid("b")});
  const auto buffer = test::to_array(set.data(), set.size());
  const auto first =
      Volume::load_from_address(reinterpret_cast<uint64_t>(buffer.ptr()), set.size());
  const auto second = first->load_next_grid();
  EXPECT_THAT([&] { first->save_to_nvdb(path("x.nvdb"), "ZIP"); },
              ThrowsMessage<RuntimeFailure>("Unsupported codec requested: ZIP"));
  // The second volume points into the buffer of the first, so it is refused, while the first one
  // still saves below although a next grid has been loaded from it.
  EXPECT_THAT([&] { second->save_to_nvdb(path("x.nvdb")); },
              ThrowsMessage<RuntimeFailure>(
                  "Saving of aliased Volumes is not supported. Use `save_to_nvdb` on the original "
                  "volume, before any `load_next_grid` calls."));
  EXPECT_FALSE(std::filesystem::exists(path("x.nvdb")));
  first->save_to_nvdb(path("x.nvdb"));
  EXPECT_TRUE(std::filesystem::exists(path("x.nvdb")));
}

TEST_F(NvdbFile, LoaderRefusesDamagedFiles) {
  const auto p = path("good.nvdb");
  volume_of(test::float_grid("g"))->save_to_nvdb(p);
  const auto good = file_bytes(p);
  // The name "g" and its terminator take 2 bytes, so the grid starts at 16 + 176 + 2 = 194.
  const size_t grid_at = 16 + 176 + 2;
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&, size_t grid_at);
    std::string error;
  };
  // An empty error means that the load must succeed. The major version sits from bit 21 upwards,
  // so 31 and 33 are refused while changed lower bits under 32 pass. Cutting the data to 100 bytes
  // ends it inside the metadata, which reaches to byte 192.
  const std::vector<Case> cases = {
      {"header magic NanoVDB1",
       [](std::vector<uint8_t>& b, size_t) { set_field<uint64_t>(b, 0, 0x314244566f6e614eULL); },
       "NanoVDB signature not found"},
      {"header magic NanoVDB2 is accepted",
       [](std::vector<uint8_t>& b, size_t) { set_field<uint64_t>(b, 0, 0x324244566f6e614eULL); },
       ""},
      {"major version 31",
       [](std::vector<uint8_t>& b, size_t) { set_field<uint32_t>(b, 8, 31u << 21); },
       "Unsupported NanoVDB version"},
      {"major version 33",
       [](std::vector<uint8_t>& b, size_t) { set_field<uint32_t>(b, 8, 33u << 21); },
       "Unsupported NanoVDB version"},
      {"other minor and patch",
       [](std::vector<uint8_t>& b, size_t) { set_field<uint32_t>(b, 8, (32u << 21) | 77u); }, ""},
      {"codec 3", [](std::vector<uint8_t>& b, size_t) { set_field<uint16_t>(b, 14, 3); },
       "Unsupported codec code: 3"},
      {"grid signature NanoVDB2",
       [](std::vector<uint8_t>& b, size_t at) {
         set_field<uint64_t>(b, at, 0x324244566f6e614eULL);
       },
       "NanoVDB signature not found on grid!"},
      {"grid larger than its data",
       [](std::vector<uint8_t>& b, size_t at) { set_field<uint64_t>(b, at + 32, 1u << 30); },
       "Invalid NanoVDB grid structure"},
      {"grid of another major version",
       [](std::vector<uint8_t>& b, size_t at) { set_field<uint32_t>(b, at + 16, 31u << 21); },
       "Unsupported NanoVDB tree layout"},
      {"truncated metadata", [](std::vector<uint8_t>& b, size_t) { b.resize(100); },
       "NanoVDB data ends before the grid metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps damage from adding up. The span is taken after the damage so
    // that it has the shortened length in the truncated case.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes, grid_at);
    const std::span<const uint8_t> view(bytes);
    if (c.error.empty()) {
      EXPECT_EQ(Volume::load_from_nvdb(view)->get_grid_info().name, "g");
    } else {
      EXPECT_THAT([&] { Volume::load_from_nvdb(view); }, ThrowsMessage<RuntimeFailure>(c.error));
    }
  }
}

TEST_F(NvdbFile, LoadsOntoTheRequestedDevice) {
  const auto p = path("m.nvdb");
  volume_of(test::float_grid("m"))->save_to_nvdb(p, "zip");
  const auto loaded = Volume::load_from_nvdb(p, &get_device("metal:0"));
  EXPECT_EQ(loaded->device().alias(), "metal:0");
  EXPECT_EQ(loaded->get_voxel_count(), 3u);
}

}  // namespace
}  // namespace rz::geometry
