#pragma once

#include "CoreMedia/CoreMedia.h"

// Constants of the camera's one video format; no instances.
struct VelmCamera {
  VelmCamera() = delete;

  // Frame durations the format allows: at most 60 and at least 1 frame a second.
  static constexpr CMTime minFrameDuration = CMTimeMake(1, 60);
  static constexpr CMTime maxFrameDuration = CMTimeMake(1, 1);
  // What both streams report, and the placeholder's frame interval and duration.
  static constexpr CMTime placeholderFrameDuration = CMTimeMake(1, 30);
};
