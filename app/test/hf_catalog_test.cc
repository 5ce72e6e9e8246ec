// The library catalogue: which index records count as installed and where their files lie.
#include "app/catalog/hf_catalog.h"

#include <gtest/gtest.h>

#include <QDir>

#include "installed_library.h"

namespace yarvel::app::catalog {
namespace {

QJsonObject record(const QString& source, const QString& name, const QString& main) {
  return {{"source", source}, {"name", name}, {"title", name}, {"mainUSD", main}};
}

TEST(HFCatalog, ARecordThatWouldLeadOutOfItsFolderOrDoesNotDecodeIsLeftOut) {
  test::InstalledLibrary library;
  library.item("simready", "crate", "Crate")
      .record(record("simready", "..", "../x.usd"))
      .record(record("simready", "a/b", "a/b/x.usd"))
      .record(record("simready", "escape", "../../etc/x.usd"))
      .record(record("attic", "box", "box/x.usd"))
      .record(QJsonObject{{"source", "rirura"}, {"name", "no_title"}});
  QJsonObject uploaded = record("uploaded", "arm", "arm/arm.usd");
  uploaded["folder"] = "..";
  library.record(uploaded);
  const auto catalog = library.catalog();
  ASSERT_EQ(catalog->installedItems().size(), 1u);
  EXPECT_EQ(catalog->installedItems().front().id(), "simready/crate");
  EXPECT_EQ(catalog->installed("simready/crate")->title, "Crate");
  EXPECT_FALSE(catalog->installed("simready/escape"));
  EXPECT_FALSE(catalog->installed("crate"));
}

TEST(HFCatalog, AnIndexThatIsMissingOrNotAListInstallsNothing) {
  test::InstalledLibrary library;
  EXPECT_TRUE(HFCatalog(library.root()).installedItems().empty());
  library.write("installed.json", "{\"source\": \"simready\"}");
  EXPECT_TRUE(HFCatalog(library.root()).installedItems().empty());
}

TEST(HFCatalog, AnUploadedItemInAnUploadFolderHasItsFilesThere) {
  test::InstalledLibrary library;
  QJsonObject kept = record("uploaded", "arm", "arm/usd/arm.usd");
  kept["folder"] = "robots";
  library.record(kept).record(record("uploaded", "cup", "cup/cup.usd"));
  const auto catalog = library.catalog();
  const QDir root(library.root());
  const InstalledItem arm = *catalog->installed("uploaded/arm");
  EXPECT_EQ(catalog->mainUSDURL(arm), root.filePath("uploaded/robots/arm/usd/arm.usd"));
  EXPECT_EQ(catalog->itemDirectory(CatalogSource::uploaded, "arm"),
            root.filePath("uploaded/robots/arm"));
  const InstalledItem cup = *catalog->installed("uploaded/cup");
  EXPECT_EQ(catalog->mainUSDURL(cup), root.filePath("uploaded/cup/cup.usd"));
  EXPECT_EQ(catalog->sceneFolder(cup), root.filePath("uploaded/cup"));
}

TEST(HFCatalog, AnItemIsCompleteOnlyWithEveryFileAtItsRecordedSize) {
  test::InstalledLibrary library;
  library.item("simready", "whole", "Whole").item("simready", "gone", "Gone", false);
  library.item("simready", "short", "Short", false);
  library.write("simready/short/main.usd", "#usda");
  const auto catalog = library.catalog();
  EXPECT_NO_THROW(catalog->ensureComplete(*catalog->installed("simready/whole")));
  for (const char* id : {"simready/gone", "simready/short"}) {
    try {
      catalog->ensureComplete(*catalog->installed(id));
      ADD_FAILURE() << id << " counted as complete";
    } catch (const CatalogError& error) {
      EXPECT_STREQ(error.what(),
                   "Some of its files are missing, and this studio can't download them again.");
    }
  }
}

}  // namespace
}  // namespace yarvel::app::catalog
