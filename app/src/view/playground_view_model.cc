#include "view/playground_view.h"

namespace yarvel::view {

PlaygroundView::PlaygroundView(scene::RobotSetup selection, QStringList arguments,
                               scene::RobotScene::Config config, QObject* parent)
    : QObject(parent),
      selection_(std::move(selection)),
      arguments_(std::move(arguments)),
      config_(std::move(config)) {
  makeScreen();
}

void PlaygroundView::setSelection(const scene::RobotSetup& selection) {
  if (selection == selection_) return;
  selection_ = selection;
  makeScreen();
}

void PlaygroundView::makeScreen() {
  RobotSceneView* previous = screen_;
  screen_ = new RobotSceneView(selection_, carryProps, arguments_, config_, this);
  emit screenChanged();
  if (previous) {
    previous->disappear();
    previous->deleteLater();
  }
}

}  // namespace yarvel::view
