#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CoreVideo/CoreVideo.h"

// Where a host's frames come from. Each frame is filled into a buffer that the feed gives,
// of the camera's size.
class FrameSource {
 public:
  struct Frame {
    bool filled = false;  // false: the source ended, or failed when `problem` says why
    std::string problem;
  };

  virtual ~FrameSource() = default;
  // Fills frame `frameIndex` into `pixels`.
  virtual Frame next(std::uint64_t frameIndex, CVPixelBuffer* pixels) = 0;
};

// The moving test pattern with its frame counter; it never ends.
std::unique_ptr<FrameSource> makeTestPatternSource();
// A PNG picture held as a still, scaled to fit the camera's picture; nothing, with the
// reason, when the file cannot be read.
std::unique_ptr<FrameSource> makeStillSource(const std::string& pngPath, std::string& problem);
// Raw 32BGRA frames of `width` × `height`, one after another, from a file descriptor
// (standard input), each scaled to fit the camera's picture. It ends when the input ends
// between two frames; input that ends within a frame, or before the first, is a problem,
// and a partial frame is not given out.
std::unique_ptr<FrameSource> makeRawFrameSource(int fileDescriptor, std::size_t width,
                                                std::size_t height);
