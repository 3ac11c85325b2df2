#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreMediaIO/CoreMediaIO.h"

// The client side of the camera service: what camera consumers, the host application,
// tools and tests use. Objects are addressed by their identifiers' text.

struct CMIOClientIdentity {
  pid_t pid;
  std::optional<std::string> signingID;
  // When set, the signing identifier is what this proves instead, once asked for.
  CMIOSigningIDProof proveSigningID = nullptr;
};

struct CMIOFormatInfo {
  FourCharCode pixelFormat;
  CMVideoDimensions dimensions;
  CMTime minFrameDuration;
  CMTime maxFrameDuration;
  std::optional<std::vector<CMTime>> validFrameDurations;
};

struct CMIOStreamInfo {
  std::string localizedName;
  std::string streamID;
  CMIOExtensionStreamDirection direction;
  CMIOExtensionStreamClockType clockType;
  std::vector<CMIOFormatInfo> formats;
};

struct CMIODeviceInfo {
  std::string localizedName;
  std::string deviceID;
  std::optional<std::string> legacyDeviceID;
  std::vector<CMIOStreamInfo> streams;
};

// One connected client. This interface is the seam between clients and the service: the
// default connection reaches the service in this process; another transport can carry the
// same calls across processes without callers or the extension noticing.
class CMIOClientConnection : public NSObject {
 public:
  // Connects to the provider that the service runs; nothing, with an error, when no
  // provider runs or its source refuses the client. When none runs in this process, a
  // camera service of this user's in another process is reached; there the service knows
  // the client by what the kernel and code signing prove, not by `identity`.
  static Ref<CMIOClientConnection> connect(const CMIOClientIdentity& identity, Ref<NSError>* error);
  // Connects to the camera service that listens at `socketPath`.
  static Ref<CMIOClientConnection> connectToService(const std::filesystem::path& socketPath, Ref<NSError>* error);

  // How the extension knows this client.
  virtual NSUUID* clientID() const = 0;
  // How the process that runs the camera service is confined, for people to read:
  // "files (Landlock ABI 7), system calls (seccomp)", or "none".
  virtual std::string serviceConfinement() const = 0;
  virtual std::vector<CMIODeviceInfo> devices() = 0;

  virtual CMIOExtensionPropertySet providerAvailableProperties() = 0;
  virtual Ref<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet& keys,
                                                                  Ref<NSError>* error) = 0;
  virtual bool setProviderProperties(CMIOExtensionProviderProperties* properties, Ref<NSError>* error) = 0;

  virtual CMIOExtensionPropertySet deviceAvailableProperties(const std::string& deviceID) = 0;
  virtual Ref<CMIOExtensionDeviceProperties> deviceProperties(const std::string& deviceID,
                                                              const CMIOExtensionPropertySet& keys,
                                                              Ref<NSError>* error) = 0;
  virtual bool setDeviceProperties(const std::string& deviceID, CMIOExtensionDeviceProperties* properties,
                                   Ref<NSError>* error) = 0;

  virtual CMIOExtensionPropertySet streamAvailableProperties(const std::string& streamID) = 0;
  virtual Ref<CMIOExtensionStreamProperties> streamProperties(const std::string& streamID,
                                                              const CMIOExtensionPropertySet& keys,
                                                              Ref<NSError>* error) = 0;
  virtual bool setStreamProperties(const std::string& streamID, CMIOExtensionStreamProperties* properties,
                                   Ref<NSError>* error) = 0;

  // Starts streaming: `callbacks` say where received buffers (output streams) and
  // scheduled outputs (input streams) go. `sinkQueueCapacity` bounds how many buffers this
  // client may have waiting in an input stream.
  virtual bool startStream(const std::string& streamID, CMIOStreamClientCallbacks callbacks,
                           Ref<NSError>* error, std::size_t sinkQueueCapacity = kDefaultSinkQueueCapacity) = 0;
  virtual bool stopStream(const std::string& streamID, Ref<NSError>* error) = 0;
  // Input streams: queues one buffer. False, with an error, when the queue is full (the
  // caller decides whether to retry or drop) or this client does not stream into it.
  // Across processes the call does not wait for the service: the queue is full when as many
  // buffers as its capacity are not yet released (in process: not yet consumed), and what
  // only the service can refuse (memory that does not hold what the buffer says, a stream
  // that takes no buffers) comes back with the buffer's release, counted below.
  virtual bool enqueueSampleBuffer(const std::string& streamID, CMSampleBuffer* sampleBuffer,
                                   CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                   Ref<NSError>* error) = 0;
  // Enqueues that the service refused after the call had returned, and the last one's error.
  // In process there are none: every refusal is the call's own.
  struct LateRefusals {
    std::uint64_t count = 0;
    Ref<NSError> last;
  };
  virtual LateRefusals lateEnqueueRefusals() const { return {}; }
  // Sends the kernel put off for a while because the user had too many descriptors in
  // flight, each then sent again. In process nothing is passed, so there are none.
  virtual std::uint64_t postponedDescriptorSends() const { return 0; }
  // Stops every stream this client started, then leaves the provider. Also done when the
  // last reference to the connection goes.
  virtual void disconnect() = 0;

  static constexpr std::size_t kDefaultSinkQueueCapacity = 8;
};
