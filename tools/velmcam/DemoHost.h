#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <string>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreVideo/CoreVideo.h"
#include "dispatch/dispatch.h"

// The host application's role in the demo: it opens the camera's input stream and feeds
// it test-pattern frames at a steady rate, then stops.
class DemoHost {
 public:
  DemoHost(Ref<CMIOClientConnection> connection, std::string inputStreamID, double framesPerSecond,
           std::uint64_t frameCount);
  ~DemoHost();

  // Starts the input stream and the feed; false, with an error, when the stream won't start.
  bool start(Ref<NSError>* error);
  // Resolves when every frame was enqueued and reported back as output (or could not be).
  std::shared_future<void> finished() const { return finished_; }
  // Stops the input stream.
  void stop();

  std::uint64_t framesEnqueued() const { return enqueued_.load(); }
  std::uint64_t framesDropped() const { return dropped_.load(); }
  std::uint64_t scheduledOutputs() const { return scheduledOutputs_.load(); }

 private:
  void feedOneLocked();
  void settleIfDoneLocked();

  Ref<CMIOClientConnection> connection_;
  std::string inputStreamID_;
  std::uint64_t frameIntervalNs_;
  std::uint64_t frameCount_;
  Ref<CVPixelBufferPool> framePool_;  // so that a steady feed makes no new memory
  dispatch_queue_t queue_;
  dispatch_source_t feedTimer_;  // on queue_
  std::uint64_t nextFrame_ = 0;  // on queue_
  std::uint64_t lastSequenceNumber_ = 0;  // on queue_
  bool settled_ = false;  // on queue_
  std::atomic<std::uint64_t> enqueued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> scheduledOutputs_{0};
  std::promise<void> done_;
  std::shared_future<void> finished_;
};
