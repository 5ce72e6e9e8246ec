/*
 * Reads and writes the stage's mass unit, and finds a joint's bodies and a prim's physics material
 * through the general relationship and shading calls.
 */
#include "usd/physics.h"

#include "usd/shade.h"
#include "usd/stage.h"

namespace usd::physics {

double get_stage_kilograms_per_unit(const Stage& stage) {
  // Metadata that is absent or not a double reads as 1.0.
  return stage.get_metadata("kilogramsPerUnit").get<double>().value_or(1.0);
}

bool stage_has_authored_kilograms_per_unit(const Stage& stage) {
  return stage.has_authored_metadata("kilogramsPerUnit");
}

void set_stage_kilograms_per_unit(Stage& stage, double kilograms_per_unit) {
  stage.set_metadata("kilogramsPerUnit", Value(kilograms_per_unit));
}

namespace {
Path first_target(const Prim& joint, const char* rel) {
  auto targets = joint.get_relationship(rel).get_targets();
  // An empty path tells the caller the joint has no body on this side; targets after the first are
  // ignored.
  return targets.empty() ? Path() : targets.front();
}
}  // namespace

Path get_joint_body0(const Prim& joint) { return first_target(joint, "physics:body0"); }
Path get_joint_body1(const Prim& joint) { return first_target(joint, "physics:body1"); }

Prim get_bound_physics_material(const Prim& prim) {
  return shade::compute_bound_material(prim, "physics");
}

}  // namespace usd::physics
