#pragma once
// Whether the studio's models run inside a test program rather than for a user: such a launch is
// never a fresh desktop launch, pauses the playground, shows an empty window, skips the library
// migrations and starts the engine host at once. Test programs that want this set the variable.

namespace yarvel::app {

inline constexpr const char* kTestRunnerVariable = "YARVEL_TEST_RUNNER";

// True when the process environment has kTestRunnerVariable, whatever its value.
bool underTestRunner();

}  // namespace yarvel::app
