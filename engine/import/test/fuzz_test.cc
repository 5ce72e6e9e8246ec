// Damaged zip and usdz archives: every variant is refused with a worded error or read, and no
// variant writes outside the destination folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "import/archive.h"
#include "test_files.h"
#include "import/errors.h"
#include "usd/zip_package.h"

namespace fs = std::filesystem;
namespace im = yarvel::engine::import;
using yarvel::engine::import::testing::read_file;
using yarvel::engine::import::testing::write_file;

namespace {

// Three kinds of damage: the seed cut short, random bytes overwritten, and extreme values in the
// end record. The generator is seeded with salt, so a failing variant can be made again from the
// same seed and salt.
std::vector<std::string> variants(const std::string& seed, std::uint32_t salt) {
  std::vector<std::string> out;
  // A seed of 4000 bytes is cut at 0, 100, 200 and so on up to 3900. The minimum step of 1 keeps a
  // seed under 40 bytes from looping forever.
  for (std::size_t cut = 0; cut < seed.size(); cut += std::max<std::size_t>(1, seed.size() / 40))
    out.push_back(seed.substr(0, cut));
  std::mt19937 random(salt);
  for (int i = 0; i < 200; ++i) {
    std::string bytes = seed;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<char>(random());
    out.push_back(std::move(bytes));
  }
  // Header fields (sizes, offsets, counts) of the end record set to extremes.
  const std::size_t end = seed.rfind("PK\x05\x06");
  // Runs over offsets 8, 10, 12, 14 and 16, each with two values, so ten variants; a seed without
  // an end record gets none.
  for (std::size_t field = 8; end != std::string::npos && field + 4 <= 20; field += 2) {
    for (const char* value : {"\xff\xff\xff\xff", "\0\0\0\0"}) {
      std::string bytes = seed;
      // The length is given because the zero value would otherwise be read as an empty C string.
      bytes.replace(end + field, 4, value, 4);
      out.push_back(std::move(bytes));
    }
  }
  return out;
}

// Counts files and folders at every depth, without the folder itself; a missing folder gives 0.
std::size_t count_entries(const fs::path& folder) {
  std::size_t n = 0;
  if (!fs::exists(folder)) return 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

}  // namespace

TEST(DamagedArchives, RefusedOrReadNeverEscaping) {
  const fs::path corpus = fs::path(YARVEL_SOURCE_DIR) / "engine/import/test/fuzz_corpus";
  const fs::path work = fs::temp_directory_path() / ("yarvel_fuzz_" + std::to_string(getpid()));
  fs::remove_all(work);
  std::uint32_t salt = 1;
  std::size_t refused = 0, read = 0;
  for (const auto& item : fs::directory_iterator(corpus)) {
    const std::string ext = item.path().extension().string();
    if (ext != ".zip" && ext != ".usdz") continue;
    const std::string seed = read_file(item.path());
    for (const auto& bytes : variants(seed, salt++)) {
      fs::create_directories(work / "sandbox");
      const fs::path archive = work / "sandbox" / "a.zip";
      // The temporary stream closes at the end of this statement, so the bytes are on disk before
      // the archive is opened.
      std::ofstream(archive, std::ios::binary) << bytes;
      const fs::path dest = work / "sandbox" / "dest";
      const im::Json arg = {{"zip", archive.string()}, {"dest", dest.string()},
                            {"drop_exts", {".sh"}}};
      // Both calls have to pass for the variant to count as read. An exception of a type not
      // caught below fails the test.
      try {
        im::zip_code_entries(arg, true);
        im::extract_zip(arg, true);
        ++read;
      } catch (const im::RobotImportError& e) {
        EXPECT_EQ(e.kind(), "unsupported_format");
        ++refused;
      } catch (const im::EntryMethodUnsupported&) {
        ++refused;
      } catch (const im::EntryEncrypted&) {
        ++refused;
      } catch (const fs::filesystem_error&) {
        ++refused;  // a damaged name that the file system refuses (a file where a folder goes)
      } catch (const im::FileError&) {
        ++refused;
      }
      // Only the archive and the destination exist in the sandbox.
      std::size_t outside = 0;
      for (const auto& entry : fs::directory_iterator(work / "sandbox"))
        outside += entry.path() != archive && entry.path() != dest;
      EXPECT_EQ(outside, 0u);
      // Looks one level further out than the check above. With 3 entries in the destination the
      // sum is 1 for the sandbox, 1 for the archive, 3, and 1 for the destination: 6. A file
      // written beside the sandbox would make it 7.
      EXPECT_EQ(count_entries(work), 1u + fs::exists(archive) + count_entries(dest) + fs::exists(dest));
      if (ext == ".usdz") {
        // The same bytes also go through the USD package reader. Exceptions are fine here; the
        // inner try lets the remaining entries be read after one fails.
        try {
          usd::ZipPackage package(bytes, "a.usdz");
          for (const auto& entry : package.entries()) {
            try {
              (void)package.read(entry);
            } catch (const std::exception&) {
            }
          }
        } catch (const std::exception&) {
        }
      }
      fs::remove_all(work);
    }
  }
  // Both outcomes must occur, or an empty corpus or a reader that refuses everything would pass.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read, 0u);
}
