/*
 * Gathers a complete report from a camera connection and then prints it, as text or as one JSON
 * document. The command gets its connection either from a provider it starts in this process or
 * from the running service, and probe copies the answers for the provider, its devices and their
 * streams into plain structs. Property values pass through describe, which turns each object into
 * one variant that the text and the JSON writers format in their own ways. The connection is
 * closed before printing, so both printers work from the report alone.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "CoreMediaIO/CMIOClientConnection.h"
#include "RunningCamera.h"
#include "VelmCameraProviderSource.h"

// Reports what a camera consumer sees of the camera, through the client side only: the
// running camera service, or a camera started in this process.

namespace {

const char* kUsage =
    "usage: velmcam probe [--json] [--in-process | --socket PATH]\n\n"
    "Prints what a camera consumer sees of the running camera (VelmCameraExtension):\n"
    "the provider, the device, the streams with their identifiers, directions and\n"
    "formats, every available property with its value, and how the process that\n"
    "serves the camera is confined (its sandbox).\n\n"
    "  --json         one JSON document instead of text\n"
    "  --in-process   start the camera in this process instead, for a machine without the service\n"
    "  --socket PATH  the camera service's socket (default: the one this user runs)\n";

// ---- What the consumer saw -------------------------------------------------------------

struct Property {
  // The key as the camera names it; it also decides how some values are worded, as valueText does
  // for the transport type.
  std::string key;
  // A text, a number, a time, or a description of a value of another kind.
  std::variant<std::string, std::int64_t, std::uint64_t, double, CMTime> value;
  bool described = false;  // `value` is a description, not a text the camera gave
};

struct StreamReport {
  CMIOStreamInfo info;
  std::vector<Property> properties;
};

// Read the streams from `streams`: probe moves them there and leaves info.streams empty.
struct DeviceReport {
  CMIODeviceInfo info;
  std::vector<Property> properties;
  std::vector<StreamReport> streams;
};

struct ProbeReport {
  std::string serviceConfinement;
  std::vector<Property> providerProperties;
  std::vector<DeviceReport> devices;
};

// Tries the kinds in turn: text, number, then a dictionary that may hold a time. A missing state
// and a state without a value both end as "no value", because a dynamic_cast of null gives null
// and so passes each test by.
Property describe(const std::string& key, const CMIOExtensionPropertyState* state) {
  NSObject* value = state ? state->value() : nullptr;
  if (auto* text = dynamic_cast<NSString*>(value)) return {key, text->string()};
  if (auto* number = dynamic_cast<NSNumber*>(value)) {
    // Visits the number's own variant, so that integers and fractions stay apart and are printed
    // as what they are.
    return std::visit([&](auto held) { return Property{key, held}; }, number->value());
  }
  if (auto* dictionary = dynamic_cast<NSDictionary*>(value)) {
    CMTime time = CMTimeMakeFromDictionary(dictionary);
    // A dictionary that does not read as a valid time is named by its size instead, such as
    // "dictionary of 3 entries".
    if (CMTIME_IS_VALID(time)) return {key, time};
    return {key, "dictionary of " + std::to_string(dictionary->count()) + " entries", true};
  }
  return {key, value ? "value of an unknown kind" : "no value", true};
}

// No answer gives an empty list, which the text shows as "properties: none" and the JSON as {}.
std::vector<Property> describeAll(const CMIOExtensionProperties* answer) {
  std::vector<Property> properties;
  if (!answer) return properties;
  for (const auto& [key, state] : answer->propertiesDictionary())
    properties.push_back(describe(key, state.get()));
  return properties;
}

// Asks at each level which properties are available and then for the states of exactly those. A
// null answer leaves that list empty and the probe goes on, so one unanswered question does not
// cost the rest of the report.
ProbeReport probe(CMIOClientConnection& connection) {
  ProbeReport report;
  report.serviceConfinement = connection.serviceConfinement();
  report.providerProperties = describeAll(
      connection.providerProperties(connection.providerAvailableProperties(), nullptr).get());
  // The references here and in the inner loop are not const because the infos are moved out of the
  // list.
  for (CMIODeviceInfo& device : connection.devices()) {
    DeviceReport deviceReport;
    deviceReport.properties = describeAll(
        connection
            .deviceProperties(device.deviceID,
                              connection.deviceAvailableProperties(device.deviceID), nullptr)
            .get());
    for (CMIOStreamInfo& stream : device.streams) {
      StreamReport streamReport;
      streamReport.properties = describeAll(
          connection
              .streamProperties(stream.streamID,
                                connection.streamAvailableProperties(stream.streamID), nullptr)
              .get());
      // Moved after the queries above, which still read the stream's identifier.
      streamReport.info = std::move(stream);
      deviceReport.streams.push_back(std::move(streamReport));
    }
    // What is left in this list has been moved from, so it is cleared before the device's info
    // goes into the report.
    device.streams.clear();
    deviceReport.info = std::move(device);
    report.devices.push_back(std::move(deviceReport));
  }
  return report;
}

// ---- Shared wording ----------------------------------------------------------------------

std::string fourCharCode(FourCharCode code) {
  // Takes the bytes from the highest down: 0x42475241 gives 0x42, 0x47, 0x52 and 0x41, which reads
  // "BGRA".
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
  return text;
}

// Two-way: a value other than source reads as "sink".
const char* directionName(CMIOExtensionStreamDirection direction) {
  return direction == CMIOExtensionStreamDirectionSource ? "source" : "sink";
}

// There is no default case, so a compiler that checks switches can point out a clock type added
// later; a value outside the enumeration reaches the return at the end.
const char* clockName(CMIOExtensionStreamClockType clock) {
  switch (clock) {
    case CMIOExtensionStreamClockTypeHostTime:
      return "hostTime";
    case CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID:
      return "linkedCoreAudioDeviceUID";
    case CMIOExtensionStreamClockTypeCustom:
      return "custom";
  }
  return "unknown";
}

// ---- Text --------------------------------------------------------------------------------

std::string timeText(CMTime time) {
  // Whole seconds are shown without a fraction: 60/30 becomes "2 s", while 1/30 stays "1/30 s".
  // The timescale is compared with zero first because the remainder by zero is undefined.
  if (!CMTIME_IS_VALID(time)) return "invalid";
  if (time.timescale != 0 && time.value % time.timescale == 0) {
    return std::to_string(time.value / time.timescale) + " s";
  }
  return std::to_string(time.value) + "/" + std::to_string(time.timescale) + " s";
}

// Quotes mark a text the camera gave and parentheses a description made here, so that the two
// cannot be confused in the output.
std::string valueText(const Property& property) {
  return std::visit(
      [&](const auto& value) -> std::string {
        using Held = std::decay_t<decltype(value)>;
        // The branch has to be picked at compile time, since each one must compile for the type it
        // handles: std::to_string, for one, takes no CMTime.
        if constexpr (std::is_same_v<Held, std::string>)
          return property.described ? "(" + value + ")" : "\"" + value + "\"";
        else if constexpr (std::is_same_v<Held, CMTime>)
          return timeText(value);
        else if constexpr (std::is_integral_v<Held>) {
          // A transport type reads as its four-character code.
          if (property.key == CMIOExtensionPropertyDeviceTransportType) {
            return "'" + fourCharCode(static_cast<FourCharCode>(value)) + "' (" +
                   std::to_string(value) + ")";
          }
          return std::to_string(value);
        } else
          return std::to_string(value);
      },
      property.value);
}

// Pads the key to 40 characters so that the values form a column; a longer key is not cut but
// pushes its value to the right.
void printProperties(const std::vector<Property>& properties, const char* indent) {
  if (properties.empty()) std::printf("%sproperties: none\n", indent);
  for (const Property& property : properties) {
    std::printf("%s%-40s %s\n", indent, property.key.c_str(), valueText(property).c_str());
  }
}

// Prints from the outside in, with two more spaces of indent at each level: provider, devices,
// then each device's streams with their formats and properties.
void printText(const ProbeReport& report) {
  std::printf("Service confined: %s\n\n", report.serviceConfinement.c_str());
  std::printf("Provider\n");
  printProperties(report.providerProperties, "  ");
  for (const DeviceReport& device : report.devices) {
    std::printf("\nDevice \"%s\"\n", device.info.localizedName.c_str());
    std::printf("  device ID         %s\n", device.info.deviceID.c_str());
    std::printf("  legacy device ID  %s\n", device.info.legacyDeviceID.value_or("(none)").c_str());
    printProperties(device.properties, "  ");
    for (const StreamReport& stream : device.streams) {
      std::printf("\n  Stream \"%s\"\n", stream.info.localizedName.c_str());
      std::printf("    stream ID  %s\n", stream.info.streamID.c_str());
      std::printf("    direction  %s (%s)\n", directionName(stream.info.direction),
                  stream.info.direction == CMIOExtensionStreamDirectionSource ? "consumers receive"
                                                                              : "the host sends");
      std::printf("    clock      %s\n", clockName(stream.info.clockType));
      if (stream.info.formats.empty()) std::printf("    formats: none\n");
      for (std::size_t i = 0; i < stream.info.formats.size(); ++i) {
        const CMIOFormatInfo& format = stream.info.formats[i];
        std::string durations = "any frame duration in that range";
        // A missing list of durations leaves the wording that any duration between the two limits
        // will do; a list that is there replaces it with its own times.
        if (format.validFrameDurations) {
          durations = "frame durations";
          for (CMTime duration : *format.validFrameDurations) durations += " " + timeText(duration);
        }
        std::printf("    format %zu   %d x %d %s, frame duration %s to %s, %s\n", i,
                    format.dimensions.width, format.dimensions.height,
                    fourCharCode(format.pixelFormat).c_str(),
                    timeText(format.minFrameDuration).c_str(),
                    timeText(format.maxFrameDuration).c_str(), durations.c_str());
      }
      printProperties(stream.properties, "    ");
    }
  }
}

// ---- JSON --------------------------------------------------------------------------------

std::string jsonString(const std::string& text) {
  // Goes byte by byte as unsigned char: with a signed char the bytes of UTF-8 above 0x7F would be
  // negative and be taken for control characters. A newline, 0x0A, becomes a backslash followed by
  // u000a.
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      // The backslash, the u, four digits and the closing zero take 7 of the 8 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);  // UTF-8 passes through
    }
  }
  return quoted + "\"";
}

// Keeps the two integers instead of dividing them, because a time such as 1/30 has no exact
// decimal form.
std::string jsonTime(CMTime time) {
  if (!CMTIME_IS_VALID(time)) return "null";
  return "{\"value\": " + std::to_string(time.value) +
         ", \"timescale\": " + std::to_string(time.timescale) + "}";
}

// A description becomes null, not a string, so that a script does not take this command's wording
// for something the camera said.
std::string jsonValue(const Property& property) {
  return std::visit(
      [&](const auto& value) -> std::string {
        using Held = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Held, std::string>)
          return property.described ? "null" : jsonString(value);
        else if constexpr (std::is_same_v<Held, CMTime>)
          return jsonTime(value);
        else
          return std::to_string(value);
      },
      property.value);
}

std::string jsonProperties(const std::vector<Property>& properties) {
  // The comma goes before an entry, except the first one, so an empty list gives a valid {}. The
  // loops in printJson do the same.
  std::string object = "{";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    object += (i ? ", " : "") + jsonString(properties[i].key) + ": " + jsonValue(properties[i]);
  }
  return object + "}";
}

// Builds the document in one string by hand. Each level opens its array in the text before its
// loop and closes it after the loop, so a new member must go before the opening text or after the
// closing bracket.
void printJson(const ProbeReport& report) {
  std::string out = "{\"provider\": {\"properties\": " + jsonProperties(report.providerProperties) +
                    "}, \"devices\": [";
  for (std::size_t d = 0; d < report.devices.size(); ++d) {
    const DeviceReport& device = report.devices[d];
    out += d ? ", " : "";
    out += "{\"name\": " + jsonString(device.info.localizedName) +
           ", \"deviceID\": " + jsonString(device.info.deviceID) + ", \"legacyDeviceID\": " +
           (device.info.legacyDeviceID ? jsonString(*device.info.legacyDeviceID) : "null") +
           ", \"properties\": " + jsonProperties(device.properties) + ", \"streams\": [";
    for (std::size_t s = 0; s < device.streams.size(); ++s) {
      const StreamReport& stream = device.streams[s];
      out += s ? ", " : "";
      out += "{\"name\": " + jsonString(stream.info.localizedName) +
             ", \"streamID\": " + jsonString(stream.info.streamID) + ", \"direction\": \"" +
             directionName(stream.info.direction) + "\", \"clockType\": \"" +
             clockName(stream.info.clockType) + "\", \"formats\": [";
      for (std::size_t f = 0; f < stream.info.formats.size(); ++f) {
        const CMIOFormatInfo& format = stream.info.formats[f];
        // null says that the camera gave no list of durations, [] that it gave an empty one.
        std::string valid = "null";
        if (format.validFrameDurations) {
          valid = "[";
          for (std::size_t v = 0; v < format.validFrameDurations->size(); ++v) {
            valid += (v ? ", " : "") + jsonTime((*format.validFrameDurations)[v]);
          }
          valid += "]";
        }
        out += f ? ", " : "";
        out += "{\"width\": " + std::to_string(format.dimensions.width) +
               ", \"height\": " + std::to_string(format.dimensions.height) +
               ", \"pixelFormat\": " + jsonString(fourCharCode(format.pixelFormat)) +
               ", \"minFrameDuration\": " + jsonTime(format.minFrameDuration) +
               ", \"maxFrameDuration\": " + jsonTime(format.maxFrameDuration) +
               ", \"validFrameDurations\": " + valid + "}";
      }
      out += "], \"properties\": " + jsonProperties(stream.properties) + "}";
    }
    out += "]}";
  }
  // Closes the devices array left open above and adds the confinement as the last member.
  std::printf("%s], \"serviceConfinement\": %s}\n", out.c_str(),
              jsonString(report.serviceConfinement).c_str());
}

}  // namespace

// Ends with 2 for a wrong command line and 1 when there is no connection. Once connected it ends
// with 0, even if some of the lists came back empty.
int runProbeCommand(CommandArguments arguments) {
  bool json = false;
  bool inProcess = false;
  std::string socketPath;
  CommandLine line("probe", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) return line.showHelp();
    if (!(line.flag("--json", json) || line.flag("--in-process", inProcess) ||
          line.text("--socket", socketPath))) {
      return line.reject();
    }
  }
  if (line.failed()) return 2;
  // The two options name different cameras, so neither could win without surprising the user.
  if (inProcess && !socketPath.empty()) {
    std::fprintf(stderr, "velmcam probe: give --in-process or --socket, not both\n\n%s", kUsage);
    return 2;
  }

  // This process's own identifier, without a signing ID.
  const CMIOClientIdentity identity{getpid(), std::nullopt};
  // Declared outside the branch and ahead of the connection, so that this reference to the
  // provider lasts until the connection is gone.
  Ref<VelmCameraProviderSource> providerSource;  // the camera in this process, when asked for
  Ref<CMIOClientConnection> connection;
  if (inProcess) {
    providerSource = make<VelmCameraProviderSource>(dispatch_queue_t{});
    // The provider has to be running before the connect below, which is meant to reach it in this
    // same process.
    CMIOExtensionProvider::startServiceWithProvider(providerSource->provider.get());
    Ref<NSError> error;
    connection = CMIOClientConnection::connect(identity, &error);
    if (!connection) {
      std::fprintf(stderr, "velmcam probe: cannot connect to the camera: %s\n",
                   error ? error->localizedDescription().c_str() : "no reason given");
      return 1;
    }
  } else {
    connection = connectToRunningCamera("probe", socketPath, identity);
    if (!connection) return 1;
  }
  ProbeReport report = probe(*connection);
  // The report holds all that is printed, so the camera need not keep this client while the output
  // is written.
  connection->disconnect();
  if (json) {
    printJson(report);
  } else {
    printText(report);
  }
  return 0;
}
