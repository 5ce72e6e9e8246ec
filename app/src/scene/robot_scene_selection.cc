// The object selected by a tap in the 3D view: what the engine says owns the body under the tap.
#include <QJsonArray>

#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

bool RobotScene::playgroundShown() const {
  return !sceneItemID_ && !emptyFloor_ && !manipulationCheckpoint_;
}

// Engine object numbers run through the placed objects first and then the playground props. With 3
// placed objects, index 4 is prop 1, while index 2 gives no prop.
std::optional<int> RobotScene::playgroundProp(int64_t index) const {
  const int64_t j = index - static_cast<int64_t>(engineObjects_.size());
  if (!playgroundShown() || j < 0 || j >= static_cast<int64_t>(playgroundProps_.size())) {
    return std::nullopt;
  }
  return static_cast<int>(j);
}

std::optional<QString> RobotScene::objectTitle(int64_t index) const {
  if (index >= 0 && index < static_cast<int64_t>(engineObjects_.size())) {
    return engineObjects_[static_cast<size_t>(index)].title;
  }
  if (const auto prop = playgroundProp(index)) return playgroundProps_[*prop].name;
  return std::nullopt;
}

// Returns true if the tap landed on an object, including one that can't be moved, and false after
// clearing the selection.
bool RobotScene::selectObject(const Ray& ray) {
  std::optional<int64_t> hit;
  if (engine_ && !engineRebuilding_) {
    const std::optional<int> body = this->body(entityAt(ray));
    // Robot bodies are left out, so tapping a robot clears the object selection.
    if (body && *body >= 0 && !engine_->robotOwning(*body)) hit = *body;
  }
  if (!hit) {
    deselectObject();
    return false;
  }
  QJsonValue reply;
  try {
    reply = engineControl(QJsonObject{{"op", "object_at"}, {"body", static_cast<qint64>(*hit)}});
  } catch (const std::exception&) {
    deselectObject();
    return false;
  }
  const QJsonObject answer = reply.toObject();
  const QJsonValue object = answer.value("object");
  // Accepts whole numbers only: for 2.5, toInteger gives 0 and the comparison fails.
  if (!object.isDouble() || object.toDouble() != static_cast<double>(object.toInteger())) {
    deselectObject();
    return false;
  }
  // A fixed object shows a message and leaves the current selection as it was.
  if (answer.value("movable") != QJsonValue(true)) {
    emit toastRequested(QStringLiteral("That object is fixed in place"));
    return true;
  }
  const int64_t index = object.toInteger();
  if (selectedObject_ && selectedObject_->index == index) return true;
  SelectedObject selected;
  selected.index = index;
  selected.title = objectTitle(index).value_or(answer.value("title").isString()
                                                   ? answer.value("title").toString()
                                                   : QStringLiteral("Object"));
  // Without a root in the reply, the tapped body stands in for it.
  selected.root = answer.value("root").isDouble() ? answer.value("root").toInteger() : *hit;
  if (answer.value("bodies").isArray()) {
    for (const QJsonValue& body : answer.value("bodies").toArray()) {
      selected.bodies.push_back(body.toInteger());
    }
  } else {
    selected.bodies = {*hit};
  }
  // Ties the selection to this engine, as body numbers belong to one world.
  selected.engineID = engine_->info().engine_id;
  // Clearing first means listeners hear of the old selection ending before the new one begins.
  deselectObject();
  selectedObject_ = std::move(selected);
  emit selectedObjectChanged();
  return true;
}

void RobotScene::deselectObject() {
  if (!selectedObject_) return;
  selectedObject_.reset();
  emit selectedObjectChanged();
}

}  // namespace yarvel::app::scene
