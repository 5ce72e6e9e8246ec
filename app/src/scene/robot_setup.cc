/*
 * Builds the setups that say how a robot is simulated and chooses one for a given name. The
 * factories fill in the kind and its fields, and a fixed library holds the ready-made setups;
 * several of them may share one robotName(), which is how engines() groups them. automatic()
 * narrows such a group by the stored engine preference and scores what is left, while a name
 * outside the library becomes a plain engine setup. At startup, initial() takes a scene file
 * first, then the launch setting through fromLaunchArgument(), and otherwise the default arm.
 */
#include "app/scene/robot_setup.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>

#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {

RobotSetup RobotSetup::menagerie(QString title, QString name, QString keyframe) {
  RobotSetup setup;
  setup.kind = Kind::menagerie;
  setup.title = std::move(title);
  setup.name = std::move(name);
  setup.keyframe = std::move(keyframe);
  return setup;
}

// The title is the file name without its last suffix, so "arm.v2.xml" is shown as "arm.v2". The
// path is made absolute, so a later change of working directory does not affect it.
RobotSetup RobotSetup::mujocoFile(const QString& file, QString keyframe) {
  const QFileInfo info(file);
  RobotSetup setup = menagerie(info.completeBaseName(), QString(), std::move(keyframe));
  setup.modelFile = info.absoluteFilePath();
  return setup;
}

RobotSetup RobotSetup::engine(QString title) {
  RobotSetup setup;
  setup.kind = Kind::engine;
  setup.title = std::move(title);
  return setup;
}

RobotSetup RobotSetup::riruraPolicy(QString title, QString scene, QString robotFolder,
                                    std::optional<QString> policy) {
  RobotSetup setup;
  setup.kind = Kind::riruraPolicy;
  setup.title = std::move(title);
  setup.scene = std::move(scene);
  setup.robotFolder = std::move(robotFolder);
  setup.policy = std::move(policy);
  return setup;
}

// Shares its fields with riruraPolicy() and differs in the kind alone, which must be overwritten
// after the call.
RobotSetup RobotSetup::riruraNative(QString title, QString scene, QString robotFolder,
                                    std::optional<QString> policy) {
  RobotSetup setup =
      riruraPolicy(std::move(title), std::move(scene), std::move(robotFolder), std::move(policy));
  setup.kind = Kind::riruraNative;
  return setup;
}

// Native titles carry the engine after a dot, so "Go2 · Rirura Featherstone" is cut to "Go2" and
// lands in the same group as the plain "Go2" setup. Titles of other kinds are returned whole.
QString RobotSetup::robotName() const {
  if (kind != Kind::riruraNative) return title;
  const QStringList pieces = title.split(QStringLiteral("·"), Qt::SkipEmptyParts);
  // A title made of nothing but separators has no pieces and is used as it is.
  return (pieces.isEmpty() ? title : pieces.first()).trimmed();
}

// Explains the choice of physics to the user. For riruraPolicy the text depends on whether a
// policy is set; the engine kind leaves the switch and gets the last text.
QString RobotSetup::physicsReason() const {
  switch (kind) {
    case Kind::riruraPolicy:
      return policy ? QStringLiteral(
                          "Rirura · MuJoCo solver · auto: matches the policy's training solver")
                    : QStringLiteral("Rirura · MuJoCo solver") +
                          QStringLiteral(" · auto: Rirura-imported model, supports objects");
    case Kind::menagerie:
      return QStringLiteral("MuJoCo · auto: robot model ships for MuJoCo");
    case Kind::riruraNative:
      return QStringLiteral("Rirura · Featherstone on device · auto: walks the policy on Rirura");
    case Kind::engine:
      break;
  }
  return QStringLiteral("Rirura on device · auto: Featherstone alone, MuJoCo with objects");
}

QString RobotSetup::label() const {
  switch (kind) {
    case Kind::riruraPolicy:
      return QStringLiteral("Rirura · MuJoCo solver");
    case Kind::menagerie:
      return QStringLiteral("MuJoCo");
    case Kind::riruraNative:
      return QStringLiteral("Rirura · Featherstone");
    case Kind::engine:
      break;
  }
  return QStringLiteral("Rirura (on device)");
}

// Fills in the engine specs alone; library robots and uploaded folders are left for the caller to
// supply.
RobotSetup::Sources RobotSetup::Sources::current() {
  Sources sources;
  sources.specs = engine_host::EngineRobotSpec::all();
  return sources;
}

// Built on first use and kept for the life of the program, so references into it stay valid. The
// order matters: fromLaunchArgument() returns the first entry for "rirura", and automatic()
// settles equal scores by position.
const std::vector<RobotSetup>& RobotSetup::library() {
  static const std::vector<RobotSetup> setups{
      riruraNative(QStringLiteral("Go2 · Rirura Featherstone"), QStringLiteral("go2_rirura_walk"),
                   QStringLiteral("go2_rirura"), QStringLiteral("go2_walk_rirura_mjrz")),
      riruraPolicy(QStringLiteral("Go2"), QStringLiteral("go2_scene"), QStringLiteral("go2_rirura"),
                   QStringLiteral("go2_walk_rirura_mjrz")),
      riruraNative(QStringLiteral("G1 humanoid · Rirura Featherstone"),
                   QStringLiteral("g1_rirura_walk"), QStringLiteral("g1_29dof_rirura"),
                   QStringLiteral("g1_29dof_walk_rirura_mjrz")),
      riruraPolicy(QStringLiteral("G1 humanoid"), QStringLiteral("g1_scene"),
                   QStringLiteral("g1_29dof_rirura"), QStringLiteral("g1_29dof_walk_rirura_mjrz")),
      riruraPolicy(QStringLiteral("Go1"), QStringLiteral("go1_scene"), QStringLiteral("go1_rirura"),
                   std::nullopt),
  };
  return setups;
}

namespace {

// The playground map holds the engine id as its second value. These robots are left out where
// engine specs are listed or matched by name.
bool isPlaygroundRobot(const QString& id) {
  const auto& names = engine_host::EngineRobot::playgroundNames();
  return std::any_of(names.begin(), names.end(),
                     [&](const auto& pair) { return pair.second == id; });
}

}  // namespace

// Lists the names on offer: library robots first, then engine specs, then uploaded robots. Two
// setups of one robot give one entry, so the library contributes "Go2", "G1 humanoid" and "Go1".
// The duplicate check covers the library names and not the two later groups.
QStringList RobotSetup::robots(const Sources& sources) {
  QStringList names;
  for (const RobotSetup& setup : library()) {
    if (!names.contains(setup.robotName())) names.append(setup.robotName());
  }
  for (const auto& spec : sources.specs) {
    if (!isPlaygroundRobot(spec.id)) names.append(spec.name);
  }
  // The folder map is ordered by name already.
  for (const auto& [name, folder] : sources.uploadedRobotFolders) names.append(name);
  return names;
}

std::vector<RobotSetup> RobotSetup::engines(const QString& robotName) {
  std::vector<RobotSetup> setups;
  for (const RobotSetup& setup : library()) {
    if (setup.robotName() == robotName) setups.push_back(setup);
  }
  return setups;
}

// Finds the setup to use with objects, which is the riruraPolicy one; a name outside the library
// has none.
std::optional<RobotSetup> RobotSetup::objectSetup(const QString& robotName) {
  for (const RobotSetup& setup : engines(robotName)) {
    if (setup.kind == Kind::riruraPolicy) return setup;
  }
  return std::nullopt;
}

RobotSetup RobotSetup::automatic(const QString& robotName, bool wantsObjects,
                                 const shell::UserDefaults& defaults) {
  std::vector<RobotSetup> candidates = engines(robotName);
  // A name without library setups is taken as the title of an engine robot, and the preference is
  // not consulted.
  if (candidates.empty()) return engine(robotName);
  if (const auto preference = defaults.text(QStringLiteral("YarvelEngine"))) {
    // The value "rirura" keeps the native setups, and any other stored value keeps the rest. The
    // filter runs before the scoring, so with "rirura" stored, "Go2" stays native even when
    // objects are wanted.
    const bool native = *preference == QLatin1String("rirura");
    std::vector<RobotSetup> kept;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(kept),
                 [&](const RobotSetup& s) { return (s.kind == Kind::riruraNative) == native; });
    // A preference that no setup meets is ignored: "Go1" has no native setup, so "rirura" leaves
    // its one candidate in place and best always has an element to point to.
    if (!kept.empty()) candidates = std::move(kept);
  }
  const auto score = [&](const RobotSetup& s) {
    // The weights make the object rule outrank the other two together, 8 against 4 + 2. For "Go2"
    // without objects the native setup wins by 6 to 4; with objects the other wins by 12 to 6.
    return (wantsObjects && s.kind == Kind::riruraPolicy ? 8 : 0) + (s.policy ? 4 : 0) +
           (s.kind == Kind::riruraNative ? 2 : 0);
  };
  // The first of the highest scores: table order breaks ties.
  const RobotSetup* best = &candidates.front();
  for (const RobotSetup& candidate : candidates) {
    if (score(candidate) > score(*best)) best = &candidate;
  }
  return *best;
}

RobotSetup RobotSetup::automatic(const QString& robotName, bool wantsObjects) {
  return automatic(robotName, wantsObjects, shell::UserDefaults::standard());
}

// Tries the launch value against the engine specs, then the uploaded robots, then a few fixed
// short names. An unset or unknown value ends at "Go2".
RobotSetup RobotSetup::fromLaunchArgument(const shell::UserDefaults& defaults,
                                          const Sources& sources) {
  if (const auto value = defaults.text(QStringLiteral("YarvelRobot"))) {
    const auto spec = engine_host::EngineRobotSpec::find(*value, sources.specs);
    // A playground robot found here is passed over, so that the later steps can still match its
    // name.
    if (spec && !isPlaygroundRobot(spec->id)) return engine(spec->name);
  }
  if (const auto value = defaults.text(QStringLiteral("YarvelRobot"))) {
    // Case and underscores are evened out, so "My_Robot" matches the title "My Robot" as well as
    // the name "my_robot".
    const QString wanted = value->toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
    const auto found = std::find_if(
        sources.libraryRobots.begin(), sources.libraryRobots.end(), [&](const auto& robot) {
          return robot.title.toLower() == wanted ||
                 robot.name.toLower().replace(QLatin1Char('_'), QLatin1Char(' ')) == wanted;
        });
    if (found != sources.libraryRobots.end()) {
      const auto robot = engine_host::EngineRobot::forRobot(found->title, sources.specs,
                                                            sources.uploadedRobotFolders);
      // A library match counts just when it resolves to an uploaded folder; otherwise the search
      // goes on with the fixed names.
      if (robot && robot->uploadedFolder) return engine(found->title);
    }
  }
  const auto value = defaults.text(QStringLiteral("YarvelRobot"));
  if (value == QLatin1String("g1"))
    return automatic(QStringLiteral("G1 humanoid"), false, defaults);
  if (value == QLatin1String("go1")) return automatic(QStringLiteral("Go1"), false, defaults);
  // Takes the table's first entry directly, so the stored engine preference plays no part here.
  if (value == QLatin1String("rirura")) return library().front();
  return automatic(QStringLiteral("Go2"), false, defaults);
}

RobotSetup RobotSetup::fromLaunchArgument() {
  return fromLaunchArgument(shell::UserDefaults::standard());
}

RobotSetup RobotSetup::defaultScene() {
  return menagerie(QStringLiteral("Yarvel Arm"), QStringLiteral("yarvel_arm"),
                   QStringLiteral("home"));
}

// An explicit scene file wins over the launch setting. The mere presence of that setting, even
// with an unknown value, leads to fromLaunchArgument() and not to the default arm.
RobotSetup RobotSetup::initial(const std::optional<QString>& sceneFile,
                               const shell::UserDefaults& defaults) {
  if (sceneFile) return mujocoFile(*sceneFile, QStringLiteral("home"));
  if (defaults.text(QStringLiteral("YarvelRobot"))) return fromLaunchArgument(defaults);
  return defaultScene();
}

RobotSetup RobotSetup::initial(const std::optional<QString>& sceneFile) {
  return initial(sceneFile, shell::UserDefaults::standard());
}

}  // namespace yarvel::app::scene
