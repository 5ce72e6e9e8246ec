#include "app/engine_host/catalog_file.h"

#include <QFile>

namespace yarvel::app::engine_host {

std::optional<std::filesystem::path> catalogFile(const std::filesystem::path& resources,
                                                 const char* name) {
  std::error_code ignored;
  if (const auto packaged = resources / "app_packages" / name;
      std::filesystem::exists(packaged, ignored)) {
    return packaged;
  }
  if (const auto topLevel = resources / name; std::filesystem::exists(topLevel, ignored)) {
    return topLevel;
  }
  return std::nullopt;
}

QJsonObject readCatalog(const std::filesystem::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) throw world::DecodingError("cannot read " + file.string());
  return world::coding::parseObject(in.readAll());
}

}  // namespace yarvel::app::engine_host
