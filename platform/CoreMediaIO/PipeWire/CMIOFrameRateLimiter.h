#pragma once

#ifndef VELM_LINKS_CMIO_PIPEWIRE
#error "the PipeWire outlet: only an extension's executable links VelmCMIOPipeWire"
#endif

#include <cstdint>
#include <optional>

// Keeps a node's frames to the rate its consumers negotiated: frames come at the camera's
// own pace (the host's, or the placeholder's 30 a second) and pass as they are while that
// is no faster; above it, the frames that come too soon are skipped. Each passing frame
// books one interval; a frame may come up to one interval before its booking, so that a
// late frame and the punctual one after it both pass. Over any stretch, no more pass than
// the rate allows, and one.
class CMIOFrameRateLimiter {
 public:
  // No limit until a rate is set.
  CMIOFrameRateLimiter() = default;

  // `numerator / denominator` frames a second; 0 for no limit. Starts over.
  void setRate(std::uint32_t numerator, std::uint32_t denominator);
  // Whether a frame stamped `timeNs` goes out; a frame that does counts against the rate.
  bool admits(std::uint64_t timeNs);

 private:
  std::uint64_t intervalNs_ = 0;
  // When the frames that passed have used the rate up to.
  std::optional<std::uint64_t> bookedUntilNs_;
};
