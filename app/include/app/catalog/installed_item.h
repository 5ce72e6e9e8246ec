#pragma once
// A library record of the asset catalogue: an item installed on this machine, as the library
// index keeps it.

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace yarvel::app::catalog {

// Where an item comes from; the raw value prefixes catalogue ids and names the source's folder.
enum class CatalogSource { simready, rirura, uploaded, scenes, packs };

QString rawValue(CatalogSource source);
std::optional<CatalogSource> catalogSource(const QString& raw);

struct RemoteFile {
  QString path;  // the item name, "/", the file's path in the item
  int64_t size = 0;

  static RemoteFile fromJson(const QJsonObject& json, const QString& where);
  bool operator==(const RemoteFile&) const = default;
};

struct InstalledItem {
  CatalogSource source = CatalogSource::simready;
  QString name;     // the item's folder name
  QString title;    // display and model name
  QString mainUSD;  // relative to the source folder, beginning with the item's name
  std::vector<RemoteFile> files;
  bool builtIn = false;
  std::optional<QString> kind;    // "robot", "scene", …
  std::optional<QString> folder;  // the upload folder an uploaded item is kept in

  // The source's raw value, "/" and the name.
  QString id() const;

  // Throws world::DecodingError for a record that is not an installed item or whose names would
  // lead outside its folder.
  static InstalledItem fromJson(const QJsonObject& json, const QString& where);
  bool operator==(const InstalledItem&) const = default;
};

}  // namespace yarvel::app::catalog
