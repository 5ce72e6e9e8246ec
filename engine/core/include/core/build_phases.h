// The phase groups of Engine::_build, called in this order; each hands its working state on
// to the next through the BuildState.
#pragma once

namespace yarvel::engine::core {

class Engine;
struct BuildState;

// Robot entries, solver choice, the robots, their drives, the back end and the robot summary.
void build_robots(Engine& e, BuildState& s);
// Room, spawn point, fixtures, spawn placement, objects, props, conveyors, ground, joint ranges,
// joint limits, the finalised model and its start configuration.
void build_scene(Engine& e, BuildState& s);
// Drive arrays, the simulation and its period graph, governor, guards, telemetry and the load
// reply.
void build_simulation(Engine& e, BuildState& s);

}  // namespace yarvel::engine::core
