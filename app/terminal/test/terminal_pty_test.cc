#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "terminal/desktop_terminal_log.h"
#include "terminal/desktop_terminal_pty.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

using namespace std::chrono_literals;

// A raw pseudo-terminal pair: the test plays the shell on the slave side.
struct PtyPair {
  int master = -1;
  int slave = -1;
  PtyPair() {
    termios raw;
    cfmakeraw(&raw);
    openpty(&master, &slave, nullptr, &raw, nullptr);
  }
  ~PtyPair() {
    if (master >= 0) close(master);
    closeSlave();
  }
  void closeSlave() {
    if (slave >= 0) close(slave);
    slave = -1;
  }
  std::string readSlave(size_t count) const {
    std::string text;
    while (text.size() < count) {
      pollfd ready{slave, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) break;
      char buffer[65536];
      ssize_t n = read(slave, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
};

// Collects what the channel hands out, acknowledging on demand.
struct Consumer {
  std::mutex lock;
  std::condition_variable changed;
  std::string received;
  std::vector<DesktopTerminalPTY::Acknowledge> pending;
  int chunks = 0;
  std::atomic<int> failures = 0;
  bool autoAcknowledge = true;

  DesktopTerminalPTY::Output output() {
    return [this](std::string bytes, DesktopTerminalPTY::Acknowledge acknowledge) {
      std::lock_guard guard(lock);
      received += bytes;
      ++chunks;
      if (autoAcknowledge) {
        acknowledge();
      } else {
        pending.push_back(acknowledge);
      }
      changed.notify_all();
    };
  }
  DesktopTerminalPTY::Failed failed() {
    return [this] { ++failures; };
  }
  bool waitForBytes(size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 5s, [&] { return received.size() >= count; });
  }
};

nlohmann::json eventsOf(const std::filesystem::path& directory) {
  nlohmann::json events = nlohmann::json::array();
  std::stringstream lines(test::readFile(directory / "events.jsonl"));
  for (std::string line; std::getline(lines, line);)
    events.push_back(nlohmann::json::parse(line)["event"]);
  return events;
}

TEST(TerminalPty, HandsOutOneChunkAtATimeUntilAcknowledged) {
  PtyPair pty;
  Consumer consumer;
  consumer.autoAcknowledge = false;
  auto channel = DesktopTerminalPTY::create(nullptr);
  channel->start(pty.master, consumer.output(), consumer.failed());
  const std::string big(50000, 'x');
  // The writer blocks while the pseudo-terminal's buffer is full.
  std::thread writer([&] {
    ASSERT_EQ(write(pty.slave, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  });
  ASSERT_TRUE(consumer.waitForBytes(1));
  std::this_thread::sleep_for(100ms);
  DesktopTerminalPTY::Acknowledge first;
  {
    std::lock_guard guard(consumer.lock);
    EXPECT_EQ(consumer.chunks, 1);
    EXPECT_LE(consumer.received.size(), DesktopTerminalPTY::kChunkSize);
    first = consumer.pending.back();
  }
  // A repeated acknowledgement of the same chunk releases only one more.
  first();
  first();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard guard(consumer.lock);
    EXPECT_EQ(consumer.chunks, 2);
    consumer.autoAcknowledge = true;
    consumer.pending.back()();
  }
  EXPECT_TRUE(consumer.waitForBytes(big.size()));
  writer.join();
  EXPECT_EQ(consumer.received, big);
  channel->stop();
}

TEST(TerminalPty, WritesLargeInputCompleteAndInOrder) {
  PtyPair pty;
  Consumer consumer;
  auto channel = DesktopTerminalPTY::create(nullptr);
  channel->start(pty.master, consumer.output(), consumer.failed());
  std::string input;
  for (int index = 0; index < 200000; ++index) input += std::to_string(index % 10);
  channel->write(input.substr(0, 150000));
  channel->write(input.substr(150000));
  channel->write("");
  // The test's reads make room as the channel waits for writability.
  EXPECT_EQ(pty.readSlave(input.size()), input);
  channel->stop();
  EXPECT_EQ(consumer.failures, 0);
}

TEST(TerminalPty, ResizeClampsEachDimension) {
  struct Case {
    int columns, rows;
    unsigned short expectedColumns, expectedRows;
  };
  const Case cases[] = {{0, 100000, 1, 65535}, {80, 24, 80, 24}, {-5, -1, 1, 1}};
  PtyPair pty;
  Consumer consumer;
  auto channel = DesktopTerminalPTY::create(nullptr);
  channel->start(pty.master, consumer.output(), consumer.failed());
  for (const auto& c : cases) {
    channel->resize(c.columns, c.rows);
    winsize size{};
    ASSERT_TRUE(test::waitFor(
        [&] {
          ioctl(pty.slave, TIOCGWINSZ, &size);
          return size.ws_col == c.expectedColumns && size.ws_row == c.expectedRows;
        },
        2000))
        << c.columns << "x" << c.rows << " gave " << size.ws_col << "x" << size.ws_row;
  }
  channel->stop();
}

TEST(TerminalPty, EndOfFileStopsWithoutFailureAndLogs) {
  test::TempFolder temp;
  PtyPair pty;
  Consumer consumer;
  std::filesystem::path directory;
  {
    auto log = std::make_shared<DesktopTerminalLog>(temp.path(), "ID", true, 1000, 10000, 5);
    directory = log->directory();
    auto channel = DesktopTerminalPTY::create(log);
    channel->start(pty.master, consumer.output(), consumer.failed());
    ASSERT_EQ(write(pty.slave, "bye", 3), 3);
    ASSERT_TRUE(consumer.waitForBytes(3));
    pty.closeSlave();
    ASSERT_TRUE(test::waitFor([&] {
      return test::readFile(directory / "events.jsonl").find("pty_eof") != std::string::npos;
    }));
    // Writes after the end go nowhere.
    channel->write("ignored");
    channel->stop();
  }
  EXPECT_EQ(consumer.failures, 0);
  EXPECT_EQ(eventsOf(directory), (nlohmann::json{"session_created", "io_ready", "pty_eof"}));
  EXPECT_EQ(test::readFile(directory / "output.ansi"), "bye");
}

TEST(TerminalPty, StopRightAfterStartLeavesCallersDescriptorOpen) {
  PtyPair pty;
  Consumer consumer;
  auto channel = DesktopTerminalPTY::create(nullptr);
  channel->start(pty.master, consumer.output(), consumer.failed());
  channel->stop();
  channel->start(pty.master, consumer.output(), consumer.failed());
  channel.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(fcntl(pty.master, F_GETFD), 0);
  EXPECT_EQ(consumer.failures, 0);
  // Nothing reads the master any more.
  ASSERT_EQ(write(pty.slave, "x", 1), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer.chunks, 0);
}

TEST(TerminalPty, BadDescriptorFailsAtOnceOnTheCallersThread) {
  Consumer consumer;
  auto channel = DesktopTerminalPTY::create(nullptr);
  const auto caller = std::this_thread::get_id();
  std::thread::id failedOn;
  channel->start(-1, consumer.output(), [&] { failedOn = std::this_thread::get_id(); });
  EXPECT_EQ(failedOn, caller);
}

TEST(TerminalPty, SlowAcknowledgementIsReportedOnce) {
  test::TempFolder temp;
  PtyPair pty;
  std::filesystem::path directory;
  {
    auto log = std::make_shared<DesktopTerminalLog>(temp.path(), "ID", false, 1000, 10000, 5);
    directory = log->directory();
    Consumer consumer;
    consumer.autoAcknowledge = false;
    auto channel = DesktopTerminalPTY::create(log);
    channel->start(pty.master, consumer.output(), consumer.failed());
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(write(pty.slave, "a", 1), 1);
      ASSERT_TRUE(consumer.waitForBytes(static_cast<size_t>(round + 1)));
      std::this_thread::sleep_for(150ms);
      std::lock_guard guard(consumer.lock);
      consumer.pending.back()();
    }
    std::this_thread::sleep_for(50ms);
    channel->stop();
  }
  const auto events = eventsOf(directory);
  EXPECT_EQ(std::count(events.begin(), events.end(), "renderer_backpressure"), 1);
}

}  // namespace
}  // namespace yarvel::terminal
