// Shared helpers of the terminal tests: a private temporary folder, the application object,
// and waiting on the event loop.
#pragma once

#include <QGuiApplication>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace yarvel::terminal::test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yarvel-term-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one application object of a test program, on the offscreen platform unless one is set.
inline QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "terminal_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setOrganizationName("YarvelTerminalTest");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
  return QTest::qWaitFor(condition, milliseconds);
}

}  // namespace yarvel::terminal::test
