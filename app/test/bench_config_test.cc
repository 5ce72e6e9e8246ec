#include "app/evaluation/bench_config.h"

#include <gtest/gtest.h>

namespace yarvel::app::evaluation {
namespace {

TEST(BenchConfig, ATextOfKeyValuePairsIsAConfigurationEvenWithNoValidPiece) {
  using Values = std::map<QString, QString>;
  const std::pair<std::optional<QString>, std::optional<Values>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {",", Values{}},
      {"mode", Values{}},
      {"=,x=,=y", Values{}},
      {"mode=scene,,id=a b", Values{{"mode", "scene"}, {"id", "a b"}}},
      {"==key=v=w", Values{{"key", "v=w"}}},
      {"id=1,id=2", Values{{"id", "2"}}},
      {" Mode = X", Values{{" Mode ", " X"}}},
  };
  for (const auto& [text, values] : cases) {
    SCOPED_TRACE(text.value_or("(none)").toStdString());
    const auto config = BenchConfig::parse(text);
    ASSERT_EQ(config.has_value(), values.has_value());
    if (config) {
      EXPECT_EQ(config->values, *values);
    }
  }
}

TEST(BenchConfig, TheSceneValueChoosesThePlaygroundTheEmptyFloorOrAnItem) {
  using Override = BenchConfig::SceneOverride;
  const std::pair<QString, std::optional<Override>> cases[] = {
      {"mode=scene", std::nullopt},
      {"scene=playground", Override{std::nullopt, false}},
      {"scene=empty", Override{std::nullopt, true}},
      {"scene=Empty", Override{"Empty", false}},
      {"scene=simready/kitchen_a", Override{"simready/kitchen_a", false}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(BenchConfig::parse(text)->sceneOverride(), expected);
  }
}

}  // namespace
}  // namespace yarvel::app::evaluation
