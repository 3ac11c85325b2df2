#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <functional>
#include <optional>

#include "CoreMediaIO/Wire/CMIOFileDescriptor.h"
#include "CoreMediaIO/Wire/CMIOWireFormat.h"

// Sample buffers crossing processes: what is sent of one, and one made on arrival over
// the same pixels.
namespace cmio_remote {

// How many buffers of one peer a receiver keeps mapped: a host's pool going round, which
// grows to what is held at once (its queue in the input stream, the buffer being relayed,
// and what each consumer holds and waits for), with room to spare.
inline constexpr std::size_t kMappedBuffersPerPeer = 32;

// The description to send; nothing for a buffer without pixels that can cross.
std::optional<cmio_wire::SampleBufferDescription> describe(CMSampleBuffer* sampleBuffer);
// The descriptor of the buffer's pixels, owned by the buffer.
int pixelsFileDescriptor(CMSampleBuffer* sampleBuffer);

// A sample buffer over the received pixels, mapped read-only through `mappings` (the
// sending peer's cache); nothing when the descriptor is not a sealed memfd holding what
// the description says. `released` runs once, on whichever thread lets go of the buffer
// last in this process.
Ref<CMSampleBuffer> receive(const cmio_wire::SampleBufferDescription& description,
                            CMIOFileDescriptor pixels, CVPixelBufferMappingCache* mappings,
                            std::function<void()> released);

}  // namespace cmio_remote
