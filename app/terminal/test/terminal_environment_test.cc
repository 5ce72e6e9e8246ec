#include <gtest/gtest.h>

#include "terminal/desktop_shell_environment.h"

namespace yarvel::terminal {
namespace {

TEST(TerminalEnvironment, SearchPathPutsTheBundleFirstAndDropsRepeats) {
  struct Case {
    EnvironmentMap recorded;
    std::string expected;
  };
  const Case cases[] = {
      {{{"PATH", "/usr/bin:/bin"}},
       "/B/bin:/usr/bin:/bin:/H/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin"},
      {{}, "/B/bin:/H/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {{{"PATH", "/x:/B/bin::/x:"}},
       "/B/bin:/x::/H/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeSearchPath(c.recorded, "/B/bin", "/H"), c.expected);
}

TEST(TerminalEnvironment, ShellEnvironmentReplacesTheTerminalsVariables) {
  TerminalSessionPlacement placement;
  placement.bundleFolder = "/opt/yarvel";
  placement.home = "/home/ada";
  const EnvironmentMap recorded = {{"TERM", "dumb"},      {"COLORTERM", "no"}, {"HOME", "/old"},
                                   {"SHELL", "/bin/csh"}, {"LANG", ""},        {"EDITOR", "vi"}};
  const EnvironmentMap environment = composeShellEnvironment(recorded, placement, "/bin/bash");
  const EnvironmentMap expected = {
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"TERM_PROGRAM", "Yarvel"},
      {"HOME", "/home/ada"},
      {"SHELL", "/bin/bash"},
      {"LANG", ""},
      {"EDITOR", "vi"},
      {"YARVEL_APP_PATH", "/opt/yarvel"},
      {"PATH", composeSearchPath(recorded, "/opt/yarvel/bin", "/home/ada")},
  };
  EXPECT_EQ(environment, expected);
  EXPECT_EQ(composeShellEnvironment({}, placement, "/bin/sh").at("LANG"), "en_US.UTF-8");
}

TEST(TerminalEnvironment, LaunchSnapshotIgnoresLaterChanges) {
  const EnvironmentMap& first = launchEnvironment();
  setenv("YARVEL_TERMINAL_LATE_VARIABLE", "1", 1);
  EXPECT_FALSE(launchEnvironment().contains("YARVEL_TERMINAL_LATE_VARIABLE"));
  EXPECT_EQ(&first, &launchEnvironment());
  EXPECT_TRUE(first.contains("PATH"));
}

}  // namespace
}  // namespace yarvel::terminal
