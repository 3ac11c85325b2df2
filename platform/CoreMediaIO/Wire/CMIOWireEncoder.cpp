/*
 * Turns a Message into the bytes of one record. encode writes the header with a blank size, lets
 * std::visit choose the body overload for the alternative held, and finish then puts the real
 * length into the first four bytes. Writer appends field after field to one buffer, with no names
 * or padding, so each method has to match its counterpart in Reader, in CMIOWireDecoder.cpp, field
 * for field. It checks no limits: a message past them is still written, and decode refuses it.
 */
#include <cstring>

#include "CoreMediaIO/Wire/CMIOWireFormat.h"

namespace cmio_wire {
namespace {

class Writer {
 public:
  // Room for a delivery or an enqueue with a few attachments, so that one allocation is
  // the usual case for a frame's message.
  Writer() { bytes_.reserve(kUsualMessageBytes); }

  void u8(std::uint8_t value) { bytes_.push_back(static_cast<std::byte>(value)); }
  void u16(std::uint16_t value) { little(value, 2); }
  void u32(std::uint32_t value) { little(value, 4); }
  void u64(std::uint64_t value) { little(value, 8); }
  void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
  void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void flag(bool value) { u8(value ? 1 : 0); }
  void count(std::size_t value) { u32(static_cast<std::uint32_t>(value)); }

  void string(const std::string& text) {
    count(text.size());
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    bytes_.insert(bytes_.end(), first, first + text.size());
  }
  void optionalString(const std::optional<std::string>& text) {
    flag(text.has_value());
    if (text) string(*text);
  }
  void sixteenBytes(const NSUUID::Bytes& bytes) {
    for (std::uint8_t byte : bytes) u8(byte);
  }
  void time(const CMTime& time) {
    i64(time.value);
    i32(time.timescale);
    u32(time.flags);
    i64(time.epoch);
  }

  // dynamic_cast gives null for a null pointer, so null and objects of other classes both end as
  // `none`, with nothing after the tag. A number keeps the type it is stored as: a signed 5 and an
  // unsigned 5 get different tags.
  void value(const NSObject* object) {
    if (const auto* number = dynamic_cast<const NSNumber*>(object)) {
      if (const auto* signedValue = std::get_if<std::int64_t>(&number->value())) {
        u8(static_cast<std::uint8_t>(ValueTag::signedNumber));
        i64(*signedValue);
      } else {
        u8(static_cast<std::uint8_t>(ValueTag::unsignedNumber));
        u64(std::get<std::uint64_t>(number->value()));
      }
    } else if (const auto* text = dynamic_cast<const NSString*>(object)) {
      u8(static_cast<std::uint8_t>(ValueTag::string));
      string(text->string());
    } else if (const auto* dictionary = dynamic_cast<const NSDictionary*>(object)) {
      u8(static_cast<std::uint8_t>(ValueTag::dictionary));
      entries(dictionary->entries());
    } else {
      u8(static_cast<std::uint8_t>(ValueTag::none));
    }
  }
  // Only what can cross: entries of other kinds of object are left out.
  void entries(const NSDictionary::Storage& storage) {
    // The count precedes the entries, so a first pass finds how many will be written. With three
    // entries of which one is of another class it writes 2, and the second pass must skip the same
    // one or the reader loses its place.
    std::size_t carried = 0;
    for (const auto& [key, object] : storage) carried += isCarried(object.get()) ? 1 : 0;
    count(carried);
    for (const auto& [key, object] : storage) {
      if (!isCarried(object.get())) continue;
      string(key);
      value(object.get());
    }
  }

  void keys(const CMIOExtensionPropertySet& keys) {
    count(keys.size());
    for (const CMIOExtensionProperty& key : keys) string(key);
  }
  void properties(const CMIOExtensionPropertyStateDictionary& states) {
    count(states.size());
    for (const auto& [key, state] : states) {
      string(key);
      // A value that can't cross keeps its key here, unlike in entries(): it goes as `none`, and
      // so does the value of a null state. The decoder then builds a state object whose value is
      // null.
      value(state ? state->value() : nullptr);
      NSDictionary* attributes = state ? state->attributes() : nullptr;
      // Separates absent attributes from an empty dictionary, which goes as a flag of 1 and a
      // count of 0.
      flag(attributes != nullptr);
      if (attributes) entries(attributes->entries());
    }
  }
  void error(const std::optional<Error>& error) {
    flag(error.has_value());
    if (!error) return;
    string(error->domain);
    i64(error->code);
    string(error->description);
  }
  void sampleBuffer(const SampleBufferDescription& buffer) {
    u32(buffer.width);
    u32(buffer.height);
    u32(buffer.pixelFormat);
    u32(buffer.bytesPerRow);
    u32(buffer.mediaSubType);
    i32(buffer.dimensions.width);
    i32(buffer.dimensions.height);
    time(buffer.timing.duration);
    time(buffer.timing.presentationTimeStamp);
    time(buffer.timing.decodeTimeStamp);
    entries(buffer.attachments);
  }
  void devices(const std::vector<CMIODeviceInfo>& devices) {
    count(devices.size());
    for (const CMIODeviceInfo& device : devices) {
      string(device.localizedName);
      string(device.deviceID);
      optionalString(device.legacyDeviceID);
      count(device.streams.size());
      for (const CMIOStreamInfo& stream : device.streams) {
        string(stream.localizedName);
        string(stream.streamID);
        u32(static_cast<std::uint32_t>(stream.direction));
        u32(static_cast<std::uint32_t>(stream.clockType));
        count(stream.formats.size());
        for (const CMIOFormatInfo& format : stream.formats) {
          u32(format.pixelFormat);
          i32(format.dimensions.width);
          i32(format.dimensions.height);
          time(format.minFrameDuration);
          time(format.maxFrameDuration);
          flag(format.validFrameDurations.has_value());
          if (!format.validFrameDurations) continue;
          count(format.validFrameDurations->size());
          for (const CMTime& duration : *format.validFrameDurations) time(duration);
        }
      }
    }
  }

  void body(const Welcome& welcome) {
    sixteenBytes(welcome.clientID);
    error(welcome.refusal);
    string(welcome.serviceConfinement);
  }
  void body(const Call& call) {
    u32(call.callID);
    u16(static_cast<std::uint16_t>(call.operation));
    string(call.objectID);
    keys(call.keys);
    properties(call.properties);
    u32(call.sinkQueueCapacity);
    flag(call.wantsSampleBuffers);
    flag(call.wantsScheduledOutputs);
  }
  void body(const Enqueue& enqueue) {
    string(enqueue.streamID);
    u64(enqueue.token);
    sampleBuffer(enqueue.buffer);
    u32(enqueue.discontinuity);
  }
  void body(const Reply& reply) {
    u32(reply.callID);
    flag(reply.succeeded);
    error(reply.error);
    u8(static_cast<std::uint8_t>(reply.payload));
    // Just the field that `payload` names is written; the others are dropped even when filled, so
    // a sender has to set `payload` to match.
    switch (reply.payload) {
      case ReplyPayload::none:
        break;
      case ReplyPayload::devices:
        devices(reply.devices);
        break;
      case ReplyPayload::propertySet:
        keys(reply.propertySet);
        break;
      case ReplyPayload::properties:
        properties(reply.properties);
        break;
    }
  }
  void body(const Delivery& delivery) {
    string(delivery.streamID);
    u64(delivery.token);
    sampleBuffer(delivery.buffer);
    u32(delivery.discontinuity);
    u64(delivery.hostTimeInNanoseconds);
  }
  void body(const ScheduledOutput& output) {
    string(output.streamID);
    u64(output.sequenceNumber);
    u64(output.hostTimeInNanoseconds);
  }
  void body(const Release& release) {
    u64(release.token);
    error(release.refusal);
  }
  void body(const Challenge& challenge) { sixteenBytes(challenge.nonce); }
  void body(const Proof& proof) { sixteenBytes(proof.nonce); }

  // Runs last and once: the size is known only now, and the move leaves the writer without its
  // buffer. The buffer must already begin with the four placeholder bytes; a size of 300 is stored
  // there as 2C 01 00 00.
  std::vector<std::byte> finish() {
    std::uint32_t size = static_cast<std::uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i)
      bytes_[static_cast<std::size_t>(i)] = static_cast<std::byte>(size >> (8 * i));
    return std::move(bytes_);
  }

 private:
  // A Delivery with a 36-character stream ID and no attachments takes 172 bytes: 8 of header, 40
  // for the ID, 8 for the token, 104 for the buffer, 4 for the flags and 8 for the host time.
  static constexpr std::size_t kUsualMessageBytes = 256;

  // Must accept the same kinds as value(). One accepted here but not there would be written as
  // `none`, and Reader::entries fails the record on that.
  static bool isCarried(const NSObject* object) {
    return dynamic_cast<const NSNumber*>(object) || dynamic_cast<const NSString*>(object) ||
           dynamic_cast<const NSDictionary*>(object);
  }
  void little(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  std::vector<std::byte> bytes_;
};

}  // namespace

// Both encode and decode rely on this, so a further kind that carries pixels has to be named here,
// or it is declared as having no descriptor.
std::size_t fileDescriptorCount(const Message& message) {
  return std::holds_alternative<Enqueue>(message) || std::holds_alternative<Delivery>(message) ? 1
                                                                                               : 0;
}

std::vector<std::byte> encode(const Message& message) {
  Writer writer;
  writer.u32(0);  // the size, filled in last
  // Ties the kind to the alternative's place in Message: a Call, at index 1, goes out as 2. The
  // decoder's switch has these numbers written out and must follow.
  writer.u16(static_cast<std::uint16_t>(message.index() + 1));
  writer.u8(static_cast<std::uint8_t>(fileDescriptorCount(message)));
  writer.u8(0);
  std::visit([&writer](const auto& alternative) { writer.body(alternative); }, message);
  return writer.finish();
}

}  // namespace cmio_wire
