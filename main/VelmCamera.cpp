/*
 * Builds the format list and the property answers from the constants in VelmCamera, so streams
 * that use both agree on format and rate.
 */
#include "VelmCamera.h"

std::vector<Ref<CMIOExtensionStreamFormat>> VelmCamera::makeStreamFormats() {
  CMVideoFormatDescriptionRef created = nullptr;
  // Only whether a description came back counts.
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, dimensions.width,
                                 dimensions.height, nullptr, &created);
  if (!created) return {};
  // The longest duration comes before the shortest: 1 s, then 1/60 s.
  return {make<CMIOExtensionStreamFormat>(Ref<CMFormatDescription>::adopt(created), maxFrameDuration,
                                          minFrameDuration, std::nullopt)};
}

Ref<CMIOExtensionStreamProperties> VelmCamera::makeStreamProperties(const CMIOExtensionPropertySet& properties) {
  auto answer = make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
  // Index 0 is the sole entry makeStreamFormats returns; a second format would need a real choice
  // here.
  if (properties.contains(CMIOExtensionPropertyStreamActiveFormatIndex)) answer->setActiveFormatIndex(0);
  // Whatever a client tried to set, the streams report the placeholder's rate.
  if (properties.contains(CMIOExtensionPropertyStreamFrameDuration)) {
    answer->setFrameDuration(placeholderFrameDuration);
  }
  return answer;
}
