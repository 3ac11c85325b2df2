#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreVideo/CoreVideo.h"
#include "FrameSources.h"
#include "dispatch/dispatch.h"

// The host application's part: it opens the camera's input stream and sends frames from a
// source at a steady rate. Frame k is due at start + k / rate on the machine's clock, so
// the rate does not drift; a slot that passes while a frame is still being made is
// skipped, not caught up in a burst. Every frame carries its number and the time it was
// queued (kFrameIndexKey, kEnqueuedAtKey), so a consumer can tell it from the placeholder.
class HostFeed {
 public:
  // The most buffers the feed makes: a full input queue, the frame being relayed, a few
  // that consumers hold, and what four consumers that stop letting go may keep before the
  // camera sends them no more (four frames each at 30 frames a second, until it drops them).
  // With all of them out a frame is dropped, as a live host does, so that neither this
  // process nor any receiver maps new memory however long a hold lasts.
  static constexpr std::size_t kMostFrameBuffers =
      CMIOClientConnection::kDefaultSinkQueueCapacity + 4 + 4 * 4;

  HostFeed(Ref<CMIOClientConnection> connection, std::string inputStreamID, double framesPerSecond);
  ~HostFeed();

  // Opens the input stream; false, with the camera's error, when it will not open.
  bool start(Ref<NSError>* error);
  // Sends frames on this thread until `frameLimit` frames were made, the source ends or
  // `stopRequested` is set. Returns what went wrong (the source's problem, or the camera
  // refusing a frame other than for a full queue), empty when it simply ended.
  std::string run(FrameSource& source, std::optional<std::uint64_t> frameLimit,
                  const std::atomic<bool>& stopRequested);
  // Waits until the camera has reported every queued frame as output, at most `patience`.
  bool waitForScheduledOutputs(std::chrono::nanoseconds patience) const;
  // Closes the input stream.
  void stop();

  std::uint64_t framesSent() const { return sent_.load(); }
  // Frames the camera's queue had no room for: a live host drops them rather than wait.
  std::uint64_t framesDroppedQueueFull() const { return queueFull_.load(); }
  // Frames with every buffer of the pool still held by the camera or its consumers.
  std::uint64_t framesDroppedNoBufferFree() const { return noBufferFree_.load(); }
  std::uint64_t slotsMissed() const { return slotsMissed_.load(); }
  std::uint64_t scheduledOutputs() const { return scheduledOutputs_.load(); }
  // Whether the camera has taken none of this feed's frames for a second, its queue full
  // all along: the camera shows the first host that streams into it, so another host
  // feeds it and these frames are not shown. It turns false when a frame is taken again.
  bool anotherHostFeeds() const { return anotherHostFeeds_.load(); }
  // The time the frames so far cover: from the first frame's slot to the end of the last
  // one's, so that a steady feed of N frames covers N intervals.
  double secondsFed() const {
    return static_cast<double>(fedNs_.load()) / 1e9;
  }

 private:
  Ref<CMIOClientConnection> connection_;
  std::string inputStreamID_;
  std::uint64_t frameIntervalNs_;
  Ref<CVPixelBufferPool> pool_;  // so that a steady feed makes no new memory
  dispatch_queue_t queue_;       // where the camera reports scheduled outputs
  bool started_ = false;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> queueFull_{0};
  std::atomic<std::uint64_t> noBufferFree_{0};
  std::atomic<std::uint64_t> slotsMissed_{0};
  std::atomic<std::uint64_t> scheduledOutputs_{0};
  std::atomic<std::uint64_t> fedNs_{0};
  std::uint64_t refusedSinceNs_ = 0;  // the first of the refusals in a row; on run's thread
  std::atomic<bool> anotherHostFeeds_{false};
};
