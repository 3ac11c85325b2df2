#pragma once

#include <functional>
#include <optional>

#include "CoreMediaIO/CMIOFileDescriptor.h"
#include "CoreMediaIO/CMIOWireFormat.h"

// Sample buffers crossing processes: what is sent of one, and one made on arrival over
// the same pixels.
namespace cmio_remote {

// The description to send; nothing for a buffer without pixels that can cross.
std::optional<cmio_wire::SampleBufferDescription> describe(CMSampleBuffer* sampleBuffer);
// The descriptor of the buffer's pixels, owned by the buffer.
int pixelsFileDescriptor(CMSampleBuffer* sampleBuffer);

// A sample buffer over the received pixels; nothing when the descriptor does not hold
// what the description says. `released` runs once, on whichever thread lets go of the
// buffer last in this process.
Ref<CMSampleBuffer> receive(const cmio_wire::SampleBufferDescription& description, CMIOFileDescriptor pixels,
                            std::function<void()> released);

}  // namespace cmio_remote
