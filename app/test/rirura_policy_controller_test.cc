// The on-device policy controller: its construction checks, one policy period and the height
// scan, against a world and a runner that record what they are given.
#include "app/world/rirura_policy_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>

#include "app/world/mujoco_world.h"

namespace yarvel::app::world {
namespace {

using ::testing::ElementsAre;

// Answers every observation with `reply` (or fails), remembering what it saw.
class Runner : public policy::PolicyInference {
 public:
  // Both widths are fixed here because the controller compares them with the robot's own at
  // construction. A runner of 47 inputs for a 48-wide policy is refused before act is reached.
  Runner(int64_t in, int64_t out) : in_(in), out_(out) {}
  int64_t obsSize() const override { return in_; }
  int64_t actionSize() const override { return out_; }
  std::string backendName() const override { return "test"; }
  void act(std::span<const float> observation, std::span<float> into) override {
    // Recorded before the throw, so a test can still read the observation of a period in which the
    // runner failed.
    seen.assign(observation.begin(), observation.end());
    if (fails) throw std::runtime_error("runner failed");
    // The whole reply is copied without a size check, so a test must set at most out_ values. An
    // empty reply leaves the controller's buffer as it was passed in.
    std::copy(reply.begin(), reply.end(), into.begin());
  }
  std::vector<float> seen, reply;
  bool fails = false;

 private:
  int64_t in_, out_;
};

// A host with one policy for whichever robot index is asked. It keeps only the last setTargets
// call, so a test that must prove that nothing was sent has to clear the record first.
class World : public RiruraPolicyHost {
 public:
  std::optional<SceneFile::Policy> policy;
  std::map<int64_t, Pose> bodies;
  std::vector<int64_t> sentIndices;
  std::vector<float> sentValues;
  // Targets are indexed by joint coordinate. Two different values let a test see that driving
  // coordinate 1 leaves coordinate 0 at 0.5.
  std::vector<float> initial{0.5f, 0.25f};
  std::vector<float> initialTargets() const override { return initial; }
  std::optional<SceneFile::Policy> policyConfig(int) const override { return policy; }
  std::optional<Pose> scanBodyPose(int64_t body) const override {
    // An unknown body gives nullopt instead of a default pose, which is what makes the controller
    // fall back to the robot's base for its height scan.
    const auto found = bodies.find(body);
    return found == bodies.end() ? std::nullopt : std::optional(found->second);
  }
  void setTargets(const std::vector<int64_t>& indices, const std::vector<float>& values) override {
    sentIndices = indices;
    sentValues = values;
  }
};

// A quarter turn about z, as x, y, z, w.
constexpr std::array<float, 4> kQuarterTurn{0, 0, 0.70710678f, 0.70710678f};

// The scale 0.25 and default position 0.1 give traceable targets: action a drives a joint to 0.1 +
// 0.25 * a. No observation settings are set, so callers add them where needed. Zero joints is
// allowed and leaves the 12 inputs that do not depend on joints.
SceneFile::Policy joints(int64_t n) {
  SceneFile::Policy policy;
  policy.num_dofs = n;
  policy.action_scale = 0.25f;
  policy.default_joint_pos.assign(static_cast<size_t>(n), 0.1f);
  return policy;
}

info::ObsInfo settings(const QString& layout, int64_t size) {
  info::ObsInfo obs;
  obs.layout = layout;
  // This is the size the policy declares. It is checked separately from the runner's width, so it
  // can cause a refusal by itself.
  obs.size = size;
  return obs;
}

// A 17 x 11 grid at 0.1 m: 187 rays.
info::HeightScan roughScan(int64_t rays) {
  info::HeightScan scan;
  scan.size = {1.6f, 1.0f};
  scan.resolution = 0.1f;
  // The ray count is what the policy expects, while size and resolution determine the grid. The
  // controller compares the two, so changing one without the other is refused.
  scan.rays = rays;
  return scan;
}

// Builds a controller for robot 0 and drops it, giving the LoadError text or "built". Any other
// exception escapes and fails the test. No term builder is passed, so a recipe policy cannot get
// as far as "built" through here.
std::string refusal(const World& world, int64_t in, int64_t out) {
  try {
    RiruraPolicyController controller(std::make_shared<Runner>(in, out), world, 0);
  } catch (const MuJoCoWorld::LoadError& error) {
    return error.what();
  }
  return "built";
}

// Each row changes a policy that would otherwise build, so its message names the check that
// stopped it. The width without a scan is 12 + 3 per joint, 48 for twelve joints; the rough layout
// adds its 187 rays, which makes 235.
TEST(RiruraPolicyController, ChecksTheRunnerTheRobotAndThePolicyInOrder) {
  struct Case {
    const char* name;
    std::optional<SceneFile::Policy> policy;
    int64_t in, out;
    std::string result;
  };
  SceneFile::Policy twelve = joints(12);
  SceneFile::Policy flat = twelve;
  flat.obs = settings("rirura_locomotion", 48);
  // Scan settings on a layout that does not scan must add no inputs: the runner for this policy
  // still has 48, not 235.
  flat.obs->height_scan = roughScan(187);
  SceneFile::Policy rough = twelve;
  rough.obs = settings("rirura_locomotion_heightscan", 235);
  rough.obs->height_scan = roughScan(187);
  SceneFile::Policy shortGrid = rough;
  // The expected ray count stays at 187 while the grid shrinks to 176, so the runner's 235 inputs
  // fit and only the grid check can refuse.
  shortGrid.obs->height_scan->size = {1.5f, 1.0f};  // 16 x 11 points
  SceneFile::Policy noScan = twelve;
  noScan.obs = settings("rirura_locomotion_heightscan", 235);
  SceneFile::Policy unknown = twelve;
  unknown.obs = settings("walking", 48);
  SceneFile::Policy recipeless = twelve;
  recipeless.obs = settings("isaaclab_terms", 48);
  SceneFile::Policy recipe = recipeless;
  // Two names against twelve joints. The count is refused even though no builder was passed, so
  // this check comes before the one for a builder.
  recipe.obs->recipe = QJsonObject{{"joint_order", QJsonArray{"a", "b"}}};
  SceneFile::Policy misdeclared = twelve;
  // The runner's 48 inputs match the twelve joints, so only the declared 47 can cause this
  // refusal.
  misdeclared.obs = settings("rirura_locomotion", 47);
  SceneFile::Policy badMap = twelve;
  // An explicit map must have one coordinate per joint; two entries for twelve joints are refused.
  badMap.q_index = std::vector<int64_t>{7, 8};
  const std::vector<Case> cases{
      {"no policy", std::nullopt, 48, 12, "scene has no policy"},
      {"no settings", twelve, 48, 12, "built"},
      {"no settings, wrong runner", twelve, 47, 12,
       "policy I/O (47 -> 12) does not match the robot (48 -> 12)"},
      {"flat layout never scans", flat, 48, 12, "built"},
      {"rough layout", rough, 235, 12, "built"},
      {"rough grid of the wrong size", shortGrid, 235, 12,
       "height scan grid has 176 rays, the policy expects 187"},
      {"rough layout without settings", noScan, 235, 12,
       "rough-terrain policy without height scan settings (update the engine)"},
      {"unknown layout", unknown, 48, 12, "unsupported observation layout walking"},
      {"recipe layout without recipe", recipeless, 48, 12,
       "isaaclab_terms policy without its recipe"},
      {"recipe of other joints", recipe, 48, 12, "recipe has 2 joints, the policy drives 12"},
      {"declared size differs", misdeclared, 48, 12,
       "policy I/O (48 -> 12) does not match the robot (48 -> 12)"},
      {"joint map of other joints", badMap, 48, 12,
       "policy joint map does not match its 12 joints"},
  };
  for (const Case& c : cases) {
    World world;
    world.policy = c.policy;
    EXPECT_EQ(refusal(world, c.in, c.out), c.result) << c.name;
  }
}

// Without explicit maps the joints follow a free base, which takes 7 position coordinates (3 for
// place, 4 for the quaternion) but 6 velocities. Twelve joints therefore span 7 to 18 in q and 6
// to 17 in qd. The starting targets come from the world, not from the policy's default joint
// positions.
TEST(RiruraPolicyController, StartsFromTheWorldsTargetsWithTheDefaultJointMap) {
  World world;
  world.policy = joints(12);
  const RiruraPolicyController controller(std::make_shared<Runner>(48, 12), world, 0);
  EXPECT_EQ(controller.qIndex().front(), 7);
  EXPECT_EQ(controller.qIndex().back(), 18);
  EXPECT_EQ(controller.qdIndex().front(), 6);
  EXPECT_EQ(controller.qdIndex().back(), 17);
  EXPECT_THAT(controller.targets(), ElementsAre(0.5f, 0.25f));
  EXPECT_EQ(controller.obs().size(), 48u);
  EXPECT_EQ(controller.prev(), std::vector<float>(12, 0));
  EXPECT_THAT(controller.command, ElementsAre(0, 0, 0));
  EXPECT_FALSE(controller.heightScan());
}

// With three limits each component is held within plus or minus its own limit: 2 becomes 1, -1
// becomes -0.5 and 0.3 passes. A list of two limits is ignored as a whole, so even the first two
// components pass unchanged.
TEST(RiruraPolicyController, TheCommandIsClampedOnlyByThreeLimits) {
  World world;
  world.policy = joints(1);
  world.policy->obs = settings("rirura_locomotion", 15);
  world.policy->obs->command_max = std::vector<float>{1.0f, 0.5f, 1.0f};
  RiruraPolicyController limited(std::make_shared<Runner>(15, 1), world, 0);
  limited.command = {2, -1, 0.3f};
  EXPECT_THAT(limited.effectiveCommand(), ElementsAre(1, -0.5f, 0.3f));
  world.policy->obs->command_max = std::vector<float>{1.0f, 0.5f};
  RiruraPolicyController unlimited(std::make_shared<Runner>(15, 1), world, 0);
  unlimited.command = {2, -1, 0.3f};
  EXPECT_THAT(unlimited.effectiveCommand(), ElementsAre(2, -1, 0.3f));
}

// Follows one joint through a period: state to observation, runner reply to clipped action, action
// to target. It then checks what survives a runner failure and a reset. The width is 12 + 3 * 1 =
// 15, with the joint's position, velocity and previous action at indices 12, 13 and 14.
TEST(RiruraPolicyController, ObservesInTheBaseFrameAndDrivesTheJointsByItsActions) {
  World world;
  world.policy = joints(1);
  // The joint sits before the base in q, so a controller that assumed the usual offsets 7 and 6
  // would read the wrong entries.
  world.policy->q_index = std::vector<int64_t>{1};
  world.policy->qd_index = std::vector<int64_t>{0};
  world.policy->base_q = 2;
  world.policy->obs = settings("rirura_locomotion", 15);
  world.policy->obs->lin_vel_scale = 2;
  world.policy->obs->action_clip = 1;
  auto runner = std::make_shared<Runner>(15, 1);
  RiruraPolicyController controller(runner, world, 0);
  controller.command = {0.5f, 0, 0};
  // Joint 1 at 0.3; the base (coordinates 2..8) turned a quarter, moving along +x of the world.
  RiruraPolicyController::RobotState state;
  // The 9 at coordinate 0 belongs to nothing the policy maps, so it must not show up. The base's
  // position is at 2 to 4 and its quaternion at 5 to 8.
  state.q = {9, 0.3f, 0, 0, 0, kQuarterTurn[0], kQuarterTurn[1], kQuarterTurn[2], kQuarterTurn[3]};
  // The single 1 is read twice: as the base's velocity along world x and as the joint's velocity,
  // since qd_index is 0.
  state.qd = {1, 0, 0, 0, 0, 0};
  runner->reply = {3};
  controller.act(state, world);
  const std::vector<float>& seen = runner->seen;
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_NEAR(seen[0], 0, 1e-6f);
  EXPECT_NEAR(seen[1], -2, 1e-6f) << "+x of the world is the base's right, scaled by 2";
  EXPECT_NEAR(seen[8], -1, 1e-6f);
  EXPECT_FLOAT_EQ(seen[9], 0.5f);
  // Joint positions are observed relative to the policy's default, here 0.3 - 0.1 = 0.2.
  EXPECT_FLOAT_EQ(seen[12], 0.3f - 0.1f);
  EXPECT_FLOAT_EQ(seen[13], 1) << "joint velocity from index 0";
  EXPECT_FLOAT_EQ(seen[14], 0) << "no previous action yet";
  // The action 3 is clipped to 1: 0.1 + 0.25 * 1.
  EXPECT_THAT(world.sentIndices, ElementsAre(1));
  EXPECT_THAT(world.sentValues, ElementsAre(0.35f));
  // Only the mapped coordinate 1 changes; coordinate 0 keeps the world's initial 0.5.
  EXPECT_THAT(controller.targets(), ElementsAre(0.5f, 0.35f));
  // The clipped action 1 is remembered, not the raw 3, so the next observation shows what was
  // really applied.
  EXPECT_THAT(controller.prev(), ElementsAre(1));

  // A failing runner costs that period's fresh actions only.
  runner->fails = true;
  controller.act(state, world);
  EXPECT_FLOAT_EQ(runner->seen[14], 1) << "the previous action is observed";
  // World keeps its last record, so 0.35 here means that no different target was sent after the
  // failure.
  EXPECT_THAT(world.sentValues, ElementsAre(0.35f));

  // Reset zeroes the remembered action, so the next observation starts without history, and takes
  // the targets from the world again: 0.35 goes back to 0.25.
  controller.reset(world);
  EXPECT_THAT(controller.prev(), ElementsAre(0));
  EXPECT_THAT(controller.action(), ElementsAre(1)) << "the last output stays";
  EXPECT_THAT(controller.targets(), ElementsAre(0.5f, 0.25f));
}

TEST(RiruraPolicyController, AFixedBaseSeesNoMotionAndStraightDownGravity) {
  World world;
  world.policy = joints(0);
  world.policy->fixed_base = true;
  world.policy->obs = settings("rirura_locomotion", 12);
  world.policy->obs->gravity_scale = 0.5f;
  auto runner = std::make_shared<Runner>(12, 0);
  RiruraPolicyController controller(runner, world, 0);
  // The base velocities are deliberately non-zero, so the zeros in the observation must come from
  // fixed_base and not from a resting state. Gravity is -1 along z times the scale 0.5, which
  // gives -0.5 at index 8.
  controller.act({{0, 0, 0, kQuarterTurn[0], kQuarterTurn[1], kQuarterTurn[2], kQuarterTurn[3]},
                  {3, 2, 1, 1, 2, 3},
                  {},
                  {}},
                 world);
  EXPECT_THAT(runner->seen, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, -0.5f, 0, 0, 0));
}

TEST(RiruraPolicyController, ARoughTerrainPolicyScansAtTheBaseWithoutAScanBody) {
  World world;
  world.policy = joints(0);
  world.policy->obs = settings("rirura_locomotion_heightscan", 13);
  info::HeightScan scan;
  // A zero extent leaves a single grid point, so the expected width is 12 + 1 = 13 and the sample
  // follows the base entries at index 12.
  scan.size = {0};
  scan.resolution = 0.1f;
  scan.rays = 1;
  scan.clip = 1;
  scan.floor_z = 0;
  // Body 4 has no pose in the world yet, so the first scan starts from the base at 0.6 above the
  // floor at 0.
  scan.body = 4;
  world.policy->obs->height_scan = scan;
  auto runner = std::make_shared<Runner>(13, 0);
  RiruraPolicyController controller(runner, world, 0);
  controller.act({{0, 0, 0.6f, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, {}, {}}, world);
  EXPECT_THAT(controller.lastScan(), ElementsAre(0.6f));
  EXPECT_FLOAT_EQ(runner->seen[12], 0.6f);
  // The pose is looked up in each period, so a body that appears after construction is used at
  // once, without building a new controller.
  world.bodies[4] = Pose{{0, 0, 0.45f}, {0, 0, 0, 1}};
  controller.act({{0, 0, 0.6f, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, {}, {}}, world);
  EXPECT_THAT(controller.lastScan(), ElementsAre(0.45f)) << "the scan body, once the world has it";
}

// Recipe terms that record what they are given: the observation answers `reply` (or fails), the
// actions clip to ±1 and drive policy joints 0 and 2 with twice their action plus the joint's
// position.
struct Terms {
  struct Observation : IsaacLabObservation {
    // The reported width is separate from the reply, so a test can pass the construction check and
    // then answer with the wrong number of values.
    int64_t width = 4;
    std::vector<QString> names{"base_lin_vel"};
    std::vector<float> reply{1, 2, 3, 4};
    bool fails = false;
    int cleared = 0;
    std::vector<IsaacLabState> seen;
    std::vector<std::vector<float>> lastActions;
    int64_t size() const override { return width; }
    std::vector<QString> termNames() const override { return names; }
    std::vector<float> observe(const IsaacLabState& state,
                               const std::vector<float>& lastAction) override {
      // State and last action are stored before the possible throw, so failed calls are counted in
      // seen as well.
      seen.push_back(state);
      lastActions.push_back(lastAction);
      if (fails) throw std::runtime_error("no such term");
      return reply;
    }
    void clearHistory() override { ++cleared; }
  };
  struct Actions : IsaacLabActions {
    // Two actions for three joints: the runner's output width and the remembered action follow
    // this number, not the joint count.
    int64_t dim() const override { return 2; }
    std::vector<float> clipRaw(std::vector<float> actions) const override {
      for (float& a : actions) a = std::max(-1.0f, std::min(1.0f, a));
      return actions;
    }
    Targets process(const std::vector<float>& actions,
                    const std::vector<float>& jointPos) const override {
      // The indices are policy joint numbers, not coordinates; the controller maps them through
      // q_index. Joint 1 is left out on purpose, to show what happens to a joint that no term
      // drives.
      return {{0, 2}, {2 * actions[0] + jointPos[0], 2 * actions[1] + jointPos[2]}};
    }
  };
  // Shared ownership lets a test read and alter the terms after the controller has taken them.
  std::shared_ptr<Observation> observation = std::make_shared<Observation>();
  std::shared_ptr<Actions> actions = std::make_shared<Actions>();
  std::optional<std::string> refusal;
  IsaacLabTermBuilder builder() {
    // The lambda captures this, so Terms must outlive each call of the builder. The refusal is
    // read when the builder runs and may be set after builder() returns, as long as no controller
    // has been built.
    return [this](const QJsonObject&, const std::vector<float>&, int64_t) {
      if (refusal) throw std::runtime_error(*refusal);
      return IsaacLabTerms{observation, actions};
    };
  }
};

// The maps are permuted, so policy order differs from the robot's order: joint 0 is coordinate 9,
// joint 1 is 7 and joint 2 is 8. Each velocity index is one lower, because a free base has one
// velocity fewer than positions.
SceneFile::Policy recipePolicy(const QJsonObject& timing) {
  SceneFile::Policy policy = joints(3);
  policy.q_index = std::vector<int64_t>{9, 7, 8};
  policy.qd_index = std::vector<int64_t>{8, 6, 7};
  policy.obs = settings("isaaclab_terms", 4);
  QJsonObject recipe = timing;
  recipe["joint_order"] = QJsonArray{"a", "b", "c"};
  policy.obs->recipe = recipe;
  return policy;
}

TEST(RiruraPolicyController, ARecipePolicyTakesItsWidthsAndClockFromTheRecipe) {
  struct Case {
    const char* name;
    QJsonObject timing;
    int64_t in, out;
    std::optional<std::string> builderRefuses;
    std::string result;
    float dt;
  };
  // A positive control_hz gives the step, 1/50 = 0.02 s. A rate of 0 is passed over for sim_dt *
  // decimation, 0.005 * 2 = 0.01 s, and no timing at all falls back to 0.02 s. The dt of a refused
  // row is not compared.
  const std::vector<Case> cases{
      {"control rate", {{"control_hz", 50}}, 4, 2, {}, "built", 0.02f},
      {"sim step times decimation",
       {{"control_hz", 0}, {"sim_dt", 0.005}, {"decimation", 2}},
       4,
       2,
       {},
       "built",
       0.01f},
      {"no timing", {}, 4, 2, {}, "built", 0.02f},
      {"runner of other widths",
       {},
       4,
       3,
       {},
       "policy I/O (4 -> 3) does not match the robot (4 -> 2)",
       0},
      {"a term the builder refuses",
       {},
       4,
       2,
       "unknown term height_map",
       "Isaac Lab recipe: unknown term height_map",
       0},
  };
  World studio;
  studio.policy = recipePolicy({});
  EXPECT_EQ(refusal(studio, 4, 2),
            "Isaac Lab recipe: this studio has no Isaac Lab observation builder");
  for (const Case& c : cases) {
    World world;
    world.policy = recipePolicy(c.timing);
    Terms terms;
    terms.refusal = c.builderRefuses;
    try {
      RiruraPolicyController controller(std::make_shared<Runner>(c.in, c.out), world, 0,
                                        terms.builder());
      // A row that expects a refusal but builds fails here, since its result is not "built".
      EXPECT_EQ("built", c.result) << c.name;
      EXPECT_FLOAT_EQ(controller.recipeDt(), c.dt) << c.name;
      EXPECT_EQ(controller.prev().size(), 2u) << c.name;
    } catch (const MuJoCoWorld::LoadError& error) {
      EXPECT_EQ(error.what(), c.result) << c.name;
    }
  }
}

TEST(RiruraPolicyController, ARecipeStepObservesTheRobotAndDrivesTheJointsItsTermsName) {
  World world;
  // Coordinate 9 is driven, so the targets need ten entries instead of World's usual two.
  world.initial.assign(10, 0);
  world.policy = recipePolicy({{"control_hz", 25}});
  Terms terms;
  // The foot_contact term is what makes the controller call the state's contacts function.
  terms.observation->names = {"base_lin_vel", "foot_contact"};
  auto runner = std::make_shared<Runner>(4, 2);
  RiruraPolicyController controller(runner, world, 0, terms.builder());
  controller.command = {0.5f, 0, 0};
  world.bodies[3] = Pose{{1, 2, 3}, {0, 0, 0, 1}};
  RiruraPolicyController::RobotState state;
  // The base at (1, 2, 0.4) turned by an unnormalised quarter turn; joints 7, 8, 9 at 0.1 … 0.3.
  state.q = {1, 2, 0.4f, 0, 0, 2, 2, 0.1f, 0.2f, 0.3f};
  state.qd = {0.5f, 0, 0, 0, 0, 1, 1.1f, 1.2f, 1.3f};
  state.contacts = [] { return std::optional<std::set<int64_t>>({4}); };
  runner->reply = {3, -0.25f};
  controller.act(state, world);

  ASSERT_EQ(terms.observation->seen.size(), 1u);
  const IsaacLabState& seen = terms.observation->seen[0];
  EXPECT_THAT(seen.rootPos, ElementsAre(1, 2, 0.4f));
  EXPECT_NEAR(seen.rootQuat[2], kQuarterTurn[2], 1e-6f);
  EXPECT_NEAR(seen.rootQuat[3], kQuarterTurn[3], 1e-6f);
  EXPECT_THAT(seen.rootLinVelW, ElementsAre(0.5f, 0, 0)) << "left in the world frame";
  EXPECT_THAT(seen.rootAngVelW, ElementsAre(0, 0, 1));
  EXPECT_THAT(seen.jointPos, ElementsAre(0.3f, 0.1f, 0.2f)) << "in policy order";
  EXPECT_THAT(seen.jointVel, ElementsAre(1.3f, 1.1f, 1.2f));
  EXPECT_THAT(seen.command, ElementsAre(0.5f, 0, 0));
  // Time is the count of completed steps times the recipe step, so it is 0 in the first period and
  // 0.04 in the second.
  EXPECT_FLOAT_EQ(seen.timeS, 0);
  ASSERT_TRUE(seen.contactingBodies);
  EXPECT_THAT(*seen.contactingBodies, ElementsAre(4));
  ASSERT_TRUE(seen.bodyPosition);
  EXPECT_THAT(seen.bodyPosition(3), testing::Optional(ElementsAre(1, 2, 3)));
  // A body the world does not know gives an empty result through the same callback, not an
  // exception.
  EXPECT_FALSE(seen.bodyPosition(5));
  EXPECT_TRUE(seen.heightScan.empty());
  EXPECT_THAT(terms.observation->lastActions[0], ElementsAre(0, 0));
  EXPECT_THAT(runner->seen, ElementsAre(1, 2, 3, 4));

  // The action (3, -0.25) clips to (1, -0.25): joint 0 (coordinate 9) gets 2 + 0.3, joint 2
  // (coordinate 8) gets -0.5 + 0.2; joint 1 keeps its initial target.
  EXPECT_THAT(world.sentIndices, ElementsAre(9, 7, 8));
  // All three joints are sent, including the undriven joint 1 with the target it already held.
  EXPECT_THAT(world.sentValues, ElementsAre(2.3f, 0, -0.3f));
  EXPECT_THAT(controller.prev(), ElementsAre(1, -0.25f));
  EXPECT_EQ(controller.recipeSteps(), 1);

  controller.act(state, world);
  EXPECT_FLOAT_EQ(terms.observation->seen[1].timeS, 0.04f) << "one recipe step of 1/25 s";
  EXPECT_THAT(terms.observation->lastActions[1], ElementsAre(1, -0.25f));

  // A term the state cannot give, or an observation of the wrong width, skips the step.
  for (const bool fails : {true, false}) {
    // The first pass throws before replying; the second returns 3 values where 4 were declared.
    // Both must leave the step count and the remembered action alone.
    terms.observation->fails = fails;
    terms.observation->reply = {1, 2, 3};
    world.sentIndices.clear();
    // If the runner were still asked, this reply would turn the remembered action into zeros,
    // which the check on prev would catch.
    runner->reply = {0, 0};
    controller.act(state, world);
    EXPECT_TRUE(world.sentIndices.empty()) << fails;
    EXPECT_THAT(controller.prev(), ElementsAre(1, -0.25f)) << fails;
    EXPECT_EQ(controller.recipeSteps(), 2) << fails;
  }

  // All of the recipe's memory is dropped together: the term history, the step count behind the
  // clock and the last action.
  controller.reset(world);
  EXPECT_EQ(terms.observation->cleared, 1);
  EXPECT_EQ(controller.recipeSteps(), 0);
  EXPECT_THAT(controller.prev(), ElementsAre(0, 0));
}

TEST(RiruraPolicyController, ARecipeWithoutAFootContactTermAsksForNoContacts) {
  World world;
  world.policy = recipePolicy({});
  Terms terms;
  RiruraPolicyController controller(std::make_shared<Runner>(4, 2), world, 0, terms.builder());
  bool asked = false;
  RiruraPolicyController::RobotState state{
      std::vector<float>(10, 0), std::vector<float>(9, 0), {}, [&asked] {
        asked = true;
        return std::optional<std::set<int64_t>>();
      }};
  controller.act(state, world);
  EXPECT_FALSE(asked);
  // Using at(0) also proves that the observation was made, so the flag did not stay false merely
  // because the step was abandoned earlier.
  EXPECT_FALSE(terms.observation->seen.at(0).contactingBodies);
}

TEST(HeightScan, SamplesTheFloorAndTheBoxesUnderEachPoint) {
  // One grid point 1 m ahead; the scan body stands 0.5 m up; body 3 sits at the origin.
  const std::vector<std::pair<float, float>> grid{{1, 0}};
  // The grid point at x = 1 lies exactly on the upper edge, so the edge must count as inside.
  const info::ScanCollider under{3, {0.5f, -0.5f, 0}, {1.0f, 0.5f, 0.2f}};
  // Its top at 30 is above the start of the ray, so the box is not hit and the floor shows
  // through.
  const info::ScanCollider tall{3, {0.5f, -0.5f, 0}, {1.0f, 0.5f, 30}};
  const float pitch = std::sin(3.1415925f / 12);  // 30 degrees about y, as x, y, z, w
  struct Case {
    const char* name;
    std::vector<info::ScanCollider> colliders;
    std::array<float, 4> rotation;
    std::optional<float> floor;
    float sample;
  };
  // A sample is the body's height less the offset and the surface below: 0.5 - 0.1 - 0 = 0.4 over
  // the floor and 0.5 - 0.1 - 0.2 = 0.2 over the box. A quarter turn moves the point to (0, 1),
  // outside the box. Colliders with two-coordinate corners, of body -1 or of a body without a pose
  // are skipped.
  const std::vector<Case> cases{
      {"the floor alone", {}, {0, 0, 0, 1}, 0.0f, 0.4f},
      {"no floor: the clip", {}, {0, 0, 0, 1}, std::nullopt, 1},
      {"a box under the point, on its edge", {under}, {0, 0, 0, 1}, 0.0f, 0.2f},
      {"a box above the scan start", {tall}, {0, 0, 0, 1}, 0.0f, 0.4f},
      {"turned away from the box", {under}, kQuarterTurn, 0.0f, 0.4f},
      {"pitched, the grid stays level",
       {under},
       {0, pitch, 0, std::cos(3.1415925f / 12)},
       0.0f,
       0.2f},
      {"a box of two corners", {{3, {0.5f, -0.5f}, {1.0f, 0.5f, 0.2f}}}, {0, 0, 0, 1}, 0.0f, 0.4f},
      {"the static world", {{-1, under.lo, under.hi}}, {0, 0, 0, 1}, 0.0f, 0.4f},
      {"a body the world cannot pose", {{5, under.lo, under.hi}}, {0, 0, 0, 1}, 0.0f, 0.4f},
  };
  for (const Case& c : cases) {
    info::HeightScan settings;
    settings.offset = 0.1f;
    // The clip is also the answer when a ray finds nothing, which is why the case without a floor
    // gives 1.
    settings.clip = 1;
    settings.ray_z = 20;
    settings.floor_z = c.floor;
    const auto samples = RiruraPolicyController::computeHeightScan(
        settings, grid, Pose{{0, 0, 0.5f}, c.rotation}, c.colliders,
        [](int64_t body) { return body == 3 ? std::optional(Pose{}) : std::nullopt; });
    ASSERT_EQ(samples.size(), 1u) << c.name;
    EXPECT_NEAR(samples[0], c.sample, 1e-5f) << c.name;
  }
}

}  // namespace
}  // namespace yarvel::app::world
