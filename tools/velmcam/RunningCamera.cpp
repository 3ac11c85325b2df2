#include "RunningCamera.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "CoreMediaIO/Wire/CMIOPeerTrust.h"

namespace {

// Where the service would be: the socket asked for, or the folder its sockets live in.
std::string whereTheServiceWouldBe(const std::string& socketPath, std::string& problem) {
  if (!socketPath.empty()) return socketPath;
  std::string reason;
  if (std::optional<std::filesystem::path> directory =
          cmio_trust::serviceDirectory(false, &reason)) {
    return directory->string();
  }
  // "PATH: No such file or directory" is simply no service; anything else is worth saying.
  const std::size_t colon = reason.rfind(": ");
  if (colon != std::string::npos &&
      reason.compare(colon + 2, std::string::npos, "No such file or directory") == 0) {
    return reason.substr(0, colon);
  }
  problem = reason;
  return {};
}

// How to start the service: the VelmCameraExtension beside this velmcam, which the build
// and an install both put there.
std::string howToStartTheService() {
  std::error_code ignored;
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "VelmCameraExtension";
  if (!std::filesystem::is_regular_file(beside, ignored)) return "start VelmCameraExtension";
  return "start it with " + beside.string() +
         " (or, installed, systemctl --user start velm-editor-camera)";
}

}  // namespace

Ref<CMIOClientConnection> connectToRunningCamera(std::string_view command,
                                                 const std::string& socketPath,
                                                 const CMIOClientIdentity& identity) {
  Ref<NSError> error;
  Ref<CMIOClientConnection> connection =
      socketPath.empty() ? CMIOClientConnection::connect(identity, &error)
                         : CMIOClientConnection::connectToService(socketPath, &error);
  if (connection) return connection;
  const int length = static_cast<int>(command.size());
  if (error && error->code() == CMIOExtensionErrorNotAuthorized) {
    std::fprintf(stderr, "velmcam %.*s: the camera refused this client: %s\n", length,
                 command.data(), error->localizedDescription().c_str());
    return nullptr;
  }
  std::string problem;
  std::string where = whereTheServiceWouldBe(socketPath, problem);
  if (!problem.empty()) {
    std::fprintf(stderr, "velmcam %.*s: no camera service: %s\n", length, command.data(),
                 problem.c_str());
  } else {
    std::fprintf(stderr, "velmcam %.*s: no camera service at %s; %s\n", length, command.data(),
                 where.c_str(), howToStartTheService().c_str());
  }
  return nullptr;
}
