#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace test_support {

// A private PipeWire daemon for one test, with no session manager: it lives in the given
// runtime directory (0700, the test's own), and destruction ends it and everything it
// started. Nothing links nodes by itself, so `link` does what a session manager would.
class PipeWireDaemon {
 public:
  // Starts `pipewire` and waits until a client can reach it; throws when it cannot.
  // `sessionEnvironment` is added to its environment and to every tool's and client's
  // (a session bus, say).
  explicit PipeWireDaemon(std::filesystem::path runtimeDir,
                          std::map<std::string, std::string> sessionEnvironment = {});
  ~PipeWireDaemon();
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  // What a client needs in its environment to reach the daemon of this runtime directory
  // (and no other), whether or not one runs there now.
  static std::map<std::string, std::string> environmentFor(const std::filesystem::path& runtimeDir);
  std::map<std::string, std::string> environment() const;
  const std::filesystem::path& runtimeDir() const { return runtimeDir_; }

  // Runs a PipeWire tool (pw-cli, pw-dump, pw-link) against this daemon: its standard
  // output, or nothing when it failed or did not finish in time.
  std::optional<std::string> runTool(std::vector<std::string> argv) const;
  // The properties of the node with this node.name, as pw-cli lists them, once it exists;
  // nothing when it does not appear before the deadline.
  std::optional<std::map<std::string, std::string>> waitForNode(
      const std::string& nodeName, std::chrono::milliseconds deadline = kGenerousDeadline) const;
  // Whether no node has this node.name now.
  bool nodeIsAbsent(const std::string& nodeName) const;
  // Links "node:port" to "node:port" as soon as both ports exist; false at the deadline.
  bool link(const std::string& outputPort, const std::string& inputPort) const;

  // Ends the daemon at once, as a crash would, and reaps it.
  void kill();

 private:
  std::filesystem::path runtimeDir_;
  std::map<std::string, std::string> sessionEnvironment_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace test_support
