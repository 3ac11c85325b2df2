#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PipeWireDaemon.h"

namespace test_support {

// GStreamer's PipeWire source as a Linux camera application uses it: `gst-launch-1.0
// pipewiresrc ... ! <downstream>`, its input linked to a node of the daemon (there is no
// session manager to do that).
class GStreamerConsumer {
 public:
  struct Options {
    // Elements after the source, e.g. {"!", "video/x-raw,...", "!", "fakesink"}.
    std::vector<std::string> downstream{};
    // Properties of pipewiresrc itself, e.g. "num-buffers=30".
    std::vector<std::string> sourceProperties{};
    // Report every frame that reaches a `fakesink silent=false` (see nextFrame).
    bool reportFrames = false;
  };

  // What fakesink reported of one frame.
  struct Frame {
    std::uint64_t offset;                // pipewiresrc gives the buffer's PipeWire sequence number
    std::optional<std::uint64_t> ptsNs;  // from the buffer's PipeWire time stamp
    std::chrono::steady_clock::time_point arrivedAt;
  };

  // Starts the pipeline and links it to `nodeName`; linked() says whether that worked.
  GStreamerConsumer(const PipeWireDaemon& daemon, const std::string& nodeName, Options options);

  bool linked() const { return linked_; }
  const std::string& clientName() const { return clientName_; }
  ChildProcess& process() { return process_; }
  // The next frame reported; nothing when the pipeline ends or the deadline passes first.
  std::optional<Frame> nextFrame(std::chrono::milliseconds deadline = kGenerousDeadline);

 private:
  std::string clientName_;
  ChildProcess process_;
  bool linked_;
};

}  // namespace test_support
