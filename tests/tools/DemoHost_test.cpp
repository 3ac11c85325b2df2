/*
 * Runs the camera provider and a host client in one process, has the host feed sixty frames into
 * the camera's sink stream, and checks that each frame is accounted for while few memory files are
 * created. The service has to start before the client connects, and the sink's ID has to be found
 * before the host is built.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "DemoHost.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "testing/SystemCallCounts.h"

namespace {

using namespace std::chrono_literals;

std::optional<std::string> sinkStream(CMIOClientConnection& connection) {
  for (const CMIODeviceInfo& device : connection.devices()) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.direction == CMIOExtensionStreamDirectionSink) return stream.streamID;
    }
  }
  return std::nullopt;
}

TEST(DemoHostTest, FeedsEveryFrameFromAFewPooledBuffers) {
  constexpr std::uint64_t kFrames = 60;
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());
  Ref<CMIOClientConnection> connection = CMIOClientConnection::connect(
      {getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
  ASSERT_TRUE(connection);
  std::optional<std::string> sinkID = sinkStream(*connection);
  ASSERT_TRUE(sinkID);

  std::uint64_t filesBefore = platform_testing::systemCallCounts().memfdCreate;
  DemoHost host(connection, *sinkID, 120, kFrames);
  ASSERT_TRUE(host.start(nullptr));
  ASSERT_EQ(host.finished().wait_for(60s), std::future_status::ready);
  host.stop();
  // How many frames meet a full queue depends on the machine, so only the sum is exact: 60 and 0
  // pass, and so do 50 and 10.
  EXPECT_EQ(host.framesEnqueued() + host.framesDropped(), kFrames);
  EXPECT_GT(host.framesEnqueued(), 0u);
  // At most a full sink queue, the frame being relayed and the one being drawn are out of
  // the pool at once; beyond those, every frame reuses memory.
  EXPECT_LE(platform_testing::systemCallCounts().memfdCreate - filesBefore,
            CMIOClientConnection::kDefaultSinkQueueCapacity + 2);
  connection->disconnect();
}

}  // namespace
