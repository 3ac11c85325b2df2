// A camera client in a process of its own, for tests that need real peers of the camera
// service: it reaches the service the way any program does (XDG_RUNTIME_DIR) and reports
// on standard output, one line per event.
//
//   camera_peer consume [LAST]       frames from the output stream: "frame <index> <checksum>"
//                                    ("frame placeholder ..." for the service's own); "done"
//                                    once host frame LAST came
//   camera_peer hoard                frames from the output stream, each kept for good;
//                                    "ready", then "dropped" once the service let it go
//   camera_peer host N INTERVAL_MS [FIRST [LEAVE]]
//                                    feeds N frames numbered from FIRST (0) to the input
//                                    stream, then "postponed descriptor sends <count>" and
//                                    "done" once as many were output; stays
//                                    until killed, or with LEAVE ("stop" or "disconnect")
//                                    does that on SIGUSR1 and says "left"
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "support/CameraPeerFrames.h"

namespace {

std::mutex outputLock;

void say(const std::string& line) {
  std::lock_guard guard(outputLock);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what, const Ref<NSError>& error) {
  say("error " + what + ": " + (error ? error->localizedDescription() : "unknown"));
  std::_Exit(2);
}

struct Waiter {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t count = 0;

  void bump() {
    std::lock_guard guard(lock);
    ++count;
    changed.notify_all();
  }
  void waitFor(std::size_t wanted) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return count >= wanted; });
  }
};

// Starts the output stream with `callbacks`, and says "ready".
void watch(CMIOClientConnection& connection, const CMIOStreamClientCallbacks& callbacks) {
  Ref<NSError> error;
  if (!connection.startStream(camera_peer::streamOf(connection, CMIOExtensionStreamDirectionSource),
                              callbacks, &error)) {
    fail("start", error);
  }
  say("ready");
}

int consume(CMIOClientConnection& connection, std::optional<std::int64_t> last) {
  Waiter lastFrame;
  // The placeholder is one picture, drawn once and sent again and again in the same
  // memory: hashing its 8 MB only once keeps a slow (sanitized) consumer from falling
  // behind. Host frames reuse pooled memory for new pictures, so each is hashed.
  std::optional<std::pair<CVMemoryFileIdentity, std::uint64_t>> placeholder;
  CMIOStreamClientCallbacks callbacks{
      dispatch_queue_create("camera-peer.consumer", DISPATCH_QUEUE_SERIAL),
      [&lastFrame, &placeholder, last](Ref<CMSampleBuffer> sampleBuffer,
                                       CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
        std::optional<std::int64_t> index = camera_peer::frameIndex(sampleBuffer.get());
        std::uint64_t checksum = 0;
        CVMemoryFileIdentity memory =
            CMSampleBufferGetImageBuffer(sampleBuffer.get())->memoryFileIdentity();
        if (!index && placeholder && placeholder->first == memory) {
          checksum = placeholder->second;
        } else {
          checksum = camera_peer::checksum(sampleBuffer.get());
          if (!index) placeholder = {memory, checksum};
        }
        say("frame " + (index ? std::to_string(*index) : std::string("placeholder")) + " " +
            std::to_string(checksum));
        if (index && index == last) lastFrame.bump();
      },
      nullptr};
  watch(connection, callbacks);
  if (!last) {
    for (;;) pause();
  }
  lastFrame.waitFor(1);
  say("done");
  connection.disconnect();
  return 0;
}

// A consumer that never lets go of a frame, as a frozen app does not.
int hoard(CMIOClientConnection& connection) {
  auto kept = std::make_shared<std::vector<Ref<CMSampleBuffer>>>();
  CMIOStreamClientCallbacks callbacks{
      dispatch_queue_create("camera-peer.hoarder", DISPATCH_QUEUE_SERIAL),
      [kept](Ref<CMSampleBuffer> sampleBuffer, CMIOExtensionStreamDiscontinuityFlags,
             std::uint64_t) { kept->push_back(std::move(sampleBuffer)); },
      nullptr};
  watch(connection, callbacks);
  // A connection the service ended answers nothing.
  while (!connection.devices().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  say("dropped");
  for (;;) pause();
}

int host(CMIOClientConnection& connection, std::size_t frames, unsigned intervalMs,
         std::int64_t first, const std::string& leave) {
  Waiter outputs;
  CMIOStreamClientCallbacks callbacks{
      dispatch_queue_create("camera-peer.host", DISPATCH_QUEUE_SERIAL), nullptr,
      [&outputs](std::uint64_t sequenceNumber, std::uint64_t) {
        say("scheduled " + std::to_string(sequenceNumber));
        outputs.bump();
      }};
  std::string sink = camera_peer::streamOf(connection, CMIOExtensionStreamDirectionSink);
  Ref<NSError> error;
  if (!connection.startStream(sink, callbacks, &error)) fail("start", error);
  say("ready");
  Ref<CVPixelBufferPool> pool =
      makePixelBufferPool(camera_peer::kFrameWidth, camera_peer::kFrameHeight, 4);
  for (std::size_t index = 0; index < frames; ++index) {
    Ref<CMSampleBuffer> frame =
        camera_peer::makeFrame(first + static_cast<std::int64_t>(index), pool.get());
    if (!frame) fail("frame", nullptr);
    for (;;) {
      Ref<NSError> refusal;
      if (connection.enqueueSampleBuffer(sink, frame.get(), 0, &refusal)) break;
      if (!refusal || refusal->code() != CMIOExtensionErrorQueueFull) fail("enqueue", refusal);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  outputs.waitFor(frames);
  say("postponed descriptor sends " + std::to_string(connection.postponedDescriptorSends()));
  say("done");
  if (!leave.empty()) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    int signal = 0;
    sigwait(&wanted, &signal);
    if (leave == "stop" && !connection.stopStream(sink, &error)) fail("stop", error);
    if (leave == "disconnect") connection.disconnect();
    say("left");
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Taken only by sigwait: blocked before any thread starts, so every thread blocks it.
  sigset_t leaving;
  sigemptyset(&leaving);
  sigaddset(&leaving, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &leaving, nullptr);
  Ref<NSError> error;
  Ref<CMIOClientConnection> connection =
      CMIOClientConnection::connect(CMIOClientIdentity{getpid(), std::nullopt}, &error);
  if (!connection) fail("connect", error);
  if (mode == "consume")
    return consume(*connection, argc > 2 ? std::optional(std::stoll(argv[2])) : std::nullopt);
  if (mode == "hoard") return hoard(*connection);
  if (mode == "host" && argc > 3)
    return host(*connection, std::stoul(argv[2]), static_cast<unsigned>(std::stoul(argv[3])),
                argc > 4 ? std::stoll(argv[4]) : 0, argc > 5 ? argv[5] : "");
  std::fprintf(stderr, "usage: camera_peer consume [LAST] | hoard | host N INTERVAL_MS [FIRST [LEAVE]]\n");
  return 64;
}
