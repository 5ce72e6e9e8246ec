/*
 * Checks how the implicit real type is picked, what the two actuator base classes do when a
 * subclass overrides nothing but its name, and how ModelBuilder turns per-DOF parameters and
 * indices into arrays. The NotSupported cases share one helper that compares the whole message, so
 * rewording an error breaks them. The precision test changes a process-wide environment variable,
 * which is why it takes the cached type before touching it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "rirura/actuators/clamping_base.h"
#include "rirura/actuators/drive_base.h"
#include "rirura/actuators/precision.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {
namespace {

// Fails the test when the call returns normally and when the text differs. Another exception type
// is not caught here and fails the test through GoogleTest.
void expect_not_supported(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const rz::NotSupported& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST(ActuatorPrecision, VariableDecidesElseMetalDevices) {
  const char* saved = std::getenv("RIRURA_ACTUATOR_IMPLICIT_FP64");
  // Taken before the variable changes; the address comparison at the end shows that the seven
  // values tried in between did not replace the choice.
  const rz::DType& first = actuator_real();
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {{"0", "float32"},  {"false", "float32"}, {"", "float32"}, {"False", "float64"},
               {"no", "float64"}, {" 0", "float64"},    {"1", "float64"}};
  // The match is exact: "False" and " 0" differ from "false" and "0" by case or a space and
  // therefore give float64.
  for (const auto& c : cases) {
    setenv("RIRURA_ACTUATOR_IMPLICIT_FP64", c.value, 1);
    EXPECT_EQ(implicit_real().name, c.expected) << "'" << c.value << "'";
  }
  unsetenv("RIRURA_ACTUATOR_IMPLICIT_FP64");
  const bool metal = !rz::runtime().metal_devices().empty();
  EXPECT_EQ(implicit_real().name, metal ? "float32" : "float64");
  // Chosen once per process.
  EXPECT_EQ(&actuator_real(), &first);
  if (saved) setenv("RIRURA_ACTUATOR_IMPLICIT_FP64", saved, 1);
}

// Every call but the name reaches the DriveBase default, and the name has to show up in the error
// texts.
struct OnlyResolves : DriveBase {
  std::string type_name() const override { return "OnlyResolves"; }
};

struct QuietClamp : ClampingBase {
  std::string type_name() const override { return "QuietClamp"; }
};

TEST(ActuatorBases, RequiredOperationsAndDefaults) {
  OnlyResolves drive;
  DriveBase::Inputs inputs;
  rz::array_base forces;
  expect_not_supported([&] { drive.compute(inputs, forces, nullptr, 0.01); },
                       "OnlyResolves must implement compute");
  expect_not_supported([&] { (void)drive.is_stateful(); },
                       "OnlyResolves must implement is_stateful");
  expect_not_supported([&] { (void)drive.is_graphable(); },
                       "OnlyResolves must implement is_graphable");
  const rz::Device& cpu = rz::runtime().cpu_device();
  // These defaults do nothing or return an empty result, so a drive without state or parameters
  // need not override them.
  drive.finalize(cpu, 3);
  EXPECT_EQ(drive.state(3, cpu), nullptr);
  EXPECT_FALSE(drive.bind_params().has_value());
  drive.prepare_implicit(inputs, nullptr, 0.01);
  DriveBase::State state;
  state.reset();

  QuietClamp clamp;
  EXPECT_EQ(clamp.param_width(), 0);
  clamp.finalize(cpu, 2);
  expect_not_supported([&] { clamp.bind_params(rz::array_base()); },
                       "QuietClamp does not support implicit actuation");
  expect_not_supported([&] { clamp.modify_forces(forces, forces, forces, forces, {}, {}); },
                       "QuietClamp must implement modify_forces");

  ModelBuilder b;
  // The message carries the name given to base_class(), and the last check shows that a failed add
  // leaves no entry behind.
  expect_not_supported([&] { b.add_actuator(DriveBase::base_class(), 0); },
                       "DriveBase must implement resolve_arguments");
  expect_not_supported(
      [&] {
        b.add_actuator(DriveBase::base_class("Mine"), 0, {{ClampingBase::base_class(), {}}});
      },
      "Mine must implement resolve_arguments");
  EXPECT_TRUE(b.actuator_entries.empty());
}

TEST(ActuatorArrays, StackedPerDofParameters) {
  const auto n = [](double v, bool integral = false) {
    return AttributeValue::number(v, integral);
  };
  EXPECT_TRUE(ModelBuilder::_stack_args_to_arrays({}).empty());
  // Integral values stay int32, while one 2.5 beside a 1 turns the stacked array into float32.
  const std::vector<ActuatorParams> ints = {{{"k", n(1, true)}}, {{"k", n(2, true)}}};
  EXPECT_EQ(ModelBuilder::_stack_args_to_arrays(ints, nullptr, true, true)[0].second.dtype().name,
            "int32");
  const std::vector<ActuatorParams> mixed = {{{"k", n(1, true)}}, {{"k", n(2.5)}}};
  const auto stacked = ModelBuilder::_stack_args_to_arrays(mixed, nullptr, true, true);
  EXPECT_EQ(stacked[0].second.dtype().name, "float32");
  EXPECT_FALSE(stacked[0].second.requires_grad());
  EXPECT_TRUE(ModelBuilder::_stack_args_to_arrays(mixed, nullptr, true)[0].second.requires_grad());
  const std::vector<ActuatorParams> lists = {{{"kp", AttributeValue::list({n(1), n(2)})}}};
  try {
    ModelBuilder::_stack_args_to_arrays(lists);
    ADD_FAILURE();
  } catch (const rz::WrongType& e) {
    EXPECT_STREQ(e.what(),
                 "add_actuator expects scalar per-DOF params, but parameter 'kp' got list; pass "
                 "one scalar per add_actuator call");
  }
  const rz::array<rz::uint32> none = ModelBuilder::_build_index_array({}, nullptr);
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(ModelBuilder::_build_index_array({4, 7}, nullptr).numpy(),
            (std::vector<rz::uint32>{4, 7}));
}

}  // namespace
}  // namespace rirura
