/*
 * Keeps the scene's objects, fixtures, robots, joint states and lighting in one JSON file under
 * the support folder, and repairs asset paths that have moved. save() and load() apply the same
 * item and size limits, so a layout over them is neither written nor read back. Path repair is
 * separate from loading: restoredAssetPath() resolves a single path, and restoredDefinition()
 * applies it to the strings inside a JSON definition. Failures do not reach the caller as
 * exceptions for encoding or decoding errors; load() returns none and save() leaves the previous
 * file in place.
 */
#include "app/scene/scene_assembly_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUuid>

#include "app/logging.h"
#include "app/world/record_coding.h"

namespace yarvel::app::scene {
namespace {

namespace coding = world::coding;

QString assemblyFile(const QString& supportFolder) {
  return QDir(supportFolder).filePath(QStringLiteral("SceneAssembly/scene-v1.json"));
}

// The limit applies to each of the three lists separately, and a list of exactly kMaxItems still
// passes. The number of states is not checked.
bool withinLimits(const SceneAssemblyStore::Saved& saved) {
  const size_t most = SceneAssemblyStore::kMaxItems;
  return saved.objects.size() <= most && saved.fixtures.size() <= most &&
         saved.robots.size() <= most;
}

void logSaveFailure(const QString& error) {
  qCWarning(lcScene).noquote() << "[layout] couldn't save scene instances: " + error;
}

bool isFile(const QString& path) { return QFileInfo(path).isFile(); }

// The components of a clean absolute path, with "/private/var" read as "/var": the two forms of
// one temporary volume compare equal.
QStringList components(const QString& path) {
  QStringList parts = QDir::cleanPath(path).split('/', Qt::SkipEmptyParts);
  // With this, "/private/var/mobile" and "/var/mobile" both become the parts "var" and "mobile".
  if (parts.size() >= 2 && parts[0] == QLatin1String("private") &&
      parts[1] == QLatin1String("var")) {
    parts.removeFirst();
  }
  return parts;
}

bool isUuid(const QString& text) { return !QUuid::fromString(text).isNull(); }

// The stored path moved into `home` when it ran through an earlier container beside it.
std::optional<QString> inThisContainer(const QString& path, const QString& home) {
  const QStringList homeParts = components(home);
  if (homeParts.isEmpty()) return std::nullopt;
  const QStringList parent = homeParts.mid(0, homeParts.size() - 1);
  const QStringList stored = components(path);
  // Both containers must sit in the same parent folder and be named by a UUID, and something must
  // follow the container in the stored path. With home /data/apps/<B>, the path
  // /data/apps/<A>/Documents/a.usd becomes /data/apps/<B>/Documents/a.usd. The result may not
  // exist, so the caller checks for the file.
  if (stored.size() < parent.size() + 2 || stored.mid(0, parent.size()) != parent ||
      !isUuid(homeParts.last()) || !isUuid(stored[parent.size()])) {
    return std::nullopt;
  }
  // A clean path has no "..": the candidate stays inside `home`.
  return QDir::cleanPath(home) + '/' + stored.mid(parent.size() + 1).join('/');
}

// Walks the value recursively and rebuilds arrays and objects with repaired strings; object keys
// are left alone. The flag is set and never cleared here, so the caller must start it at false.
QJsonValue restoredPaths(const QJsonValue& value, const QString& home, bool& changed) {
  if (value.isString()) {
    const QString text = value.toString();
    // Strings that are not absolute paths pass through. For the others an empty catalogue lookup
    // is given, so a path is replaced just when its file is found in the current container.
    if (!text.startsWith('/')) return value;
    const auto found = SceneAssemblyStore::restoredAssetPath(
        text, [] { return std::optional<QString>(); }, home);
    if (!found || *found == text) return value;
    changed = true;
    return *found;
  }
  if (value.isArray()) {
    QJsonArray walked;
    for (const QJsonValue item : value.toArray()) walked.append(restoredPaths(item, home, changed));
    return walked;
  }
  if (value.isObject()) {
    QJsonObject walked;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
      walked.insert(it.key(), restoredPaths(it.value(), home, changed));
    }
    return walked;
  }
  return value;
}

}  // namespace

QJsonObject SceneAssemblyStore::Saved::toJson() const {
  QJsonObject states;
  // The states are keyed in a JSON object, not a list, and recordMap() in fromJson() reads them
  // back under the same key.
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
  // The values fill Saved by position, so their order has to match the order of its members.
  return Saved{read.records<EngineObject>("objects"), read.records<EngineFixture>("fixtures"),
               read.records<SceneRobot>("robots"),
               read.recordMap<world::EngineSpec::AssetState>("states"),
               read.optRecord<SceneLighting>("lighting")};
}

void SceneAssemblyStore::save(Saved saved, const QString& supportFolder) {
  // The joint velocities are zeroed while their count is kept, so a restored scene starts at rest.
  // The argument is passed by value, which leaves the caller's states untouched.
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
  // QSaveFile writes to a temporary file and replaces the real one on commit(), so a failed or
  // short write leaves the earlier layout intact.
  if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
    logSaveFailure(out.errorString());
  }
}

std::optional<SceneAssemblyStore::Saved> SceneAssemblyStore::load(const QString& supportFolder) {
  QFile in(assemblyFile(supportFolder));
  // The size is checked before reading, so an oversized file is not loaded into memory. A missing
  // file, broken content and too many items all give the same empty result.
  if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxBytes) return std::nullopt;
  try {
    Saved saved = Saved::fromJson(coding::parseObject(in.readAll()));
    if (!withinLimits(saved)) return std::nullopt;
    return saved;
  } catch (const world::DecodingError&) {
    return std::nullopt;
  }
}

// Tries the path as stored, then its counterpart in the current container, then the catalogue.
// Whatever is returned named an existing file at the time of the check. The catalogue is passed as
// a function so that it is consulted just when the first two fail.
std::optional<QString> SceneAssemblyStore::restoredAssetPath(
    const QString& path, const std::function<std::optional<QString>()>& catalogPath,
    const QString& home) {
  if (!QDir::isAbsolutePath(path)) return std::nullopt;
  if (isFile(path)) return path;
  if (const auto moved = inThisContainer(path, home); moved && isFile(*moved)) return moved;
  if (const auto catalogued = catalogPath(); catalogued && isFile(*catalogued)) return catalogued;
  return std::nullopt;
}

QString SceneAssemblyStore::restoredDefinition(const QString& json, const QString& home) {
  // Wrapped in a list, a definition of any kind of JSON value parses as a document.
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson('[' + json.toUtf8() + ']', &error);
  // Text that does not parse, or that holds no value or several, is handed back unchanged; "1,2"
  // would make a list of two.
  if (error.error != QJsonParseError::NoError || document.array().size() != 1) return json;
  bool changed = false;
  const QJsonValue walked = restoredPaths(document.array().at(0), home, changed);
  // Returning the original text keeps its formatting when no path was replaced; a changed
  // definition is written out again in compact form.
  if (!changed) return json;
  const QByteArray list = QJsonDocument(QJsonArray{walked}).toJson(QJsonDocument::Compact);
  // Removes the list's brackets again: [{"a":1}] has 9 bytes, and the 7 after the first are
  // {"a":1}.
  return QString::fromUtf8(list.mid(1, list.size() - 2));
}

}  // namespace yarvel::app::scene
