#include "app/catalog/installed_item.h"

#include <array>
#include <utility>

#include "app/world/record_coding.h"

namespace yarvel::app::catalog {
namespace {

using world::DecodingError;

constexpr std::array<std::pair<CatalogSource, const char*>, 5> kSources{{
    {CatalogSource::simready, "simready"},
    {CatalogSource::rirura, "rirura"},
    {CatalogSource::uploaded, "uploaded"},
    {CatalogSource::scenes, "scenes"},
    {CatalogSource::packs, "packs"},
}};

// One folder name: an item's name or upload folder never leads elsewhere in the library.
QString folderName(const world::coding::Reader& read, const QString& where, const char* key) {
  const QString name = read.fileName(QString::fromLatin1(key), "library");
  if (name.contains('/') || name == QLatin1String(".")) {
    throw DecodingError(where.toStdString() + '.' + key + ": \"" + name.toStdString() +
                        "\" is not one folder name");
  }
  return name;
}

}  // namespace

QString rawValue(CatalogSource source) {
  for (const auto& [value, raw] : kSources) {
    if (value == source) return QString::fromLatin1(raw);
  }
  return {};
}

std::optional<CatalogSource> catalogSource(const QString& raw) {
  for (const auto& [value, name] : kSources) {
    if (raw == QLatin1String(name)) return value;
  }
  return std::nullopt;
}

RemoteFile RemoteFile::fromJson(const QJsonObject& json, const QString& where) {
  const world::coding::Reader read(json, where);
  return {read.fileName("path", "library"), read.integer("size")};
}

QString InstalledItem::id() const { return rawValue(source) + '/' + name; }

InstalledItem InstalledItem::fromJson(const QJsonObject& json, const QString& where) {
  const world::coding::Reader read(json, where);
  InstalledItem item;
  const QString source = read.text("source");
  const auto known = catalogSource(source);
  if (!known) {
    throw DecodingError(where.toStdString() + ".source: unknown source \"" + source.toStdString() +
                        '"');
  }
  item.source = *known;
  item.name = folderName(read, where, "name");
  item.title = read.text("title");
  item.mainUSD = read.fileName("mainUSD", "library");
  item.files = read.optRecords<RemoteFile>("files").value_or(std::vector<RemoteFile>{});
  item.builtIn = read.optBoolean("builtIn").value_or(false);
  item.kind = read.optText("kind");
  if (read.has("folder")) item.folder = folderName(read, where, "folder");
  return item;
}

}  // namespace yarvel::app::catalog
