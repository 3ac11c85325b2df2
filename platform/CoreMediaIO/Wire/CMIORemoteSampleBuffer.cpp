/*
 * Splits a sample buffer into a wire description and a pixel file descriptor for sending, and
 * rebuilds one from that pair on arrival. describe has to succeed before pixelsFileDescriptor is
 * called, which checks nothing itself. receive builds the pixel buffer, then the format, then the
 * sample buffer, and ties the release notice to the first.
 */
#include "CoreMediaIO/Wire/CMIORemoteSampleBuffer.h"

namespace cmio_remote {

std::optional<cmio_wire::SampleBufferDescription> describe(CMSampleBuffer* sampleBuffer) {
  CVPixelBuffer* pixels = sampleBuffer ? sampleBuffer->imageBuffer() : nullptr;
  if (!pixels || !sampleBuffer->formatDescription()) return std::nullopt;
  cmio_wire::SampleBufferDescription description;
  description.width = static_cast<std::uint32_t>(pixels->width());
  description.height = static_cast<std::uint32_t>(pixels->height());
  description.pixelFormat = pixels->pixelFormat();
  description.bytesPerRow = static_cast<std::uint32_t>(pixels->bytesPerRow());
  description.mediaSubType = sampleBuffer->formatDescription()->mediaSubType();
  // Kept apart from width and height: receive sizes the pixel mapping by those and the format
  // description by these.
  description.dimensions = sampleBuffer->formatDescription()->dimensions();
  description.timing = sampleBuffer->timing();
  description.attachments = sampleBuffer->attachments();
  return description;
}

int pixelsFileDescriptor(CMSampleBuffer* sampleBuffer) {
  // Borrowed, so the caller must not close it and must keep the buffer alive while sending.
  return sampleBuffer->imageBuffer()->memoryFileDescriptor();
}

Ref<CMSampleBuffer> receive(const cmio_wire::SampleBufferDescription& description,
                            CMIOFileDescriptor pixels, CVPixelBufferMappingCache* mappings,
                            std::function<void()> released) {
  // The pixel buffer tells the sender when it goes, however long a consumer keeps it
  // after its sample buffer.
  CVPixelBufferRef imported = nullptr;
  // release() gives up the descriptor, so nothing here closes it afterwards, even on failure.
  if (CVPixelBufferCreateWithMemoryFile(kCFAllocatorDefault, mappings, description.width,
                                        description.height, description.pixelFormat,
                                        description.bytesPerRow, pixels.release(), &imported,
                                        released) != kCVReturnSuccess) {
    // No pixel buffer exists to give the notice later, so it is given here; otherwise the sender
    // would go on counting the buffer as held.
    released();
    return nullptr;
  }
  Ref<CVPixelBuffer> pixelBuffer = Ref<CVPixelBuffer>::adopt(imported);
  CMVideoFormatDescriptionRef created = nullptr;
  if (CMVideoFormatDescriptionCreate(kCFAllocatorDefault, description.mediaSubType,
                                     description.dimensions.width, description.dimensions.height,
                                     nullptr, &created) != noErr) {
    // No released() here or below: dropping pixelBuffer already triggers it, and a call would
    // notify twice.
    return nullptr;
  }
  Ref<CMFormatDescription> format = Ref<CMFormatDescription>::adopt(created);
  CMSampleBufferRef sample = nullptr;
  if (CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixelBuffer.get(), format.get(),
                                               &description.timing, &sample) != noErr) {
    return nullptr;
  }
  Ref<CMSampleBuffer> sampleBuffer = Ref<CMSampleBuffer>::adopt(sample);
  for (const auto& [key, value] : description.attachments) sampleBuffer->setAttachment(key, value);
  return sampleBuffer;
}

}  // namespace cmio_remote
