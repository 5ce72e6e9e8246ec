#pragma once
// Stand-in for the Build screen, where a user fills the empty playground that a fresh desktop
// launch opens on the engine world. Until the studio has one, a fresh launch follows its setup:
// it opens the engine world only when the engine can build the setup's robot, and starts it with
// that robot unless asked to start empty; any other setup opens its own world.

namespace yarvel::app::stand_in {

constexpr bool freshLaunchFollowsSetup() { return true; }

}  // namespace yarvel::app::stand_in
