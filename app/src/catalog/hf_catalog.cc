#include "app/catalog/hf_catalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <algorithm>
#include <utility>

#include "app/logging.h"
#include "app/world/record_coding.h"

namespace yarvel::app::catalog {
namespace {

std::vector<InstalledItem> readIndex(const QString& file) {
  QFile index(file);
  if (!index.open(QIODevice::ReadOnly)) return {};
  const QJsonDocument document = QJsonDocument::fromJson(index.readAll());
  if (!document.isArray()) {
    qCWarning(lcCatalog).noquote() << "[catalog] the library index can't be read:" << file;
    return {};
  }
  std::vector<InstalledItem> items;
  const QJsonArray records = document.array();
  for (qsizetype i = 0; i < records.size(); ++i) {
    // One bad record is dropped; the rest of the library stays.
    try {
      items.push_back(
          InstalledItem::fromJson(records[i].toObject(), QStringLiteral("installed[%1]").arg(i)));
    } catch (const world::DecodingError& error) {
      qCWarning(lcCatalog).noquote() << "[catalog] library record left out:" << error.what();
    }
  }
  return items;
}

}  // namespace

HFCatalog::HFCatalog(QString root)
    : root_(std::move(root)), installedItems_(readIndex(QDir(root_).filePath("installed.json"))) {}

HFCatalog& HFCatalog::shared() {
  static HFCatalog catalog(
      QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath("Library"));
  return catalog;
}

std::optional<InstalledItem> HFCatalog::installed(const QString& id) const {
  const auto found = std::find_if(installedItems_.begin(), installedItems_.end(),
                                  [&](const InstalledItem& item) { return item.id() == id; });
  if (found == installedItems_.end()) return std::nullopt;
  return *found;
}

QString HFCatalog::itemDirectory(CatalogSource source, const QString& name) const {
  if (source == CatalogSource::uploaded) {
    const auto found = installed(rawValue(source) + '/' + name);
    if (found && found->folder) return uploadedDirectory(name, *found->folder);
  }
  return localURL(source, name);
}

QString HFCatalog::localURL(CatalogSource source, const QString& path) const {
  return QDir(root_).filePath(rawValue(source) + '/' + path);
}

QString HFCatalog::uploadedDirectory(const QString& name, const QString& folder) const {
  return localURL(CatalogSource::uploaded, folder + '/' + name);
}

QString HFCatalog::itemFile(const InstalledItem& item, const QString& path) const {
  const QString lead = item.name + '/';
  if (item.source == CatalogSource::uploaded && item.folder && path.startsWith(lead)) {
    return QDir(uploadedDirectory(item.name, *item.folder)).filePath(path.mid(lead.size()));
  }
  return localURL(item.source, path);
}

QString HFCatalog::mainUSDURL(const InstalledItem& item) const {
  return itemFile(item, item.mainUSD);
}

QString HFCatalog::sceneFolder(const InstalledItem& item) const {
  return itemDirectory(item.source, item.name);
}

void HFCatalog::ensureComplete(const InstalledItem& item) const {
  for (const RemoteFile& file : item.files) {
    const QFileInfo local(itemFile(item, file.path));
    if (!local.isFile() || local.size() != file.size) {
      throw CatalogError(
          "Some of its files are missing, and this studio can't download them again.");
    }
  }
}

}  // namespace yarvel::app::catalog
