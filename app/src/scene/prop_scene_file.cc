#include "app/scene/prop_scene_file.h"

#include "app/world/record_coding.h"

namespace yarvel::app::scene {

using world::coding::Reader;

PropSceneFile::Asset PropSceneFile::Asset::fromJson(const QJsonObject& json, const QString& where) {
  const Reader r(json, where);
  return {r.text("asset"), r.text("name"), r.fileName("usdz", "robot library"),
          r.fileName("thumbnail", "robot library"), r.integer("parts")};
}

PropSceneFile::Instance PropSceneFile::Instance::fromJson(const QJsonObject& json,
                                                          const QString& where) {
  const Reader r(json, where);
  return {r.text("asset"),      r.integers("bodies"),  r.integer("root"),
          r.integer("qposadr"), r.integer("dofstart"), r.integer("dofcount")};
}

PropSceneFile PropSceneFile::decode(const QByteArray& bytes) {
  const Reader r(world::coding::parseObject(bytes), kFileName);
  return {r.records<Asset>("assets"), r.records<Instance>("instances")};
}

}  // namespace yarvel::app::scene
