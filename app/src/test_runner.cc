/*
 * Detects the test runner by an environment variable's presence, whatever its value.
 */
#include "app/test_runner.h"

#include <QtGlobal>

namespace yarvel::app {

bool underTestRunner() { return qEnvironmentVariableIsSet(kTestRunnerVariable); }

}  // namespace yarvel::app
