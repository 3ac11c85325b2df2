#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"

// The messages between camera clients and the camera service in another process, over a
// SOCK_SEQPACKET Unix socket: one record is one message. Every message starts with a fixed
// header, little-endian:
//
//   u32 size (of the whole message, header included) · u16 kind · u8 fd count · u8 zero
//
// followed by the fields of its kind. A message that carries a pixel buffer names one file
// descriptor, which travels beside it (SCM_RIGHTS) in the same record.
namespace cmio_wire {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
inline constexpr std::size_t kMaxStringSize = 1024;
// Devices, streams, formats, frame durations, property keys, dictionary entries.
inline constexpr std::size_t kMaxCount = 64;
// Dictionaries inside property values and attachments.
inline constexpr int kMaxValueDepth = 4;

// How a property value or attachment is tagged: numbers keep their signedness.
enum class ValueTag : std::uint8_t { none = 0, signedNumber, unsignedNumber, string, dictionary };

enum class Operation : std::uint16_t {
  devices = 1,
  providerAvailableProperties,
  providerProperties,
  setProviderProperties,
  deviceAvailableProperties,
  deviceProperties,
  setDeviceProperties,
  streamAvailableProperties,
  streamProperties,
  setStreamProperties,
  startStream,
  stopStream,
  disconnect,
};
inline constexpr auto kLastOperation = Operation::disconnect;

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// A sample buffer without its pixels: those are the memfd that travels beside it.
struct SampleBufferDescription {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixelFormat = 0;
  std::uint32_t bytesPerRow = 0;
  FourCharCode mediaSubType = 0;
  CMVideoDimensions dimensions{};
  CMSampleTimingInfo timing{};
  // Numbers, strings and dictionaries of them; other objects do not cross.
  NSDictionary::Storage attachments;
};

// What a service asks a client to send back, so that the kernel stamps the answer with
// the pid of the process that sends it.
using Nonce = std::array<std::uint8_t, 16>;

// Service -> client, first message where the kernel cannot name the process that connected
// (before Linux 6.5): the client answers with a Proof of the same nonce, then the Welcome
// follows.
struct Challenge {
  Nonce nonce{};
};

// Client -> service: the answer to a Challenge.
struct Proof {
  Nonce nonce{};
};

// Service -> client, first message (or the one after a Proof): the client is connected, or
// refused.
struct Welcome {
  NSUUID::Bytes clientID{};
  std::optional<Error> refusal;
  // How the service is confined, for people to read.
  std::string serviceConfinement;
};

// Client -> service: one call of the client interface. Fields that the operation does not
// use stay empty.
struct Call {
  std::uint32_t callID = 0;
  Operation operation = Operation::devices;
  std::string objectID;
  CMIOExtensionPropertySet keys;
  CMIOExtensionPropertyStateDictionary properties;
  std::uint32_t sinkQueueCapacity = 0;
  bool wantsSampleBuffers = false;
  bool wantsScheduledOutputs = false;
};

// Client -> service: a buffer for an input stream. Not answered, so that a host never
// waits for the service: `token` names the buffer until the service releases it, and the
// Release says whether the service refused it.
struct Enqueue {
  std::string streamID;
  std::uint64_t token = 0;
  SampleBufferDescription buffer;
  CMIOExtensionStreamDiscontinuityFlags discontinuity = 0;
};

enum class ReplyPayload : std::uint8_t { none = 0, devices, propertySet, properties };

// Service -> client: the result of one Call.
struct Reply {
  std::uint32_t callID = 0;
  bool succeeded = false;
  std::optional<Error> error;
  ReplyPayload payload = ReplyPayload::none;
  std::vector<CMIODeviceInfo> devices;
  CMIOExtensionPropertySet propertySet;
  CMIOExtensionPropertyStateDictionary properties;
};

// Service -> client: a buffer sent on an output stream the client streams from.
struct Delivery {
  std::string streamID;
  std::uint64_t token = 0;
  SampleBufferDescription buffer;
  CMIOExtensionStreamDiscontinuityFlags discontinuity = 0;
  std::uint64_t hostTimeInNanoseconds = 0;
};

// Service -> client: a scheduled output of an input stream the client streams into.
struct ScheduledOutput {
  std::string streamID;
  std::uint64_t sequenceNumber = 0;
  std::uint64_t hostTimeInNanoseconds = 0;
};

// Either way: the sender no longer holds the buffer that the receiver gave it as `token`.
// From the service, for an enqueued buffer that it refused, why.
struct Release {
  std::uint64_t token = 0;
  std::optional<Error> refusal;
};

// The kind on the wire is the alternative's index plus one.
using Message = std::variant<Welcome, Call, Enqueue, Reply, Delivery, ScheduledOutput, Release,
                             Challenge, Proof>;

// How many file descriptors travel with a message of this kind.
std::size_t fileDescriptorCount(const Message& message);

// The whole record, header included. Values that do not fit the limits above are the
// caller's fault; the encoder drops attachments and property values it cannot carry.
std::vector<std::byte> encode(const Message& message);

// The message in `record`, which arrived with `fileDescriptors` descriptors; nothing when
// anything is off (sizes, counts, strings, kinds, descriptors, trailing bytes).
std::optional<Message> decode(std::span<const std::byte> record, std::size_t fileDescriptors);

}  // namespace cmio_wire
