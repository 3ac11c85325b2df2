#pragma once

#include <cstdint>
#include <string>

#include "CoreMediaIO/CoreMediaIO.h"
#include "VelmCameraStreamSink.h"
#include "VelmCameraStreamSource.h"
#include "dispatch/dispatch.h"

// The camera's one device. It owns the platform device and both stream endpoints, and the
// relay state that stream starts and stops, the relay loop and the placeholder feed
// share. That state is touched only on `queue`; operations named ...Locked run there.
class VelmCameraDeviceSource final : public virtual NSObject, public CMIOExtensionDeviceSource {
 public:
  explicit VelmCameraDeviceSource(const std::string& localizedName);
  // A resumed timer runs until it is cancelled, so one still present goes with its owner.
  ~VelmCameraDeviceSource() override;

  CMIOExtensionPropertySet availableProperties() override;
  Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                                   Ref<NSError>* error) override;
  bool setDeviceProperties(CMIOExtensionDeviceProperties* deviceProperties, Ref<NSError>* error) override;

  // Called by the endpoints from any thread; each posts its work to `queue` and returns.
  void sourceStreamDidStart();
  void sourceStreamDidStop();
  void sinkStreamDidStart();
  void sinkStreamDidStop();

  // A copy of the relay state, for tests: what clients cannot see.
  struct RelayState {
    dispatch_source_t placeholderTimer;
    std::int64_t sourceClients;
    bool sinkRunning;
    bool consuming;
    std::uint64_t lastFedAtNs;
  };
  RelayState relayStateLocked() const;

  // The placeholder timer's event: sends the placeholder picture when the output is stale.
  // Public so that the cost of one tick can be measured on its own.
  void placeholderTickLocked();

  // Set during construction and only read afterwards.
  Ref<CMIOExtensionDevice> device;
  Ref<VelmCameraStreamSource> sourceStream;
  Ref<VelmCameraStreamSink> sinkStream;
  const dispatch_queue_t queue;

 private:
  // The relay loop: asks the first client streaming into the input for its next buffer;
  // each good result is relayed to the output and reported back to the input, then the
  // next request goes out at once. With nobody streaming in, or after a failed result, it
  // looks again 0.05 s later.
  void beginConsumingLocked();
  void relayLocked(CMSampleBuffer* sampleBuffer, std::uint64_t sequenceNumber,
                   CMIOExtensionStreamDiscontinuityFlags discontinuity, NSError* error);
  void lookAgainLaterLocked();
  // The placeholder feed: one timer while the output has clients, ticking at once and then
  // every frame duration.
  void startPlaceholderTimerLocked();

  // Relay state, on `queue` only.
  dispatch_source_t placeholderTimer;  // present exactly while sourceClients > 0
  std::int64_t sourceClients = 0;      // output starts minus stops, never below 0
  bool sinkRunning = false;
  bool consuming = false;               // a consume request is outstanding
  bool lookAgainPending = false;        // a delayed beginConsumingLocked is posted
  std::uint64_t lastFedAtNs = 0;        // uptime of the last relayed buffer; 0 for never
};
