#include "app/world/engine_visual.h"

#include <QJsonArray>

#include "app/world/record_coding.h"

namespace yarvel::app::world {

EngineMaterial EngineMaterial::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader r(json, where);
  EngineMaterial m;
  m.color = r.optReals32("color");
  m.opacity = r.optReal32("opacity");
  m.roughness = r.optReal32("roughness");
  m.metallic = r.optReal32("metallic");
  if (const auto textures = r.optObject("textures")) {
    m.textures.emplace();
    for (auto it = textures->begin(); it != textures->end(); ++it) {
      const QString at = where + ".textures." + it.key();
      if (!it.value().isObject()) throw DecodingError(at.toStdString() + ": expected an object");
      const coding::Reader t(it.value().toObject(), at);
      m.textures->emplace(it.key(), Texture{t.text("file"), t.optText("channel")});
    }
  }
  return m;
}

EngineVisual EngineVisual::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader r(json, where);
  EngineVisual v;
  v.body = r.integer("body");
  v.type = r.text("type");
  v.p = r.reals32("p");
  v.q = r.reals32("q");
  v.scale = r.reals32("scale");
  v.color = r.optReals32("color");
  v.mesh = r.optInteger("mesh");
  v.shape = r.optInteger("shape");
  v.path = r.optText("path");
  v.resource_key = r.optText("resource_key");
  v.material = r.optRecord<EngineMaterial>("material");
  return v;
}

std::vector<EngineVisual> EngineVisual::list(const QJsonArray& visuals) {
  const QJsonObject holder{{"visuals", visuals}};
  return coding::Reader(holder, "reply").records<EngineVisual>("visuals");
}

}  // namespace yarvel::app::world
