#include "app/scene/droid_tabletop.h"

namespace yarvel::app::scene {

const std::map<QString, float>& DroidTabletop::home() {
  static const std::map<QString, float> pose{
      {"panda_joint1", 0.0F},          {"panda_joint2", -0.6283185F},
      {"panda_joint3", 0.0F},          {"panda_joint4", -2.5132742F},
      {"panda_joint5", 0.0F},          {"panda_joint6", 1.8849556F},
      {"panda_joint7", 0.0F},          {"panda_finger_joint1", 0.04F},
      {"panda_finger_joint2", 0.04F},
  };
  return pose;
}

}  // namespace yarvel::app::scene
