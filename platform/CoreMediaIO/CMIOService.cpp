/*
 * Keeps the running providers, the outlets and the client connections of this process, and gives
 * clients a connection whose calls go straight to the provider's sources. A client enters through
 * `connectInProcess`, which takes the provider published last, asks its source to accept the
 * client, and only then wraps the two in a connection that the service tracks weakly. The
 * connection turns textual identifiers into device or stream objects and passes the call on.
 * Service and connection each have a mutex for their own state, and both let go of it before they
 * start, stop or disconnect anything. `reset` ends the outlets first, then the remaining
 * connections, and lets the providers go last.
 */
#include "CoreMediaIO/CMIOService.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "Sandbox/Sandbox.h"

namespace {

Ref<NSError> serviceError(long code, std::string description) {
  return make<NSError>(CMIOExtensionErrorDomain, code, std::move(description));
}

// Reports the error and gives "nothing" of whatever the caller returns.
std::nullptr_t failWith(Ref<NSError>* out, long code, std::string description) {
  // `out` may be null, in which case no error is built. The null result converts to an empty `Ref`
  // of whatever type the caller returns.
  if (out) *out = serviceError(code, std::move(description));
  return nullptr;
}

// Clients name objects by text; the text is parsed once per call, not once per object.
std::optional<NSUUID::Bytes> identifierBytes(const std::string& text) {
  Ref<NSUUID> parsed = NSUUID::fromString(text);
  // Text that is no UUID gives an absent value, which equals no object's bytes, so the lookups
  // below end in "no such object" without a case of their own.
  if (!parsed) return std::nullopt;
  return parsed->bytes();
}

CMIOFormatInfo describe(const CMIOExtensionStreamFormat& format) {
  return CMIOFormatInfo{CMFormatDescriptionGetMediaSubType(format.formatDescription()),
                        CMVideoFormatDescriptionGetDimensions(format.formatDescription()),
                        format.minFrameDuration(), format.maxFrameDuration(),
                        format.validFrameDurations()};
}

// These codes go out under the same error domain as the `CMIOExtensionError` ones, so a new one
// must not repeat a value used there.
constexpr long kNotConnected = 100;
constexpr long kNoSuchObject = 101;

// A client in the same process as the service: calls reach the extension's sources
// directly, on the caller's thread.
class InProcessConnection final : public CMIOClientConnection {
 public:
  InProcessConnection(Ref<CMIOExtensionProvider> provider, Ref<CMIOExtensionClient> client)
      : provider_(std::move(provider)), client_(std::move(client)) {}
  // A connection dropped without a `disconnect` still stops its streams and tells the provider.
  // After an explicit `disconnect` this second call returns at once.
  ~InProcessConnection() override { disconnect(); }

  NSUUID* clientID() const override { return client_->clientID(); }
  // The service shares this process, so the confinement reported is the process's own.
  std::string serviceConfinement() const override { return sandbox_confinement().description(); }

  // Builds a fresh snapshot by copying names, identifiers and formats, so the result holds no
  // reference to the live objects. It does not look at `connected_`, so it answers after a
  // disconnect too.
  std::vector<CMIODeviceInfo> devices() override {
    std::vector<CMIODeviceInfo> devices;
    for (const Ref<CMIOExtensionDevice>& device : provider_->devices()) {
      CMIODeviceInfo info{
          device->localizedName(), device->deviceID()->UUIDString(), device->legacyDeviceID(), {}};
      for (const Ref<CMIOExtensionStream>& stream : device->streams()) {
        CMIOStreamInfo streamInfo{stream->localizedName(),
                                  stream->streamID()->UUIDString(),
                                  stream->direction(),
                                  stream->clockType(),
                                  {}};
        // A stream without a source is still listed, with an empty format list.
        if (Ref<CMIOExtensionStreamSource> source = stream->source()) {
          for (const Ref<CMIOExtensionStreamFormat>& format : source->formats()) {
            streamInfo.formats.push_back(describe(*format));
          }
        }
        info.streams.push_back(std::move(streamInfo));
      }
      devices.push_back(std::move(info));
    }
    return devices;
  }

  // There is no error to report here: a missing source reads as an empty set.
  CMIOExtensionPropertySet providerAvailableProperties() override {
    Ref<CMIOExtensionProviderSource> source = provider_->source();
    return source ? source->availableProperties() : CMIOExtensionPropertySet{};
  }

  Ref<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet& keys,
                                                          Ref<NSError>* error) override {
    // An error can come from two places: the helper fills it when there is no connection or no
    // source, otherwise the source gets the caller's `error` to fill itself. The other property
    // calls below follow the same pattern.
    Ref<CMIOExtensionProviderSource> source = providerSourceOrFail(error);
    return source ? source->providerPropertiesForProperties(keys, error) : nullptr;
  }

  bool setProviderProperties(CMIOExtensionProviderProperties* properties,
                             Ref<NSError>* error) override {
    Ref<CMIOExtensionProviderSource> source = providerSourceOrFail(error);
    return source && source->setProviderProperties(properties, error);
  }

  CMIOExtensionPropertySet deviceAvailableProperties(const std::string& deviceID) override {
    // The null error drops the reason, so an unknown device, a missing source and a closed
    // connection all look like an empty set.
    Ref<CMIOExtensionDeviceSource> source = deviceSource(deviceID, nullptr);
    return source ? source->availableProperties() : CMIOExtensionPropertySet{};
  }

  Ref<CMIOExtensionDeviceProperties> deviceProperties(const std::string& deviceID,
                                                      const CMIOExtensionPropertySet& keys,
                                                      Ref<NSError>* error) override {
    Ref<CMIOExtensionDeviceSource> source = deviceSource(deviceID, error);
    return source ? source->devicePropertiesForProperties(keys, error) : nullptr;
  }

  bool setDeviceProperties(const std::string& deviceID, CMIOExtensionDeviceProperties* properties,
                           Ref<NSError>* error) override {
    Ref<CMIOExtensionDeviceSource> source = deviceSource(deviceID, error);
    return source && source->setDeviceProperties(properties, error);
  }

  CMIOExtensionPropertySet streamAvailableProperties(const std::string& streamID) override {
    Ref<CMIOExtensionStreamSource> source = streamSource(streamID, nullptr);
    return source ? source->availableProperties() : CMIOExtensionPropertySet{};
  }

  Ref<CMIOExtensionStreamProperties> streamProperties(const std::string& streamID,
                                                      const CMIOExtensionPropertySet& keys,
                                                      Ref<NSError>* error) override {
    Ref<CMIOExtensionStreamSource> source = streamSource(streamID, error);
    return source ? source->streamPropertiesForProperties(keys, error) : nullptr;
  }

  bool setStreamProperties(const std::string& streamID, CMIOExtensionStreamProperties* properties,
                           Ref<NSError>* error) override {
    Ref<CMIOExtensionStreamSource> source = streamSource(streamID, error);
    return source && source->setStreamProperties(properties, error);
  }

  bool startStream(const std::string& streamID, CMIOStreamClientCallbacks callbacks,
                   Ref<NSError>* error, std::size_t sinkQueueCapacity) override {
    // The lock is taken twice, once to find the stream and once to record it, with the start
    // itself in between and unlocked. A `disconnect` can therefore run during the start, which is
    // why `connected_` is checked again afterwards.
    Ref<CMIOExtensionStream> target;
    {
      std::lock_guard guard(lock_);
      target = streamLocked(streamID, error);
    }
    if (!target ||
        !target->startForClient(client_.get(), std::move(callbacks), sinkQueueCapacity, error)) {
      return false;
    }
    {
      std::lock_guard guard(lock_);
      if (connected_) {
        // Recorded only after a successful start and under the same lock as the check, so a later
        // `disconnect` is sure to find it. Starting a stream twice leaves two entries.
        started_.push_back(target);
        return true;
      }
    }
    // A disconnect came meanwhile and stopped what it knew of.
    target->stopForClient(client_.get(), nullptr);
    failWith(error, kNotConnected, "The client is not connected.");
    return false;
  }

  // Starts and stops wait for callbacks of the stream that run on other threads, which may
  // call this connection meanwhile: they are made without the lock.
  bool stopStream(const std::string& streamID, Ref<NSError>* error) override {
    Ref<CMIOExtensionStream> target;
    {
      std::lock_guard guard(lock_);
      target = streamLocked(streamID, error);
      if (!target) return false;
      // Forgotten before the stop, and each entry for this stream goes. Whichever of this and
      // `disconnect` gets the lock first does the stopping: if `disconnect` was first,
      // `streamLocked` has already failed above.
      started_.erase(std::remove(started_.begin(), started_.end(), target), started_.end());
    }
    return target->stopForClient(client_.get(), error);
  }

  bool enqueueSampleBuffer(const std::string& streamID, CMSampleBuffer* sampleBuffer,
                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                           Ref<NSError>* error) override {
    Ref<CMIOExtensionStream> target;
    {
      std::lock_guard guard(lock_);
      target = streamLocked(streamID, error);
    }
    return target &&
           target->enqueueFromClient(client_.get(), Ref<CMSampleBuffer>::retain(sampleBuffer),
                                     discontinuity, error);
  }

  // The first caller flips `connected_` and takes the list in one locked step; later callers
  // return early, so the provider's source hears of the departure at most once. Streams are
  // stopped before the source is told.
  void disconnect() override {
    std::vector<Ref<CMIOExtensionStream>> started;
    {
      std::lock_guard guard(lock_);
      if (!connected_) return;
      connected_ = false;
      started.swap(started_);
    }
    for (const Ref<CMIOExtensionStream>& stream : started)
      stream->stopForClient(client_.get(), nullptr);
    if (Ref<CMIOExtensionProviderSource> source = provider_->source())
      source->disconnectClient(client_.get());
  }

 private:
  Ref<CMIOExtensionProviderSource> providerSourceOrFail(Ref<NSError>* error) {
    if (!isConnected()) return failWith(error, kNotConnected, "The client is not connected.");
    Ref<CMIOExtensionProviderSource> source = provider_->source();
    if (!source) return failWith(error, CMIOExtensionErrorSourceGone, "The provider is gone.");
    return source;
  }

  Ref<CMIOExtensionDeviceSource> deviceSource(const std::string& deviceID, Ref<NSError>* error) {
    if (!isConnected()) return failWith(error, kNotConnected, "The client is not connected.");
    std::optional<NSUUID::Bytes> wanted = identifierBytes(deviceID);
    for (const Ref<CMIOExtensionDevice>& device : provider_->devices()) {
      // An absent `wanted` differs from any real identifier, so malformed text skips each device
      // and falls through to the last line.
      if (device->deviceID()->bytes() != wanted) continue;
      if (Ref<CMIOExtensionDeviceSource> source = device->source()) return source;
      return failWith(error, CMIOExtensionErrorSourceGone, "The device is gone.");
    }
    return failWith(error, kNoSuchObject, "No device has this identifier.");
  }

  Ref<CMIOExtensionStreamSource> streamSource(const std::string& streamID, Ref<NSError>* error) {
    Ref<CMIOExtensionStream> stream;
    {
      std::lock_guard guard(lock_);
      // Only the lookup needs the lock; the stream reference obtained keeps the object alive once
      // it is released.
      stream = streamLocked(streamID, error);
    }
    if (!stream) return nullptr;
    if (Ref<CMIOExtensionStreamSource> source = stream->source()) return source;
    return failWith(error, CMIOExtensionErrorSourceGone, "The stream is gone.");
  }

  // The caller must hold `lock_`. The mutex is not recursive, so nothing in here may call
  // `isConnected`. The connection check precedes the cache, so a name that was found before still
  // fails after a disconnect.
  Ref<CMIOExtensionStream> streamLocked(const std::string& streamID, Ref<NSError>* error) {
    if (!connected_) return failWith(error, kNotConnected, "The client is not connected.");
    // A host names its stream with every buffer: look each name up once.
    if (auto known = streamsByID_.find(streamID); known != streamsByID_.end()) return known->second;
    std::optional<NSUUID::Bytes> wanted = identifierBytes(streamID);
    for (const Ref<CMIOExtensionDevice>& device : provider_->devices()) {
      for (const Ref<CMIOExtensionStream>& stream : device->streams()) {
        // Only hits are cached, under the text as given. A failed name is searched again next
        // time, so a stream that the provider adds later can still be found.
        if (stream->streamID()->bytes() == wanted) return streamsByID_[streamID] = stream;
      }
    }
    return failWith(error, kNoSuchObject, "No stream has this identifier.");
  }

  // Takes `lock_` itself, so it must not be called with the lock held.
  bool isConnected() {
    std::lock_guard guard(lock_);
    return connected_;
  }

  // `provider_` and `client_` are set once by the constructor and read without the lock; `lock_`
  // guards the fields that follow it.
  Ref<CMIOExtensionProvider> provider_;
  Ref<CMIOExtensionClient> client_;
  std::mutex lock_;
  // Goes from true to false once and never back; a client that wants to return needs a new
  // connection.
  bool connected_ = true;
  std::vector<Ref<CMIOExtensionStream>> started_;
  std::map<std::string, Ref<CMIOExtensionStream>, std::less<>>
      streamsByID_;  // streams are never removed
};

}  // namespace

CMIOService& CMIOService::shared() {
  static auto* service = new CMIOService;  // lives as long as the process
  return *service;
}

// Publishing a second provider does not replace the first: after A and then B, new clients get B,
// while A stays held until `reset`.
void CMIOService::publish(Ref<CMIOExtensionProvider> provider) {
  std::lock_guard guard(lock_);
  providers_.push_back(std::move(provider));
}

Ref<CMIOExtensionProvider> CMIOService::runningProvider() const {
  std::lock_guard guard(lock_);
  return providers_.empty() ? nullptr : providers_.back();
}

void CMIOService::track(CMIOClientConnection* connection) {
  std::lock_guard guard(lock_);
  // Entries whose connection has died are dropped on each registration, so the list does not grow
  // with clients long gone. Being weak, an entry does not keep its connection alive.
  std::erase_if(connections_,
                [](const WeakRef<CMIOClientConnection>& tracked) { return !tracked.get(); });
  connections_.emplace_back(connection);
}

void CMIOService::addOutlet(std::unique_ptr<CMIOServiceOutlet> outlet) {
  std::lock_guard guard(lock_);
  outlets_.push_back(std::move(outlet));
}

// Works in two steps. The outlets are swapped out under the lock but destroyed without it, since
// an outlet's teardown may call back into the service, whose mutex is not recursive. Connections
// and providers are collected only after that, so whatever was registered during the teardown is
// included.
void CMIOService::reset() {
  std::vector<WeakRef<CMIOClientConnection>> connections;
  std::vector<Ref<CMIOExtensionProvider>> providers;
  std::vector<std::unique_ptr<CMIOServiceOutlet>> outlets;
  {
    std::lock_guard guard(lock_);
    outlets.swap(outlets_);
  }
  // Newest first; each takes its clients with it.
  while (!outlets.empty()) outlets.pop_back();
  {
    std::lock_guard guard(lock_);
    connections.swap(connections_);
    providers.swap(providers_);
  }
  for (const WeakRef<CMIOClientConnection>& tracked : connections) {
    // The strong reference keeps the connection alive through its `disconnect`; one that already
    // died gives null and is skipped.
    if (Ref<CMIOClientConnection> connection = tracked.get()) connection->disconnect();
  }
}

Ref<CMIOClientConnection> CMIOService::connectInProcess(const CMIOClientIdentity& identity,
                                                        Ref<NSError>* error) {
  Ref<CMIOExtensionProvider> provider = runningProvider();
  if (!provider) return failWith(error, kNoSuchObject, "No camera extension is running.");
  Ref<CMIOExtensionProviderSource> source = provider->source();
  if (!source)
    return failWith(error, CMIOExtensionErrorSourceGone, "The camera extension is gone.");
  // A set `proveSigningID` takes precedence and `signingID` is then not passed on. Each connection
  // gets a new UUID, so two connections from one pid are distinct clients.
  auto client = identity.proveSigningID
                    ? make<CMIOExtensionClient>(make<NSUUID>(), identity.pid, identity.proveSigningID)
                    : make<CMIOExtensionClient>(make<NSUUID>(), identity.pid, identity.signingID);
  // A local error lets the source refuse without giving a reason: the caller then gets "not
  // authorized" instead of a failure with an empty error.
  Ref<NSError> refusal;
  if (!source->connectClient(client.get(), &refusal)) {
    if (error)
      *error =
          refusal ? refusal
                  : serviceError(CMIOExtensionErrorNotAuthorized, "The camera refused the client.");
    return nullptr;
  }
  // Made only once the source has accepted, because the connection's destructor calls
  // `disconnectClient`, which a refused client must not trigger.
  Ref<CMIOClientConnection> connection =
      make<InProcessConnection>(std::move(provider), std::move(client));
  track(connection.get());
  return connection;
}
