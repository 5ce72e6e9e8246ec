#include "app/engine_host/bundle_folder.h"

#include <QCoreApplication>

namespace yarvel::app::engine_host {

std::filesystem::path bundleFolder() {
  if (QCoreApplication::instance() != nullptr) {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
        .parent_path();
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

}  // namespace yarvel::app::engine_host
