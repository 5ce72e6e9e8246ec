#pragma once
// The catalogue's local library: the items installed on this machine, read from the library
// index ("installed.json" in the library root), and where their files lie. This studio has no
// online catalogue, so nothing is downloaded: an item is installed once it is in the index.
// Not thread-safe: used on the main thread.

#include <QString>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/catalog/installed_item.h"

namespace yarvel::app::catalog {

// The catalogue's error; its text is the sentence shown to the user.
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HFCatalog {
 public:
  // The library in `root`; an index that is missing or unreadable lists nothing, and a record
  // that does not decode is left out.
  explicit HFCatalog(QString root);
  // The studio's library: "Library" in the user's application data folder.
  static HFCatalog& shared();

  const QString& root() const { return root_; }
  const std::vector<InstalledItem>& installedItems() const { return installedItems_; }
  // By catalogue id (source raw value, "/", name).
  std::optional<InstalledItem> installed(const QString& id) const;

  // <root>/<source>/<name>; an uploaded item kept in an upload folder lies there instead.
  QString itemDirectory(CatalogSource source, const QString& name) const;
  // <root>/<source>/<path>.
  QString localURL(CatalogSource source, const QString& path) const;
  // The directory of an uploaded item kept in an upload folder: <root>/uploaded/<folder>/<name>.
  QString uploadedDirectory(const QString& name, const QString& folder) const;
  QString mainUSDURL(const InstalledItem& item) const;
  // The folder of an installed environment.
  QString sceneFolder(const InstalledItem& item) const;
  // Returns when every file of the item is present with its recorded size; throws CatalogError
  // when one is not, as nothing can be fetched.
  void ensureComplete(const InstalledItem& item) const;

 private:
  // A path relative to the source folder, beginning with the item's name.
  QString itemFile(const InstalledItem& item, const QString& path) const;

  QString root_;
  std::vector<InstalledItem> installedItems_;
};

}  // namespace yarvel::app::catalog
