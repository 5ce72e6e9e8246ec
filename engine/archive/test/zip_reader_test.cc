#include "archive/zip_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using yarvel::engine::archive::ZipEndRecord;
using yarvel::engine::archive::ZipError;
using yarvel::engine::archive::ZipFileError;
using yarvel::engine::archive::ZipReader;

namespace {

struct Item {
  std::string name;
  std::string data;
  zip_int32_t method = ZIP_CM_DEFLATE;
  zip_uint32_t attributes = 0100644u << 16;
};

class ZipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("yarvel_zip_reader_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::vector<Item>& items, const std::string& file = "a.zip") {
    const std::string path = (folder_ / file).string();
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& item : items) {
      zip_source_t* data = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
      const zip_int64_t index = zip_file_add(z, item.name.c_str(), data, ZIP_FL_ENC_RAW);
      EXPECT_GE(index, 0);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), item.method, 0);
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       item.attributes);
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  static std::string bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  // Overwrites a little-endian field of the first entry, at `offset` in its local header and at
  // the same field of its central header (two bytes further on).
  static void patch(const std::string& path, std::size_t offset, std::uint32_t value, int width) {
    std::string data = bytes(path);
    for (const auto& [signature, shift] :
         {std::pair{"PK\x03\x04", 0}, std::pair{"PK\x01\x02", 2}}) {
      const std::size_t at = data.find(signature, 0, 4);
      ASSERT_NE(at, std::string::npos);
      for (int i = 0; i < width; ++i)
        data[at + offset + static_cast<std::size_t>(shift + i)] =
            static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    put(path, data);
  }

  static std::string read_all(const ZipReader& reader, std::size_t chunk) {
    auto stream = reader.stream(reader.entries().at(0));
    std::string out;
    for (std::string part = stream->read(chunk); !part.empty(); part = stream->read(chunk))
      out += part;
    return out;
  }

  fs::path folder_;
};

std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() % 7);  // compressible but not trivially
  return out;
}

TEST_F(ZipReaderTest, ListsTheDirectoryAndStreamsEachMethod) {
  const std::string big = noise(3 << 20);
  const std::string path = write({{"dir/", "", ZIP_CM_STORE, 040755u << 16},
                                  {"stored.bin", big, ZIP_CM_STORE},
                                  {"deflated.bin", big},
                                  {"link", "target", ZIP_CM_STORE, 0120777u << 16},
                                  {"empty", ""}});
  auto reader = ZipReader::open(path);
  ASSERT_TRUE(reader);
  const auto& entries = reader->entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "dir/");
  EXPECT_EQ(entries[1].uncompressed_size, big.size());
  EXPECT_TRUE(entries[3].is_symlink());
  EXPECT_FALSE(entries[1].is_symlink());
  EXPECT_EQ(entries[1].mode(), 0100644u);
  for (const std::size_t chunk : {std::size_t{16}, std::size_t{65536}, std::size_t{8} << 20}) {
    auto stored = reader->stream(entries[1]);
    auto deflated = reader->stream(entries[2]);
    std::string a, b;
    for (std::string part = stored->read(chunk); !part.empty(); part = stored->read(chunk)) {
      EXPECT_LE(part.size(), chunk);
      a += part;
    }
    for (std::string part = deflated->read(chunk); !part.empty(); part = deflated->read(chunk)) {
      EXPECT_LE(part.size(), chunk);
      b += part;
    }
    EXPECT_EQ(a, big);
    EXPECT_EQ(b, big);
  }
  EXPECT_TRUE(reader->read("empty").empty());
  const auto whole = reader->read("deflated.bin");
  EXPECT_EQ(std::string(whole.begin(), whole.end()), big);
  EXPECT_EQ(reader->find("none"), nullptr);
}

TEST_F(ZipReaderTest, NamesReadAsUtf8OrCp437) {
  const std::string path = write({{"caf\xC3\xA9", "x"}, {"cafX", "y"}});
  std::string data = bytes(path);
  for (auto at = data.find("cafX"); at != std::string::npos; at = data.find("cafX"))
    data[at + 3] = '\x82';
  put(path, data);
  auto reader = ZipReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entries()[0].text_name(), "caf\xC3\xA9");
  EXPECT_EQ(reader->entries()[1].name, "caf\x82");
  EXPECT_EQ(reader->entries()[1].text_name(), "caf\xC3\xA9");
}

TEST_F(ZipReaderTest, RefusesEntriesThatDisagreeWithTheDirectory) {
  struct Case {
    const char* what;
    zip_int32_t method;
    std::size_t offset;  // in the local header
    std::uint32_t value;
    int width;
    ZipError::Kind kind;
    std::string text;
  };
  const std::string data = noise(200000);
  const Case cases[] = {
      {"smaller declared size", ZIP_CM_DEFLATE, 22, 1000, 4, ZipError::Kind::oversize,
       "'e' inflates past its declared size"},
      {"larger declared size", ZIP_CM_DEFLATE, 22, 300000, 4, ZipError::Kind::damaged,
       "'e' ends before its compressed data does"},
      {"wrong CRC", ZIP_CM_DEFLATE, 14, 12345, 4, ZipError::Kind::damaged,
       "bad CRC-32 for file 'e'"},
      {"wrong stored CRC", ZIP_CM_STORE, 14, 12345, 4, ZipError::Kind::damaged,
       "bad CRC-32 for file 'e'"},
      {"encrypted", ZIP_CM_DEFLATE, 6, 1, 2, ZipError::Kind::encrypted, "'e' is encrypted"},
      {"unknown method", ZIP_CM_DEFLATE, 8, 12, 2, ZipError::Kind::unsupported_method,
       "'e' uses a compression method that isn't supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write({{"e", data, c.method}});
    patch(path, c.offset, c.value, c.width);
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader);
    try {
      read_all(*reader, 4096);
      ADD_FAILURE() << "read";
    } catch (const ZipError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

TEST_F(ZipReaderTest, BudgetsSeeTheEndRecordBeforeTheDirectory) {
  const std::string path = write({{"a", "1"}, {"b", "2"}});
  ZipEndRecord seen;
  auto reader = ZipReader::open(path, [&](const ZipEndRecord& record) { seen = record; });
  ASSERT_TRUE(reader);
  EXPECT_EQ(seen.entries, 2u);
  EXPECT_EQ(seen.directory_size, 2u * (46 + 1));
  // A directory that claims to be larger than the file is never read.
  std::string data = bytes(path);
  data[data.size() - 22 + 12] = '\xFF';
  data[data.size() - 22 + 13] = '\xFF';
  put(path, data);
  EXPECT_THROW(ZipReader::open(path,
                               [](const ZipEndRecord& record) {
                                 if (record.directory_size > 1000)
                                   throw std::length_error("too large");
                               }),
               std::length_error);
  EXPECT_FALSE(ZipReader::open(path));
}

TEST_F(ZipReaderTest, TellsMissingFilesFromFilesThatAreNoArchive) {
  EXPECT_THROW(ZipReader::open((folder_ / "none.zip").string()), ZipFileError);
  try {
    ZipReader::open(folder_.string());
    ADD_FAILURE();
  } catch (const ZipFileError& error) {
    EXPECT_EQ(error.code(), EISDIR);
  }
  const std::string good = bytes(write({{"a.txt", noise(4000)}}));
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, good.size() - 1}) {
    put((folder_ / "cut.zip").string(), good.substr(0, cut));
    EXPECT_FALSE(ZipReader::open((folder_ / "cut.zip").string())) << cut;
  }
  // Data in front of the archive is read through.
  put((folder_ / "prefixed.zip").string(), "#!/bin/sh\nexit 0\n" + good);
  auto reader = ZipReader::open((folder_ / "prefixed.zip").string());
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader, 1000), noise(4000));
}

}  // namespace
