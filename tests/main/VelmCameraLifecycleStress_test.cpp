/*
 * Hammers the camera's start and stop paths from many real threads and checks that the counts come
 * out exact. The first test goes through connected clients, which stream and stop in cycles; the
 * second calls the output stream source directly. Both release their threads together with a
 * latch, join them, and only then read the relay state, because the expected numbers hold only
 * when no call is in flight.
 */
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/support/CameraHarness.h"

namespace {

using camera_testing::CameraClient;
using camera_testing::CameraHarness;
using camera_testing::kProgramStreamID;
using camera_testing::kSinkStreamID;

constexpr int kConsumers = 8;
constexpr int kHosts = 2;
constexpr int kCycles = 200;

// Real threads, as the framework calls the endpoints: no start or stop may be lost.
TEST(LifecycleStressTest, StartsAndStopsFromManyClientsEndWithExactCounts) {
  CameraHarness camera;
  std::vector<std::unique_ptr<CameraClient>> consumers;
  std::vector<std::unique_ptr<CameraClient>> hosts;
  for (int i = 0; i < kConsumers; ++i) consumers.push_back(CameraHarness::connectConsumer());
  for (int i = 0; i < kHosts; ++i) hosts.push_back(CameraHarness::connectHost());

  std::atomic<int> failures{0};
  // Worker threads only add to an atomic counter here; the main thread asserts on it after the
  // joins, so one failed call doesn't end its thread's cycles.
  auto check = [&failures](bool succeeded) {
    if (!succeeded) failures.fetch_add(1);
  };
  std::latch ready(kConsumers + kHosts);
  std::vector<std::thread> threads;
  for (auto& consumer : consumers) {
    threads.emplace_back([&, client = consumer.get()] {
      ready.arrive_and_wait();
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        check(client->startStream(kProgramStreamID));
        check(client->stopStream(kProgramStreamID));
      }
      check(client->startStream(kProgramStreamID));  // each consumer ends streaming
    });
  }
  for (auto& host : hosts) {
    threads.emplace_back([&, client = host.get()] {
      ready.arrive_and_wait();
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        check(client->startStream(kSinkStreamID));
        check(client->stopStream(kSinkStreamID));  // each host ends stopped
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Each consumer made 201 starts and 200 stops, so it leaves one count and eight remain; the
  // hosts' starts and stops cancel out, so the sink is not running.
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_EQ(state.sourceClients, kConsumers);
  EXPECT_TRUE(state.placeholderTimer);
  EXPECT_FALSE(state.sinkRunning);

  // Joined threads stay in the vector, and joining one a second time would throw, so it has to be
  // emptied before the next round.
  threads.clear();
  for (auto& consumer : consumers) {
    threads.emplace_back([&, client = consumer.get()] { check(client->stopStream(kProgramStreamID)); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 0);
  EXPECT_FALSE(state.placeholderTimer);
}

// Straight at the endpoint, past the framework's bookkeeping: every call is one count.
TEST(LifecycleStressTest, ConcurrentEndpointCallsAreCountedExactly) {
  CameraHarness camera;
  VelmCameraStreamSource& output = *camera.deviceSource().sourceStream;
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 500;

  auto storm = [&](bool (VelmCameraStreamSource::*call)(Ref<NSError>*)) {
    std::latch ready(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        for (int n = 0; n < kCallsPerThread; ++n) EXPECT_TRUE((output.*call)(nullptr));
      });
    }
    for (std::thread& thread : threads) thread.join();
  };

  storm(&VelmCameraStreamSource::startStream);
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  EXPECT_EQ(state.sourceClients, kThreads * kCallsPerThread);
  EXPECT_TRUE(state.placeholderTimer);

  // storm joins its threads before it returns, so the count stands at 8 * 500 = 4000 when the
  // first stop is made, and exactly as many stops bring it back to zero.
  storm(&VelmCameraStreamSource::stopStream);
  state = camera.relayState();
  EXPECT_EQ(state.sourceClients, 0);
  EXPECT_FALSE(state.placeholderTimer);
}

}  // namespace
