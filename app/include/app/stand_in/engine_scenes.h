#pragma once
// Stand-in for an engine that builds scenes: today's yarvel_engine has no load_spec, step or
// release yet, so a fresh launch opens its setup on the direct world instead of the engine
// world. Scenes whose robot the engine catalogue names still go to the engine world.

namespace yarvel::app::stand_in {

constexpr bool engineBuildsScenes() { return false; }

}  // namespace yarvel::app::stand_in
