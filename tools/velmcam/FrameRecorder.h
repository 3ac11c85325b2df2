#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreMediaIO/CoreMediaIO.h"

// Attachments velmcam's host puts on every buffer it feeds, so a consumer can tell a
// relayed frame from a placeholder frame and measure how long the relay took.
inline constexpr std::string_view kFrameIndexKey = "velm.frameIndex";
inline constexpr std::string_view kEnqueuedAtKey = "velm.enqueuedAtNs";

// The host's number for a relayed frame; nothing for a placeholder frame.
inline std::optional<std::int64_t> frameIndexOf(CMSampleBuffer* buffer) {
  auto* index = dynamic_cast<NSNumber*>(CMGetAttachment(buffer, kFrameIndexKey));
  if (!index) return std::nullopt;
  return index->longLongValue();
}

// A camera consumer's record of a session: what arrived, when, and a few pictures of it.
// `record` runs on the consumer's queue; the counters may be read from any thread.
class FrameRecorder {
 public:
  FrameRecorder(std::uint64_t sessionStartNs, std::uint64_t sessionDurationNs,
                std::size_t thumbnailSlots);

  // Returns how long nothing arrived before this buffer when that was a gap: more than
  // twice the buffer's duration.
  std::optional<std::uint64_t> record(const Ref<CMSampleBuffer>& buffer, std::uint64_t hostTimeNs);

  std::uint64_t framesReceived() const { return received_.load(); }
  std::uint64_t framesRelayed() const { return relayed_.load(); }
  std::uint64_t framesPlaceholder() const { return received_.load() - relayed_.load(); }

  struct Summary {
    std::uint64_t framesReceived = 0;
    std::uint64_t framesRelayed = 0;
    std::uint64_t framesPlaceholder = 0;
    std::optional<double> firstFrameMs;
    std::optional<double> placeholderResumedAfterMs;
    std::optional<double> latencyUsP50;
    std::optional<double> latencyUsP99;
    std::uint64_t placeholderBeforeRelay = 0;
    std::uint64_t placeholderAfterRelay = 0;
    // Frames a second from the first arrival to the last.
    std::optional<double> framesPerSecond;
    // Arrivals more than twice their frame's duration after the one before.
    std::uint64_t gaps = 0;
    // Host frame numbers that never arrived between two that did.
    std::uint64_t relayedFramesMissing = 0;
    // From the camera's send (the host time it gives) to arrival here.
    std::optional<double> deliveryUsP50;
    std::optional<double> deliveryUsP99;
  };
  // Call once the consumer has stopped.
  Summary summarize() const;
  // The summary as the members of a JSON object, one "key": value per line.
  static std::string jsonMembers(const Summary& summary, const char* indent);

  // The pictures; false, with the reason, when there is nothing to write or it cannot be
  // written.
  bool writePlaceholder(const std::string& path, std::string& reason) const;
  bool writeRelayed(const std::string& path, std::string& reason) const;
  bool writeTimeline(const std::string& path, std::string& reason) const;

 private:
  struct Arrival {
    std::optional<std::int64_t> frameIndex;  // present on relayed frames
    std::uint64_t hostTimeNs;
    std::uint64_t receivedNs;
    std::uint64_t latencyNs;
    bool afterGap;
  };
  struct Thumbnail {
    std::vector<std::uint32_t> pixels;  // kThumbnailWidth × kThumbnailHeight, 32BGRA
    bool relayed;
    std::int64_t frameIndex;
    double atSeconds;
  };

  std::uint64_t sessionStartNs_;
  std::uint64_t sessionDurationNs_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> relayed_{0};

  mutable std::mutex lock_;
  std::vector<Arrival> arrivals_;
  std::vector<std::optional<Thumbnail>> thumbnails_;
  Ref<CVPixelBuffer> placeholderPicture_;
  Ref<CVPixelBuffer> relayedPicture_;
};
