#pragma once

#include <vector>

#include "CoreMedia/CoreMedia.h"
#include "CoreMediaIO/CoreMediaIO.h"

// The camera's one video format and what both streams report about it; no instances.
struct VelmCamera {
  VelmCamera() = delete;

  // Frame durations the format allows: at most 60 and at least 1 frame a second.
  static constexpr CMTime minFrameDuration = CMTimeMake(1, 60);
  static constexpr CMTime maxFrameDuration = CMTimeMake(1, 1);
  // What both streams report, and the placeholder's frame interval and duration.
  static constexpr CMTime placeholderFrameDuration = CMTimeMake(1, 30);
  // 32-bit BGRA at this size is the only picture the camera carries.
  static constexpr CMVideoDimensions dimensions{1920, 1080};

  // A fresh copy of the one format, for a stream being built; empty when no format
  // description can be made.
  static std::vector<Ref<CMIOExtensionStreamFormat>> makeStreamFormats();
  // The answer both streams give for the active format index and the frame duration, for
  // whichever of the two `properties` holds; other keys are left to the caller.
  static Ref<CMIOExtensionStreamProperties> makeStreamProperties(const CMIOExtensionPropertySet& properties);
};
