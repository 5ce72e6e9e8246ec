#include "app/scene/playground_props.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "app/shell/user_defaults.h"
#include "app/world/record_coding.h"

namespace yarvel::app::scene {
namespace {

namespace coding = world::coding;

const QString kCopiesKey = QStringLiteral("YarvelPlaygroundPropCopies");

}  // namespace

void PlaygroundProps::save(const std::vector<PlaygroundProp>& props, shell::UserDefaults& defaults,
                           bool benchmarkRun) {
  if (benchmarkRun && defaults.isStandard()) return;
  QStringList names;
  for (const PlaygroundProp& prop : props) names.append(prop.name);
  defaults.setValue(QStringLiteral("YarvelPlaygroundProps"), names);
}

void PlaygroundProps::saveCopies(const std::vector<EngineObject>& objects,
                                 shell::UserDefaults& defaults, bool benchmarkRun) {
  if (benchmarkRun && defaults.isStandard()) return;
  QJsonArray copies;
  try {
    for (const EngineObject& object : objects) {
      if (!object.primitive) continue;
      copies.append(QJsonObject{{"title", object.title},
                                {"x", coding::real32(object.x)},
                                {"y", coding::real32(object.y)},
                                {"yaw", coding::real32(object.yaw)},
                                {"primitive", object.primitive->toJson()}});
    }
  } catch (const world::EncodingError&) {
    defaults.remove(kCopiesKey);
    return;
  }
  defaults.setValue(kCopiesKey, QJsonDocument(copies).toJson(QJsonDocument::Compact));
}

}  // namespace yarvel::app::scene
