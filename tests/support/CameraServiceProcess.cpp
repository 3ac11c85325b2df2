/*
 * Runs the camera service as a child process in a private runtime directory and finds its socket
 * by looking there. Both constructors and restart() launch it through start(), and
 * waitUntilServing() takes a successful connection as the sign that it is ready. Objects made from
 * another one share its directory, which lasts until the last of them is gone.
 */
#include "support/CameraServiceProcess.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace test_support {

std::string cameraExtensionExecutable() {
  return VELM_CAMERA_EXTENSION_EXECUTABLE;
}
std::string cameraPeerExecutable() {
  return VELM_CAMERA_PEER_EXECUTABLE;
}
std::string withoutResourceCapabilitiesExecutable() {
  return VELM_WITHOUT_RESOURCE_CAPABILITIES_EXECUTABLE;
}

CameraServiceProcess::CameraServiceProcess(std::vector<std::string> command)
    : command_(std::move(command)),
      directory_(std::make_shared<PrivateRuntimeDir>()),
      runtimeDirectory_(directory_->path()) {
  start();
  EXPECT_TRUE(waitUntilServing()) << "VelmCameraExtension did not start serving";
}

CameraServiceProcess::CameraServiceProcess(const CameraServiceProcess& sharingDirectoryWith,
                                           bool waitUntilServing)
    : command_(sharingDirectoryWith.command_),
      directory_(sharingDirectoryWith.directory_),
      runtimeDirectory_(sharingDirectoryWith.runtimeDirectory_) {
  start();
  if (waitUntilServing) {
    EXPECT_TRUE(this->waitUntilServing());
  }
}

CameraServiceProcess::~CameraServiceProcess() {
  // Ended while the directory still exists, because letting go of the last share removes it.
  process_.reset();
}

void CameraServiceProcess::start() {
  ChildProcess::Options options;
  options.environment = clientEnvironment();
  process_ = std::make_unique<ChildProcess>(command_, options);
}

std::filesystem::path CameraServiceProcess::socketPath() const {
  std::error_code ignored;
  // Until the service has made this directory, the error code turns the failed open into an empty
  // loop, so callers can poll.
  for (const auto& entry : std::filesystem::directory_iterator(socketDirectory(), ignored)) {
    if (entry.is_socket(ignored)) return entry.path();
  }
  return {};
}

std::map<std::string, std::string> CameraServiceProcess::clientEnvironment() const {
  return {{"XDG_RUNTIME_DIR", runtimeDirectory_.string()}};
}

Ref<CMIOClientConnection> CameraServiceProcess::connect(Ref<NSError>* error) const {
  return CMIOClientConnection::connectToService(socketPath(), error);
}

bool CameraServiceProcess::waitUntilServing(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (process_->waitForExit(std::chrono::milliseconds(0))) return false;
    std::filesystem::path socket = socketPath();
    if (!socket.empty()) {
      // The socket file alone proves nothing: it appears at bind, before listen, and a killed
      // service leaves its own behind.
      if (Ref<CMIOClientConnection> probe = CMIOClientConnection::connectToService(socket, nullptr))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void CameraServiceProcess::kill() {
  process_->sendSignalToGroup(SIGKILL);
  process_->reap();
}

void CameraServiceProcess::restart() {
  // Ends and reaps the old process first; the assignment in start() alone would launch the new one
  // while the old still ran.
  process_.reset();
  start();
  EXPECT_TRUE(waitUntilServing()) << "VelmCameraExtension did not start serving again";
}

}  // namespace test_support
