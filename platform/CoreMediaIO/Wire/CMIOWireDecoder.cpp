/*
 * Turns one received record back into a Message, or into nothing if a single field is off. decode
 * compares the header with the record and the descriptors that came with it, body picks the
 * reading method for the kind, and that method pulls its fields through a few shared primitives.
 * Reads must follow the order in which Writer writes them in CMIOWireEncoder.cpp, since the wire
 * carries no field names. A failure doesn't stop a method midway: it runs on with zeros and empty
 * values, and decode throws the result away.
 */
#include <cstring>

#include "CoreMediaIO/Wire/CMIOWireFormat.h"

namespace cmio_wire {
namespace {

// Far beyond any camera frame; keeps size arithmetic well away from overflow.
constexpr std::uint32_t kMaxDimension = 16384;

// Reads fields in order; the first field that is off fails the reader, and every read
// after that yields zeros, so a decoder checks `ok()` once at the end.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return position_ == bytes_.size(); }
  void fail() { ok_ = false; }
  // Returns the state of the whole reader, not of this one condition: after an earlier failure
  // even a true condition gives false, so a caller that tests the result reads nothing more.
  bool check(bool condition) {
    if (!condition) ok_ = false;
    return ok_;
  }

  std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool flag() {
    std::uint8_t value = u8();
    check(value <= 1);
    return value == 1;
  }
  // A count above kMaxCount comes back as 0, so the loop or resize that uses it does nothing: 64
  // passes, 65 fails.
  std::size_t count() {
    std::uint32_t value = u32();
    return check(value <= kMaxCount) ? value : 0;
  }

  std::string string() {
    std::uint32_t size = u32();
    if (!check(size <= kMaxStringSize && size <= bytes_.size() - position_)) return {};
    std::string text(reinterpret_cast<const char*>(bytes_.data() + position_), size);
    position_ += size;
    return text;
  }
  std::optional<std::string> optionalString() {
    if (!flag()) return std::nullopt;
    return string();
  }
  NSUUID::Bytes sixteenBytes() {
    NSUUID::Bytes bytes{};
    if (!check(bytes.size() <= bytes_.size() - position_)) return bytes;
    std::memcpy(bytes.data(), bytes_.data() + position_, bytes.size());
    position_ += bytes.size();
    return bytes;
  }
  CMTime time() {
    CMTime time{};
    time.value = i64();
    time.timescale = i32();
    time.flags = u32();
    time.epoch = i64();
    return time;
  }

  // Reads a tag, then what the tag announces. Null is a valid result for `none` and also follows a
  // failure, so only ok() tells the two apart.
  Ref<NSObject> value(int depth) {
    switch (static_cast<ValueTag>(u8())) {
      case ValueTag::none:
        return nullptr;
      case ValueTag::signedNumber:
        return NSNumber::numberWithLongLong(i64());
      case ValueTag::unsignedNumber:
        return NSNumber::numberWithUnsignedLongLong(u64());
      case ValueTag::string:
        return make<NSString>(string());
      case ValueTag::dictionary:
        // Bounds a recursion that the sender's data drives. A property value starts at depth 0, so
        // its dictionaries may nest at depths 0 to 3; a dictionary tag at depth 4 fails.
        if (!check(depth < kMaxValueDepth)) return nullptr;
        return make<NSDictionary>(entries(depth + 1));
    }
    fail();
    return nullptr;
  }
  NSDictionary::Storage entries(int depth = 0) {
    NSDictionary::Storage storage;
    std::size_t entryCount = count();
    for (std::size_t i = 0; i < entryCount && ok(); ++i) {
      std::string key = string();
      Ref<NSObject> object = value(depth);
      // Null fails here, unlike in properties(), because the encoder never writes `none` inside a
      // dictionary. A repeated key fails too, since emplace doesn't replace.
      check(object && storage.emplace(std::move(key), std::move(object)).second);
    }
    return storage;
  }

  CMIOExtensionPropertySet keys() {
    CMIOExtensionPropertySet keys;
    std::size_t keyCount = count();
    for (std::size_t i = 0; i < keyCount && ok(); ++i) check(keys.insert(string()).second);
    return keys;
  }
  CMIOExtensionPropertyStateDictionary properties() {
    CMIOExtensionPropertyStateDictionary states;
    std::size_t stateCount = count();
    for (std::size_t i = 0; i < stateCount && ok(); ++i) {
      // Each read is its own statement because C++ doesn't fix the order in which function
      // arguments are evaluated; inside the emplace call the fields could be read out of order.
      std::string key = string();
      Ref<NSObject> object = value(0);
      Ref<NSDictionary> attributes = flag() ? make<NSDictionary>(entries()) : nullptr;
      check(states
                .emplace(std::move(key),
                         make<CMIOExtensionPropertyState>(std::move(object), std::move(attributes)))
                .second);
    }
    return states;
  }
  std::optional<Error> error() {
    if (!flag()) return std::nullopt;
    Error error;
    error.domain = string();
    error.code = i64();
    error.description = string();
    return error;
  }
  SampleBufferDescription sampleBuffer() {
    SampleBufferDescription buffer;
    buffer.width = u32();
    buffer.height = u32();
    buffer.pixelFormat = u32();
    buffer.bytesPerRow = u32();
    buffer.mediaSubType = u32();
    buffer.dimensions.width = i32();
    buffer.dimensions.height = i32();
    buffer.timing.duration = time();
    buffer.timing.presentationTimeStamp = time();
    buffer.timing.decodeTimeStamp = time();
    buffer.attachments = entries();
    // A row holds at least four bytes per pixel: at width 1920, 7680 bytes pass and 7679 fail, as
    // 7679 / 4 is 1919. With at most 16384 rows of at most 131072 bytes, height times bytesPerRow
    // stays within 2^31.
    check(buffer.width > 0 && buffer.width <= kMaxDimension && buffer.height > 0 &&
          buffer.height <= kMaxDimension && buffer.bytesPerRow / 4 >= buffer.width &&
          buffer.bytesPerRow <= 8 * kMaxDimension);
    return buffer;
  }
  std::vector<CMIODeviceInfo> devices() {
    // These loops don't test ok(): after a failure the inner counts read as 0, so what is left to
    // run is the rest of the lists already sized, filled with blanks.
    std::vector<CMIODeviceInfo> devices(count());
    for (CMIODeviceInfo& device : devices) {
      device.localizedName = string();
      device.deviceID = string();
      device.legacyDeviceID = optionalString();
      device.streams.resize(count());
      for (CMIOStreamInfo& stream : device.streams) {
        stream.localizedName = string();
        stream.streamID = string();
        std::uint32_t direction = u32();
        std::uint32_t clockType = u32();
        check(direction <= CMIOExtensionStreamDirectionSink &&
              clockType <= CMIOExtensionStreamClockTypeCustom);
        stream.direction = static_cast<CMIOExtensionStreamDirection>(direction);
        stream.clockType = static_cast<CMIOExtensionStreamClockType>(clockType);
        stream.formats.resize(count());
        for (CMIOFormatInfo& format : stream.formats) {
          format.pixelFormat = u32();
          format.dimensions.width = i32();
          format.dimensions.height = i32();
          format.minFrameDuration = time();
          format.maxFrameDuration = time();
          // No list and an empty list differ: without the flag validFrameDurations stays unset,
          // while the flag and a count of 0 give it an empty vector.
          if (!flag()) continue;
          std::vector<CMTime> durations(count());
          for (CMTime& duration : durations) duration = time();
          format.validFrameDurations = std::move(durations);
        }
      }
    }
    return devices;
  }

  Welcome welcome() {
    Welcome welcome;
    welcome.clientID = sixteenBytes();
    welcome.refusal = error();
    welcome.serviceConfinement = string();
    return welcome;
  }
  Call call() {
    Call call;
    call.callID = u32();
    std::uint16_t operation = u16();
    // Accepts 1 to 13. An operation added after `disconnect` is refused here until kLastOperation
    // names it.
    check(operation >= static_cast<std::uint16_t>(Operation::devices) &&
          operation <= static_cast<std::uint16_t>(kLastOperation));
    call.operation = static_cast<Operation>(operation);
    call.objectID = string();
    call.keys = keys();
    call.properties = properties();
    call.sinkQueueCapacity = u32();
    call.wantsSampleBuffers = flag();
    call.wantsScheduledOutputs = flag();
    return call;
  }
  Enqueue enqueue() {
    Enqueue enqueue;
    enqueue.streamID = string();
    enqueue.token = u64();
    enqueue.buffer = sampleBuffer();
    enqueue.discontinuity = u32();
    return enqueue;
  }
  Reply reply() {
    Reply reply;
    reply.callID = u32();
    reply.succeeded = flag();
    reply.error = error();
    reply.payload = static_cast<ReplyPayload>(u8());
    switch (reply.payload) {
      case ReplyPayload::none:
        break;
      case ReplyPayload::devices:
        reply.devices = devices();
        break;
      case ReplyPayload::propertySet:
        reply.propertySet = keys();
        break;
      case ReplyPayload::properties:
        reply.properties = properties();
        break;
      default:
        fail();
    }
    return reply;
  }
  Delivery delivery() {
    Delivery delivery;
    delivery.streamID = string();
    delivery.token = u64();
    delivery.buffer = sampleBuffer();
    delivery.discontinuity = u32();
    delivery.hostTimeInNanoseconds = u64();
    return delivery;
  }
  ScheduledOutput scheduledOutput() {
    ScheduledOutput output;
    output.streamID = string();
    output.sequenceNumber = u64();
    output.hostTimeInNanoseconds = u64();
    return output;
  }
  Release release() {
    Release release;
    release.token = u64();
    release.refusal = error();
    return release;
  }
  Challenge challenge() { return Challenge{sixteenBytes()}; }
  Proof proof() { return Proof{sixteenBytes()}; }

 private:
  // Lowest byte first, whatever the host's byte order: the bytes 2C 01 give 0x2C + (0x01 << 8) =
  // 300. When too few bytes are left, nothing is consumed and the result is 0.
  std::uint64_t little(std::size_t width) {
    if (!check(width <= bytes_.size() - position_)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= static_cast<std::uint64_t>(bytes_[position_ + i]) << (8 * i);
    }
    position_ += width;
    return value;
  }

  // A view of the caller's record, which must outlive the reader. Strings are copied out, so the
  // decoded message doesn't depend on it.
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// The numbers are positions in the Message variant plus one, as encode writes them: Welcome at
// index 0 is 1, Proof at index 8 is 9. Inserting or reordering alternatives means renumbering
// here.
std::optional<Message> body(Reader& reader, std::uint16_t kind) {
  switch (kind) {
    case 1:
      return reader.welcome();
    case 2:
      return reader.call();
    case 3:
      return reader.enqueue();
    case 4:
      return reader.reply();
    case 5:
      return reader.delivery();
    case 6:
      return reader.scheduledOutput();
    case 7:
      return reader.release();
    case 8:
      return reader.challenge();
    case 9:
      return reader.proof();
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Message> decode(std::span<const std::byte> record, std::size_t fileDescriptors) {
  // With kHeaderSize bytes present the four header reads below can't fail, so their values are
  // compared without asking ok().
  if (record.size() < kHeaderSize || record.size() > kMaxMessageSize) return std::nullopt;
  Reader reader(record);
  std::uint32_t size = reader.u32();
  std::uint16_t kind = reader.u16();
  std::uint8_t declaredDescriptors = reader.u8();
  std::uint8_t reserved = reader.u8();
  if (size != record.size() || reserved != 0 || declaredDescriptors != fileDescriptors)
    return std::nullopt;
  std::optional<Message> message = body(reader, kind);
  if (!message || !reader.ok() || !reader.atEnd()) return std::nullopt;
  // The earlier check only compares the header with what arrived. A Call that declares one
  // descriptor and brings one passes it and is stopped here, because its kind carries none.
  if (fileDescriptorCount(*message) != fileDescriptors) return std::nullopt;
  return message;
}

}  // namespace cmio_wire
