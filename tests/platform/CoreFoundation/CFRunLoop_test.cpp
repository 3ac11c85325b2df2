/*
 * Checks that a thread in CFRunLoopRun is still inside it after 20 ms and comes back once another
 * thread has called CFRunLoopStop.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CoreFoundation/CoreFoundation.h"

namespace {

using namespace std::chrono_literals;

TEST(CFRunLoopTest, RunBlocksUntilStopped) {
  std::promise<void> returned;
  std::thread loop([&] {
    CFRunLoopRun();
    returned.set_value();
  });
  std::future<void> done = returned.get_future();
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout) << "returned without a stop";
  CFRunLoopStop(CFRunLoopGetMain());
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  loop.join();
}

}  // namespace
