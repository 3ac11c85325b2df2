#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A V4L2 program run through PipeWire's V4L2 layer (`pw-v4l2`), which answers its
// /dev/video0 from PipeWire's camera nodes. Programs that first look for a real V4L2
// character device (v4l2-ctl, GStreamer's v4l2src) find one made for them in a mount
// namespace of their own: /dev overlaid with a video0 node and /sys/dev/char with its
// uevent. No kernel module is loaded and nothing outside the namespace changes; making
// the namespace takes root.
struct PipeWireV4L2 {
  // Whether this process may make such a namespace.
  static bool available();
  // `argv` under pw-v4l2 in its own mount namespace, with scratch space in `workDir`.
  static std::vector<std::string> command(const std::filesystem::path& workDir,
                                          std::vector<std::string> argv);
};

}  // namespace test_support
