#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "CoreFoundation/CoreFoundation.h"
#include "main/support/CameraHarness.h"

// The extension's main(), built from main/main.cpp under this name.
int velmCameraExtensionMain();

namespace {

// Ends the child process at once with a reason, leaving the camera's threads running.
[[noreturn]] void fail(int status, const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  std::_Exit(status);
}

// The entry runs as the extension runs: in a process of its own, on the main thread. A
// watcher waits for the main run loop, checks that the camera is served, then stops the
// loop, and the child exits with whatever the entry returned.
TEST(ExtensionEntryDeathTest, ServesTheCameraRunsTheMainRunLoopAndReturnsZeroWhenItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> returned{false};
        std::thread watcher([&returned] {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!CFRunLoopIsWaiting(CFRunLoopGetMain())) {
            if (returned) fail(2, "the entry returned without running the main run loop");
            if (std::chrono::steady_clock::now() > deadline) fail(2, "the main run loop never ran");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          {
            auto consumer = camera_testing::CameraHarness::connectConsumer();
            std::vector<CMIODeviceInfo> devices = consumer->connection().devices();
            if (devices.size() != 1 || devices[0].localizedName != "Velm Editor Camera") {
              fail(3, "the service does not offer the camera");
            }
          }
          std::fprintf(stderr, "served Velm Editor Camera\n");
          CFRunLoopStop(CFRunLoopGetMain());
        });
        int status = velmCameraExtensionMain();
        returned = true;
        watcher.join();
        std::_Exit(status);
      },
      testing::ExitedWithCode(0), "served Velm Editor Camera\n");
}

}  // namespace
