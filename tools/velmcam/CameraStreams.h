#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"

inline constexpr std::string_view kProgramStreamName = "Velm Editor Camera \u2014 Program";
inline constexpr std::string_view kSinkStreamName = "Velm Editor Camera \u2014 Sink";

// The identifier of the stream called `name`; nothing when the camera has no such stream.
inline std::optional<std::string> findStream(const std::vector<CMIODeviceInfo>& devices,
                                             std::string_view name) {
  for (const CMIODeviceInfo& device : devices) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.localizedName == name) return stream.streamID;
    }
  }
  return std::nullopt;
}
