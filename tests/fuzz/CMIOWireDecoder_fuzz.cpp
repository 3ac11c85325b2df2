// libFuzzer target for the camera service's message decoder. The first byte says how many
// descriptors came with the record; the rest is the record.
#include <cstddef>
#include <cstdint>

#include "CoreMediaIO/Wire/CMIOWireFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t fileDescriptors = data[0] % 4;
  std::span<const std::byte> record(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  std::optional<cmio_wire::Message> message = cmio_wire::decode(record, fileDescriptors);
  if (!message) return 0;
  // Whatever is accepted encodes to a message that decodes to the same again.
  std::vector<std::byte> encoded = cmio_wire::encode(*message);
  std::optional<cmio_wire::Message> again =
      cmio_wire::decode(encoded, cmio_wire::fileDescriptorCount(*message));
  if (!again || cmio_wire::encode(*again) != encoded) __builtin_trap();
  return 0;
}
