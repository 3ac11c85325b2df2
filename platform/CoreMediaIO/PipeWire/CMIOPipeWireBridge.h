#pragma once

#ifndef VELM_LINKS_CMIO_PIPEWIRE
#error "the PipeWire outlet: only an extension's executable links VelmCMIOPipeWire"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "CoreMediaIO/CMIOService.h"
#include "Foundation/Foundation.h"

// Where Linux camera applications find the camera: each output stream of the provider
// that the service runs becomes a PipeWire camera node ("Video/Source", role "Camera").
//
// The bridge is a client of the service like any consumer. It starts an output stream
// when the first PipeWire consumer streams from its node and stops it when the last one
// stops, and it hands every buffer the stream sends to PipeWire with its host time and a
// sequence number; the frames drive the PipeWire graph. A consumer that falls behind
// loses frames; the camera never waits for it.
//
// Without a reachable PipeWire daemon the service runs on: the bridge says so once on
// standard error, retries, and publishes the nodes as soon as a daemon answers, and again
// after a daemon restarts.
class CMIOPipeWireBridge final : public CMIOServiceOutlet {
 public:
  // What went through the bridge since it started, over every node.
  struct Counters {
    std::uint64_t framesReceived = 0;  // buffers the output streams delivered
    std::uint64_t framesQueued = 0;    // handed to PipeWire
    std::uint64_t framesDropped = 0;   // no PipeWire buffer was free, or a newer frame came first
    std::uint64_t pixelCopies = 0;     // frames whose pixels were written into a PipeWire buffer
    std::uint64_t conversions = 0;     // of those, written in a YUV format a consumer negotiated
    std::uint64_t framesOverRate = 0;  // skipped, as faster than the negotiated rate
  };

  // Connects to the service in this process and publishes its output streams; nothing,
  // with an error, when no provider runs or it refuses the bridge.
  static std::unique_ptr<CMIOPipeWireBridge> start(Ref<NSError>* error);
  ~CMIOPipeWireBridge() override;
  CMIOPipeWireBridge(const CMIOPipeWireBridge&) = delete;
  CMIOPipeWireBridge& operator=(const CMIOPipeWireBridge&) = delete;

  // The node name that PipeWire clients target for a stream of this name: the name in
  // lower case, every run of other characters than ASCII letters and digits one '-'.
  static std::string nodeName(std::string_view streamName);

  Counters counters() const;

  struct Impl;

 private:
  explicit CMIOPipeWireBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
