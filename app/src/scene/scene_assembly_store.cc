#include "app/scene/scene_assembly_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include "app/logging.h"
#include "app/world/record_coding.h"

namespace yarvel::app::scene {
namespace {

namespace coding = world::coding;

QString assemblyFile(const QString& supportFolder) {
  return QDir(supportFolder).filePath(QStringLiteral("SceneAssembly/scene-v1.json"));
}

bool withinLimits(const SceneAssemblyStore::Saved& saved) {
  const size_t most = SceneAssemblyStore::kMaxItems;
  return saved.objects.size() <= most && saved.fixtures.size() <= most &&
         saved.robots.size() <= most;
}

void logSaveFailure(const QString& error) {
  qCWarning(lcScene).noquote() << "[layout] couldn't save scene instances: " + error;
}

}  // namespace

QJsonObject SceneAssemblyStore::Saved::toJson() const {
  QJsonObject states;
  for (const auto& [key, state] : this->states) states.insert(key, state.toJson());
  QJsonObject json{{"objects", coding::records(objects)},
                   {"fixtures", coding::records(fixtures)},
                   {"robots", coding::records(robots)},
                   {"states", states}};
  coding::putIf(json, "lighting", lighting, [](const SceneLighting& l) { return l.toJson(); });
  return json;
}

SceneAssemblyStore::Saved SceneAssemblyStore::Saved::fromJson(const QJsonObject& json,
                                                              const QString& where) {
  const coding::Reader read(json, where);
  return Saved{read.records<EngineObject>("objects"), read.records<EngineFixture>("fixtures"),
               read.records<SceneRobot>("robots"),
               read.recordMap<world::EngineSpec::AssetState>("states"),
               read.optRecord<SceneLighting>("lighting")};
}

void SceneAssemblyStore::save(Saved saved, const QString& supportFolder) {
  for (auto& [key, state] : saved.states) state.joint_qd.assign(state.joint_qd.size(), 0.0);
  if (!withinLimits(saved)) return;
  QByteArray data;
  try {
    data = QJsonDocument(saved.toJson()).toJson(QJsonDocument::Compact);
  } catch (const world::EncodingError&) {
    return;
  }
  if (data.size() > kMaxBytes) return;
  const QString file = assemblyFile(supportFolder);
  if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
    logSaveFailure(QStringLiteral("cannot create ") + QFileInfo(file).absolutePath());
    return;
  }
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
    logSaveFailure(out.errorString());
  }
}

std::optional<SceneAssemblyStore::Saved> SceneAssemblyStore::load(const QString& supportFolder) {
  QFile in(assemblyFile(supportFolder));
  if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxBytes) return std::nullopt;
  try {
    Saved saved = Saved::fromJson(coding::parseObject(in.readAll()));
    if (!withinLimits(saved)) return std::nullopt;
    return saved;
  } catch (const world::DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace yarvel::app::scene
