#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QUuid>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "terminal/desktop_terminal_log.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempFolder;

const std::string kId = "0A1B2C3D-0000-4000-8000-00000000000A";

// Destroying the log drains its queue, so the files are complete afterwards.
std::vector<nlohmann::json> eventsOf(const fs::path& directory) {
  std::vector<nlohmann::json> events;
  std::stringstream lines(readFile(directory / "events.jsonl"));
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

mode_t modeOf(const fs::path& path) {
  struct stat info;
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(TerminalLog, MakesPrivateSessionFolderWithSortedEventLines) {
  TempFolder temp;
  const fs::path root = temp.path() / "Logs" / "Terminal";
  fs::path directory;
  {
    DesktopTerminalLog log(root, kId, true, 100, 1000, 5);
    directory = log.directory();
    log.event("shell_started", {{"elapsed_ms", 12}, {"event", "ignored"}, {"zeta", true}});
  }
  const std::string name = directory.filename().string();
  ASSERT_TRUE(name.starts_with("session-"));
  EXPECT_TRUE(name.ends_with("-" + kId));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(directory), 0700u);
  EXPECT_EQ(modeOf(directory / "events.jsonl"), 0600u);
  const std::string text = readFile(directory / "events.jsonl");
  const auto firstLine = text.substr(0, text.find('\n'));
  EXPECT_EQ(firstLine.find("{\"event\":\"session_created\",\"output_capture\":true,\"time\":"), 0u);
  const auto events = eventsOf(directory);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "shell_started");
  EXPECT_EQ(events[1]["elapsed_ms"], 12);
  EXPECT_TRUE(events[1]["time"].is_number_float());
}

TEST(TerminalLog, RetentionKeepsNewestSessionsAndLeavesOtherEntries) {
  struct Case {
    int64_t retained;
    std::vector<std::string> survivors;
  };
  const std::vector<Case> cases = {
      {5, {"session-1006-A", "session-1005-A", "session-1004-A", "session-1003-A"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path root = temp.path();
    for (int index = 1001; index <= 1006; ++index) {
      fs::create_directory(root / ("session-" + std::to_string(index) + "-A"));
    }
    fs::create_directory(root / "other");
    std::ofstream(root / "session-file");
    fs::create_directory_symlink(root / "other", root / "session-link");
    fs::path own;
    { own = DesktopTerminalLog(root, kId, false, 10, 1000, c.retained).directory(); }
    std::vector<std::string> expected = c.survivors;
    expected.push_back(own.filename().string());
    expected.insert(expected.end(), {"other", "session-file", "session-link"});
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(root))
      present.push_back(entry.path().filename());
    std::sort(expected.begin(), expected.end());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, expected) << "retained " << c.retained;
  }
}

TEST(TerminalLog, UnwritableRootThrows) {
  TempFolder temp;
  std::ofstream(temp.path() / "file");
  EXPECT_ANY_THROW(DesktopTerminalLog(temp.path() / "file" / "Terminal", kId, false, 10, 1000, 5));
}

TEST(TerminalLog, EventLimitDropsLinesThatDoNotFitWithoutFailing) {
  TempFolder temp;
  fs::path directory;
  std::atomic<int> failures = 0;
  {
    DesktopTerminalLog log(temp.path(), kId, false, 10, 200, 5);
    directory = log.directory();
    log.setOnFailure([&] { ++failures; });
    log.event("too_long", {{"pad", std::string(300, 'x')}});
    log.event("short");
    log.event("too_long_again", {{"pad", std::string(100, 'x')}});
  }
  const auto events = eventsOf(directory);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "session_created");
  EXPECT_EQ(events[1]["event"], "short");
  EXPECT_LE(readFile(directory / "events.jsonl").size(), 200u);
  EXPECT_EQ(failures, 0);
}

TEST(TerminalLog, OutputRotatesAtTheLimitKeepingOneGeneration) {
  TempFolder temp;
  fs::path directory;
  {
    DesktopTerminalLog log(temp.path(), kId, true, 10, 1000, 5);
    directory = log.directory();
    log.appendOutput("AAAAAAA");
    log.appendOutput("BBBBBBB");
  }
  EXPECT_EQ(readFile(directory / "output.previous.ansi"), "AAAAAAABBB");
  EXPECT_EQ(readFile(directory / "output.ansi"), "BBBB");
  EXPECT_EQ(modeOf(directory / "output.ansi"), 0600u);
  {
    DesktopTerminalLog log(temp.path() / "third", kId, true, 4, 1000, 5);
    directory = log.directory();
    log.appendOutput("111122223");
  }
  EXPECT_EQ(readFile(directory / "output.previous.ansi"), "2222");
  EXPECT_EQ(readFile(directory / "output.ansi"), "3");
}

TEST(TerminalLog, CaptureSwitchesOffAndOnInTheSameGeneration) {
  TempFolder temp;
  fs::path directory;
  {
    DesktopTerminalLog log(temp.path(), kId, false, 100, 1000, 5);
    directory = log.directory();
    log.appendOutput("hidden");
    log.setCaptureOutput(true);
    log.appendOutput("one ");
    log.appendOutput("");
    log.setCaptureOutput(false);
    log.appendOutput("skipped ");
    log.setCaptureOutput(true);
    log.appendOutput("two");
  }
  EXPECT_EQ(readFile(directory / "output.ansi"), "one two");
  const auto events = eventsOf(directory);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], (nlohmann::json{{"event", "output_capture_changed"},
                                       {"enabled", true},
                                       {"time", events[1]["time"]}}));
  EXPECT_EQ(events[2]["enabled"], false);
}

TEST(TerminalLog, WriteFailureIsReportedOnceAndSwitchesTheLogOff) {
  TempFolder temp;
  fs::path directory;
  std::atomic<int> failures = 0;
  {
    DesktopTerminalLog log(temp.path(), kId, true, 100, 1000, 5);
    directory = log.directory();
    log.setOnFailure([&] { ++failures; });
    // Something already stands where the capture goes.
    fs::create_directory(directory / "output.ansi");
    log.appendOutput("first");
    log.appendOutput("second");
    log.event("after_failure");
  }
  EXPECT_EQ(failures, 1);
  const auto events = eventsOf(directory);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "session_created");
}

TEST(TerminalLog, InvalidUtf8FieldDropsOnlyThatEvent) {
  TempFolder temp;
  fs::path directory;
  {
    DesktopTerminalLog log(temp.path(), kId, false, 100, 1000, 5);
    directory = log.directory();
    log.event("bad", {{"text", std::string("\xff\xfe")}});
    log.event("good");
  }
  const auto events = eventsOf(directory);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "good");
}

}  // namespace
}  // namespace yarvel::terminal
