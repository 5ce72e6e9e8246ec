#pragma once
// Where the tests find their MJCF fixtures and the shared test data.

#include <cstdlib>
#include <string>

namespace yarvel::app::test {

inline std::string fixture(const std::string& name) {
  return std::string(std::getenv("YARVEL_APP_FIXTURES")) + "/" + name;
}

inline std::string testdata(const std::string& name) {
  return std::string(YARVEL_TESTDATA_DIR) + "/" + name;
}

}  // namespace yarvel::app::test
