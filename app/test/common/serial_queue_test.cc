#include "app/common/serial_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

namespace yarvel::app::common {
namespace {

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndDrainsOnDestruction) {
  std::vector<int> order;
  std::atomic<bool> onQueue = true;
  {
    SerialQueue queue("yarvel.test");
    for (int i = 0; i < 50; ++i) {
      queue.async([&, i] {
        if (!queue.isCurrent()) onQueue = false;
        order.push_back(i);
      });
    }
    EXPECT_FALSE(queue.isCurrent());
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(onQueue);
}

TEST(SerialQueue, WatchedDescriptorCallsBackWhenReadable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SerialQueue queue("yarvel.watch");
  std::promise<char> got;
  queue.async([&] {
    queue.watch(fds[0], [&] {
      char c = 0;
      if (::read(fds[0], &c, 1) == 1) got.set_value(c);
      queue.unwatch();
    });
    queue.setWatchSuspended(false);
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  queue.async([] {});  // wakes the poll so it watches the descriptor
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace yarvel::app::common
