#pragma once
// Reading the studio's JSON catalogues: where one lives in the bundle and how its entries are
// decoded (any bad entry fails the whole file).

#include <QJsonArray>
#include <QJsonObject>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/world/record_coding.h"

namespace yarvel::app::engine_host {

// "app_packages/<name>" under `resources` when it exists, else "<name>" there, else none.
std::optional<std::filesystem::path> catalogFile(const std::filesystem::path& resources,
                                                 const char* name);
// The file's top-level object; throws world::DecodingError when it cannot be read or parsed.
QJsonObject readCatalog(const std::filesystem::path& file);

template <typename Entry, typename Decode>
std::vector<Entry> catalogEntries(const world::coding::Reader& catalogue, const char* key,
                                  Decode decode) {
  std::vector<Entry> entries;
  const QJsonArray items = catalogue.array(key);
  for (qsizetype i = 0; i < items.size(); ++i) {
    const QString where =
        QString::fromLatin1(key) + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
    if (!items[i].isObject())
      throw world::DecodingError(where.toStdString() + ": expected an object");
    entries.push_back(decode(items[i].toObject(), where));
  }
  return entries;
}

// A catalogue that is missing or does not decode is empty, without a message.
template <typename Entry>
std::vector<Entry> loadOrEmpty(const std::optional<std::filesystem::path>& file,
                               std::vector<Entry> (*load)(const std::filesystem::path&)) {
  if (!file) return {};
  try {
    return load(*file);
  } catch (const world::DecodingError&) {
    return {};
  }
}

}  // namespace yarvel::app::engine_host
