#pragma once
// The catalogue robots installed in the library, as far as the scene's build asks about them:
// which installed item a robot model name stands for, where its prepared files lie, and whether
// a scene robot can run the model's catalogue checkpoints.

#include <QString>
#include <optional>

#include "app/catalog/hf_catalog.h"
#include "app/scene/scene_robot.h"

namespace yarvel::app::catalog {

class CatalogRobots {
 public:
  // The installed catalogue robot whose title is the model name.
  static std::optional<InstalledItem> item(const HFCatalog& catalog, const QString& title);
  // The folder of that robot's prepared files.
  static std::optional<QString> preparedFolder(const HFCatalog& catalog, const QString& title);
  // A catalogue robot can; an uploaded one only when its asset is a file of its model's prepared
  // files; a robot of a project's definition cannot.
  static bool takesCheckpoints(const HFCatalog& catalog, const scene::SceneRobot& robot);
};

}  // namespace yarvel::app::catalog
