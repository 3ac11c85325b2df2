#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "support/ChildProcess.h"
#include "support/PrivateRuntimeDir.h"

namespace test_support {

// Program paths, from the build.
std::string cameraExtensionExecutable();
std::string cameraPeerExecutable();
// Runs "LIMIT PROGRAM ARGUMENT..." as a user's process runs: without the capabilities that
// lift the kernel's limit on descriptors in flight, which is LIMIT (see its source).
std::string withoutResourceCapabilitiesExecutable();

// The real VelmCameraExtension, started for a test in a private XDG_RUNTIME_DIR, serving
// its socket there. Ending the object ends the process and everything it started.
class CameraServiceProcess {
 public:
  // Starts the service (or `command`, which runs it: a test build of it, a launcher) and
  // waits until it accepts clients; a test fails at once when it does not within the
  // deadline.
  explicit CameraServiceProcess(std::vector<std::string> command = {cameraExtensionExecutable()});
  // Another instance in the same runtime directory, as a second start would be.
  explicit CameraServiceProcess(const CameraServiceProcess& sharingDirectoryWith,
                                bool waitUntilServing);
  ~CameraServiceProcess();

  ChildProcess& process() { return *process_; }
  const std::filesystem::path& runtimeDirectory() const { return runtimeDirectory_; }
  // Where the camera service sockets of this runtime directory live.
  std::filesystem::path socketDirectory() const { return runtimeDirectory_ / "CoreMediaIO"; }
  // The one socket the service made; empty while there is none.
  std::filesystem::path socketPath() const;
  // The environment a client process needs to find this service.
  std::map<std::string, std::string> clientEnvironment() const;

  Ref<CMIOClientConnection> connect(Ref<NSError>* error = nullptr) const;
  // Waits until the service's socket accepts clients; false when the deadline passes or
  // the process ends first.
  bool waitUntilServing(std::chrono::milliseconds deadline = kGenerousDeadline);

  // kill -9, then reaps it.
  void kill();
  // Starts the service again in the same directory, once the last one has ended.
  void restart();

 private:
  void start();

  std::vector<std::string> command_;
  std::shared_ptr<PrivateRuntimeDir> directory_;
  std::filesystem::path runtimeDirectory_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support
