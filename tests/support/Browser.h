#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/DesktopSession.h"

namespace test_support {

// A headless browser of the desktop session, as a user runs it with its PipeWire camera
// support on: Debian's Chromium (the WebRtcPipeWireCamera feature) or Firefox ESR
// (media.webrtc.camera.allow-pipewire), with a fresh profile in the session's runtime
// directory and camera permission prompts answered yes. Destruction ends it and every
// process it started.
class Browser {
 public:
  enum class Kind { chromium, firefox };
  static const char* nameOf(Kind kind) { return kind == Kind::chromium ? "Chromium" : "Firefox"; }

  // Opens `url`.
  Browser(Kind kind, const DesktopSession& session, const std::string& url);

  ChildProcess& process() { return *process_; }
  // Chromium only: opens an empty tab and closes the one showing `url`, as a user would,
  // through the browser's own DevTools endpoint on 127.0.0.1; false when that failed.
  bool closeTab(const std::string& url);

 private:
  Kind kind_;
  std::filesystem::path profile_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support
