#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

namespace test_support {

// Serves the project's camera page (CameraPage.html) on 127.0.0.1 to a browser, hands the
// page the steps a test asks for, and collects what the page reports. A page reached
// over http://127.0.0.1 is a secure context, so getUserMedia works there.
class CameraPageServer {
 public:
  // What the page reported of one step: "result" and the step's own fields.
  using Report = std::map<std::string, std::string>;

  CameraPageServer();
  ~CameraPageServer();
  CameraPageServer(const CameraPageServer&) = delete;
  CameraPageServer& operator=(const CameraPageServer&) = delete;

  std::string url() const;
  // Has the page run a step ("open", "measure", "stop") and waits for its report; nothing
  // when none came before the deadline.
  std::optional<Report> ask(const std::string& step,
                            std::chrono::milliseconds deadline = kGenerousDeadline);

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  int stopEvent_ = -1;
  std::uint16_t port_ = 0;
  std::string page_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::string> steps_;
  std::deque<Report> reports_;

  std::vector<std::thread> connections_;  // the serving thread's only
  std::thread server_;
};

// Base64 text (as a data URL carries) to bytes; nothing when it is not base64.
std::optional<std::string> decodeBase64(const std::string& text);

}  // namespace test_support
