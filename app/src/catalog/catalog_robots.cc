#include "app/catalog/catalog_robots.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace yarvel::app::catalog {

std::optional<InstalledItem> CatalogRobots::item(const HFCatalog& catalog, const QString& title) {
  const std::vector<InstalledItem>& items = catalog.installedItems();
  const auto found = std::find_if(items.begin(), items.end(), [&](const InstalledItem& item) {
    return item.source == CatalogSource::rirura && item.title == title;
  });
  if (found == items.end()) return std::nullopt;
  return *found;
}

std::optional<QString> CatalogRobots::preparedFolder(const HFCatalog& catalog,
                                                     const QString& title) {
  const auto robot = item(catalog, title);
  if (!robot) return std::nullopt;
  return catalog.itemDirectory(robot->source, robot->name);
}

bool CatalogRobots::takesCheckpoints(const HFCatalog& catalog, const scene::SceneRobot& robot) {
  if (robot.projectDefinition) return false;
  if (!robot.assetUSD) return true;
  const auto folder = preparedFolder(catalog, robot.robot);
  if (!folder) return false;
  // Compared as found on disk, so that a link or a "..", in either, does not decide.
  const QString inside = QFileInfo(*folder).canonicalFilePath();
  const QString asset = QFileInfo(*robot.assetUSD).canonicalFilePath();
  return !inside.isEmpty() && !asset.isEmpty() && asset.startsWith(inside + '/');
}

}  // namespace yarvel::app::catalog
