// The library catalogue: which index records count as installed and where their files lie.
#include "app/catalog/hf_catalog.h"

#include <gtest/gtest.h>

#include <QDir>

#include "app/catalog/catalog_robots.h"
#include "installed_library.h"

namespace yarvel::app::catalog {
namespace {

// Builds an index record by hand, so a test can give it values that a real item would not have.
// The title repeats the name, and the main path is relative to the source's folder or, when the
// record has one, to its upload folder.
QJsonObject record(const QString& source, const QString& name, const QString& main) {
  return {{"source", source}, {"name", name}, {"title", name}, {"mainUSD", main}};
}

TEST(HFCatalog, ARecordThatWouldLeadOutOfItsFolderOrDoesNotDecodeIsLeftOut) {
  test::InstalledLibrary library;
  // Only the crate is well formed. Each record after it has its own reason to be dropped: a name
  // that is the parent folder, a name with a slash, a main path that climbs out, a source the
  // catalogue does not know, and missing fields.
  library.item("simready", "crate", "Crate")
      .record(record("simready", "..", "../x.usd"))
      .record(record("simready", "a/b", "a/b/x.usd"))
      .record(record("simready", "escape", "../../etc/x.usd"))
      .record(record("attic", "box", "box/x.usd"))
      .record(QJsonObject{{"source", "rirura"}, {"name", "no_title"}});
  QJsonObject uploaded = record("uploaded", "arm", "arm/arm.usd");
  // Name and main path are fine here, so the upload folder alone must get the record dropped.
  uploaded["folder"] = "..";
  library.record(uploaded);
  const auto catalog = library.catalog();
  // Exactly one item left also shows that a bad record is dropped by itself and does not void the
  // rest of the index.
  ASSERT_EQ(catalog->installedItems().size(), 1u);
  EXPECT_EQ(catalog->installedItems().front().id(), "simready/crate");
  EXPECT_EQ(catalog->installed("simready/crate")->title, "Crate");
  EXPECT_FALSE(catalog->installed("simready/escape"));
  // Lookup takes the full "source/name" id; a bare name finds nothing.
  EXPECT_FALSE(catalog->installed("crate"));
}

TEST(HFCatalog, AnIndexThatIsMissingOrNotAListInstallsNothing) {
  test::InstalledLibrary library;
  EXPECT_TRUE(HFCatalog(library.root()).installedItems().empty());
  // Valid JSON, but with an object at the top where the index needs an array.
  library.write("installed.json", "{\"source\": \"simready\"}");
  EXPECT_TRUE(HFCatalog(library.root()).installedItems().empty());
}

TEST(HFCatalog, AnUploadedItemInAnUploadFolderHasItsFilesThere) {
  test::InstalledLibrary library;
  QJsonObject kept = record("uploaded", "arm", "arm/usd/arm.usd");
  // The upload folder goes between the source and the main path: "uploaded" + "robots" +
  // "arm/usd/arm.usd".
  kept["folder"] = "robots";
  library.record(kept).record(record("uploaded", "cup", "cup/cup.usd"));
  const auto catalog = library.catalog();
  const QDir root(library.root());
  const InstalledItem arm = *catalog->installed("uploaded/arm");
  EXPECT_EQ(catalog->mainUSDURL(arm), root.filePath("uploaded/robots/arm/usd/arm.usd"));
  // The call passes no upload folder, so "robots" has to come from the item's index record.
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
  // The main file exists but holds just five bytes, so a check for existence alone would pass it.
  library.write("simready/short/main.usd", "#usda");
  const auto catalog = library.catalog();
  EXPECT_NO_THROW(catalog->ensureComplete(*catalog->installed("simready/whole")));
  for (const char* id : {"simready/gone", "simready/short"}) {
    try {
      catalog->ensureComplete(*catalog->installed(id));
      // Reached only when nothing was thrown; the failure is not fatal, so the other id is still
      // tried.
      ADD_FAILURE() << id << " counted as complete";
    } catch (const CatalogError& error) {
      EXPECT_STREQ(error.what(),
                   "Some of its files are missing, and this studio can't download them again.");
    }
  }
}

TEST(CatalogRobots, OnlyARobotBuiltFromItsModelsPreparedFilesTakesItsCheckpoints) {
  test::InstalledLibrary library;
  library.item("rirura", "franka", "Franka").item("simready", "crate", "Crate");
  // This folder has no index record, and its path begins with the text "rirura/franka", so
  // comparing bare string prefixes would wrongly match it.
  library.write("rirura/franka_copy/main.usd", "#usda 1.0\n");
  const auto catalog = library.catalog();
  const QDir root(library.root());
  EXPECT_EQ(CatalogRobots::preparedFolder(*catalog, "Franka"), root.filePath("rirura/franka"));
  EXPECT_EQ(CatalogRobots::preparedFolder(*catalog, "Crate"), std::nullopt) << "not a robot";
  struct Case {
    const char* model;
    std::optional<QString> asset;
    bool project;
    bool takes;
  };
  // The fourth path starts inside the prepared folder but resolves to franka_copy, so ".." must be
  // resolved before folders are compared.
  const Case cases[] = {
      {"Franka", std::nullopt, false, true},  // a catalogue robot
      {"Franka", std::nullopt, true, false},  // a project's robot
      {"Franka", root.filePath("rirura/franka/main.usd"), false, true},
      {"Franka", root.filePath("rirura/franka/../franka_copy/main.usd"), false, false},
      {"Franka", root.filePath("rirura/franka_copy/main.usd"), false, false},
      {"Panda", root.filePath("rirura/franka/main.usd"), false, false},  // no such model installed
  };
  for (const Case& c : cases) {
    scene::SceneRobot robot;
    robot.robot = c.model;
    robot.assetUSD = c.asset;
    if (c.project) robot.projectDefinition = "{}";
    EXPECT_EQ(CatalogRobots::takesCheckpoints(*catalog, robot), c.takes)
        << c.model << ' ' << qPrintable(c.asset.value_or("-"));
  }
}

}  // namespace
}  // namespace yarvel::app::catalog
