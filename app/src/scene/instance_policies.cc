#include "app/scene/instance_policies.h"

#include <QVariantList>
#include <QVariantMap>

#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

const QString kPoliciesKey = QStringLiteral("YarvelInstancePolicies");
const QString kRobotsKey = QStringLiteral("YarvelSceneRobots");

bool isNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return true;
    default:
      return false;
  }
}

}  // namespace

void InstancePolicies::save(const std::vector<SceneRobot>& robots, shell::UserDefaults& defaults,
                            bool benchmarkRun) {
  if (benchmarkRun && defaults.isStandard()) return;
  QVariantMap policies;
  QVariantList saved;
  for (const SceneRobot& robot : robots) {
    if (robot.policyID && !policies.contains(robot.name))
      policies.insert(robot.name, *robot.policyID);
    if (robot.attach || robot.assetUSD) continue;
    QVariantMap entry{{QStringLiteral("name"), robot.name}, {QStringLiteral("robot"), robot.robot}};
    if (robot.pose) {
      QVariantList pose;
      for (const float value : *robot.pose) pose.append(static_cast<double>(value));
      entry.insert(QStringLiteral("pose"), pose);
    }
    saved.append(entry);
  }
  defaults.setValue(kPoliciesKey, policies);
  defaults.setValue(kRobotsKey, saved);
}

std::optional<std::vector<SceneRobot>> InstancePolicies::savedRobots(
    const shell::UserDefaults& defaults) {
  const QVariant stored = defaults.value(kRobotsKey);
  if (stored.typeId() != QMetaType::QVariantList) return std::nullopt;
  const QVariantList list = stored.toList();
  for (const QVariant& item : list) {
    if (item.typeId() != QMetaType::QVariantMap) return std::nullopt;
  }
  std::vector<SceneRobot> robots;
  for (const QVariant& item : list) {
    const QVariantMap entry = item.toMap();
    const QVariant name = entry.value(QStringLiteral("name"));
    const QVariant robot = entry.value(QStringLiteral("robot"));
    if (name.typeId() != QMetaType::QString || robot.typeId() != QMetaType::QString) continue;
    SceneRobot made;
    made.id = QUuid::createUuid();
    made.name = name.toString();
    made.robot = robot.toString();
    const QVariant pose = entry.value(QStringLiteral("pose"));
    if (pose.typeId() == QMetaType::QVariantList) {
      const QVariantList numbers = pose.toList();
      if (std::all_of(numbers.begin(), numbers.end(), isNumber)) {
        std::vector<float> values;
        for (const QVariant& number : numbers)
          values.push_back(static_cast<float>(number.toDouble()));
        made.pose = std::move(values);
      }
    }
    robots.push_back(std::move(made));
  }
  return robots;
}

std::vector<SceneRobot> InstancePolicies::restore(std::vector<SceneRobot> robots,
                                                  const shell::UserDefaults& defaults) {
  const QVariant stored = defaults.value(kPoliciesKey);
  QVariantMap policies;
  if (stored.typeId() == QMetaType::QVariantMap) {
    policies = stored.toMap();
    const bool texts = std::all_of(policies.begin(), policies.end(), [](const QVariant& value) {
      return value.typeId() == QMetaType::QString;
    });
    if (!texts) policies.clear();
  }
  for (SceneRobot& robot : robots) {
    if (robot.policyID || robot.assetUSD) continue;
    if (const auto it = policies.find(robot.name); it != policies.end()) {
      robot.policyID = it->toString();
    }
  }
  return robots;
}

}  // namespace yarvel::app::scene
