#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PipeWireDaemon.h"

namespace test_support {

// A desktop-like session for one test, as camera applications find on a user's desktop:
// a private session bus, PipeWire, WirePlumber (which gives camera clients their rights
// and links them), the permission store with the camera granted to programs outside a
// sandbox, and the desktop portal with its Camera portal. Everything lives in the given
// runtime directory (0700, the test's own); destruction ends each piece and everything it
// started, last first, however the test ended.
class DesktopSession {
 public:
  // Starts each piece and waits until it answers; throws when one does not.
  explicit DesktopSession(std::filesystem::path runtimeDir);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // What every program of the session has in its environment: this runtime directory,
  // a home and XDG folders inside it, the session bus and the PipeWire socket.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // `argv` as a program of the session: without what it must not inherit from the test's
  // own environment (a display, another desktop), and with the session's.
  static std::vector<std::string> command(std::vector<std::string> argv);
  ChildProcess::Options programOptions(std::optional<std::filesystem::path> standardOutput,
                                       std::optional<std::filesystem::path> standardError) const;
  const PipeWireDaemon& pipeWire() const { return *pipeWire_; }
  const std::filesystem::path& runtimeDir() const { return runtimeDir_; }

 private:
  std::unique_ptr<ChildProcess> start(const std::string& name, std::vector<std::string> argv,
                                      std::map<std::string, std::string> extra = {});
  // Runs a short program of the session; whether it succeeded.
  bool run(std::vector<std::string> argv) const;

  std::filesystem::path runtimeDir_;
  std::map<std::string, std::string> environment_;
  // In the order they start, so that they end the other way round.
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<PipeWireDaemon> pipeWire_;
  std::unique_ptr<ChildProcess> wirePlumber_;
  std::unique_ptr<ChildProcess> permissionStore_;
  std::unique_ptr<ChildProcess> portal_;
};

}  // namespace test_support
