#pragma once
// The prop tray of the direct MuJoCo and native-replay worlds: each asset as the user sees it,
// and each instance of an asset inside the built model (kept by the scene controller alone).

#include <QImage>
#include <QString>
#include <optional>
#include <vector>

namespace yarvel::app::scene {

class SceneEntity;

struct PropAsset {
  QString id;  // the asset key
  QString name;
  std::optional<QImage> thumbnail;
  QString usdz;    // file name of the asset's model
  int placed = 0;  // instances in the scene
  int total = 0;   // instances the tray offers
};

struct PropInstance {
  QString asset;
  std::vector<int> bodies;  // engine body indices
  int root = 0;
  int qposadr = 0;  // first joint coordinate
  int dofstart = 0;
  int dofcount = 0;
  bool placed = false;
  std::vector<SceneEntity*> parts;  // the entities that draw it
};

}  // namespace yarvel::app::scene
