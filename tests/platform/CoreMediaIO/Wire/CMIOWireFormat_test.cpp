/*
 * Exercises the record format by encoding messages, decoding the bytes and comparing fields, then
 * by damaging records and expecting decode to refuse them. Good messages pass through roundTrip,
 * which hands decode the descriptor count the message calls for. Bad ones come from the
 * SpoiledCase table: each is encoded first, and then its bytes, its descriptor count or neither is
 * altered. Descriptors are just counted here, never opened. The builders share sampleDescription,
 * and expectSameBuffer has its attachment values written in, so those two must change together.
 */
#include "CoreMediaIO/Wire/CMIOWireFormat.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/CaseName.h"

namespace {

using namespace cmio_wire;

// A valid frame that other builders copy and then break in one field. The row size is exact: 1920
// pixels at 4 bytes each give 7680, so one byte less is already too narrow.
SampleBufferDescription sampleDescription() {
  SampleBufferDescription buffer;
  buffer.width = 1920;
  buffer.height = 1080;
  buffer.pixelFormat = kCVPixelFormatType_32BGRA;
  buffer.bytesPerRow = 7680;
  buffer.mediaSubType = kCVPixelFormatType_32BGRA;
  buffer.dimensions = {1920, 1080};
  // Duration and presentation time are valid while the decode time is not, so both states of a
  // time have to survive the trip.
  buffer.timing = {CMTimeMake(1, 30), CMTimeMake(7, 30), kCMTimeInvalid};
  buffer.attachments["index"] = NSNumber::numberWithLongLong(-7);
  // The two numbers need different integer forms: -7 needs a sign, and UINT64_MAX does not fit in
  // a signed 64-bit value. A format with a single signed or unsigned form would lose one of them.
  buffer.attachments["size"] = NSNumber::numberWithUnsignedLongLong(UINT64_MAX);
  buffer.attachments["label"] = make<NSString>("take 1");
  buffer.attachments["nested"] =
      make<NSDictionary>(NSDictionary::Storage{{"inner", make<NSString>("value")}});
  return buffer;
}

// The largest frame a description may name, and one row more.
Message tallestBuffer(std::uint32_t height) {
  // Only the height changes. The dimensions still say 1080, so a height of 16384 crossing also
  // shows that the two need not agree.
  SampleBufferDescription buffer = sampleDescription();
  buffer.height = height;
  return Delivery{"s", 1, buffer, 0, 0};
}

// Failures here are recorded with EXPECT, so the function still returns something. After a failed
// decode that is an empty Release, and a caller's std::get for another kind then throws and ends
// that test.
Message roundTrip(const Message& message) {
  std::vector<std::byte> record = encode(message);
  std::optional<Message> decoded = decode(record, fileDescriptorCount(message));
  EXPECT_TRUE(decoded);
  // 99 stands for "nothing decoded"; it lies beyond the variant's alternatives, so it cannot match
  // a real index.
  EXPECT_EQ(decoded ? decoded->index() : 99, message.index());
  return decoded.value_or(Release{});
}

// Compares the plain fields of the two buffers, but checks b's attachments against the constants
// set in sampleDescription, not against a. It therefore suits only buffers built there with their
// attachments untouched.
void expectSameBuffer(const SampleBufferDescription& a, const SampleBufferDescription& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.pixelFormat, b.pixelFormat);
  EXPECT_EQ(a.bytesPerRow, b.bytesPerRow);
  EXPECT_EQ(a.mediaSubType, b.mediaSubType);
  EXPECT_EQ(a.dimensions.width, b.dimensions.width);
  EXPECT_EQ(a.dimensions.height, b.dimensions.height);
  EXPECT_EQ(a.timing.duration, b.timing.duration);
  EXPECT_EQ(a.timing.presentationTimeStamp, b.timing.presentationTimeStamp);
  // The sample's decode time is invalid, so its flags are what is compared, not a time value.
  EXPECT_EQ(a.timing.decodeTimeStamp.flags, b.timing.decodeTimeStamp.flags);
  // Checked before the lookups because at() throws on a missing key. A fatal failure leaves this
  // helper only; the calling test goes on.
  ASSERT_EQ(b.attachments.size(), 4u);
  EXPECT_EQ(dynamic_cast<NSNumber*>(b.attachments.at("index").get())->value(),
            NSNumber::Value(std::int64_t{-7}));
  EXPECT_EQ(dynamic_cast<NSNumber*>(b.attachments.at("size").get())->value(),
            NSNumber::Value(UINT64_MAX));
  EXPECT_EQ(dynamic_cast<NSString*>(b.attachments.at("label").get())->string(), "take 1");
  auto* nested = dynamic_cast<NSDictionary*>(b.attachments.at("nested").get());
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->objectForKeyAs<NSString>("inner")->string(), "value");
}

TEST(CMIOWireFormatTest, CallsCarryEveryField) {
  Call call;
  call.callID = 42;
  call.operation = Operation::setStreamProperties;
  call.objectID = "AAAAAAAA-2222-4333-8444-555555555555";
  call.keys = {CMIOExtensionPropertyStreamFrameDuration, CMIOExtensionPropertyDeviceModel};
  // The typed setters fill a property object, whose dictionary then goes into the call. The
  // receiving side does the reverse below, building a property object from the decoded dictionary,
  // so the typed getters are tested on values that crossed.
  auto properties = make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
  properties->setFrameDuration(CMTimeMake(1, 15));
  properties->setActiveFormatIndex(3);
  call.properties = properties->propertiesDictionary();
  // Added by hand because this property state carries attributes beside its value, which the
  // setters above were not asked for.
  call.properties[CMIOExtensionPropertyDeviceModel] = make<CMIOExtensionPropertyState>(
      make<NSString>("model"),
      make<NSDictionary>(NSDictionary::Storage{{"max", NSNumber::numberWithLongLong(9)}}));
  call.sinkQueueCapacity = 5;
  call.wantsSampleBuffers = true;

  auto decoded = std::get<Call>(roundTrip(call));
  EXPECT_EQ(decoded.callID, 42u);
  EXPECT_EQ(decoded.operation, Operation::setStreamProperties);
  EXPECT_EQ(decoded.objectID, call.objectID);
  EXPECT_EQ(decoded.keys, call.keys);
  EXPECT_EQ(decoded.sinkQueueCapacity, 5u);
  EXPECT_TRUE(decoded.wantsSampleBuffers);
  // Never set on the call, so it must come back false while its neighbour comes back true; swapped
  // flags would show here.
  EXPECT_FALSE(decoded.wantsScheduledOutputs);
  CMIOExtensionStreamProperties received(decoded.properties);
  EXPECT_EQ(received.frameDuration(), CMTimeMake(1, 15));
  EXPECT_EQ(received.activeFormatIndex(), 3);
  CMIOExtensionPropertyState* model = received.propertyState(CMIOExtensionPropertyDeviceModel);
  // Stops the test before the next line would follow a null pointer.
  ASSERT_TRUE(model && model->attributes());
  EXPECT_EQ(model->attributes()->objectForKeyAs<NSNumber>("max")->longLongValue(), 9);
}

TEST(CMIOWireFormatTest, RepliesCarryDevicesPropertySetsAndErrors) {
  Reply devices;
  devices.callID = 7;
  devices.succeeded = true;
  devices.payload = ReplyPayload::devices;
  devices.devices = {
      CMIODeviceInfo{"Camera",
                     "11111111-2222-4333-8444-555555555555",
                     "legacy",
                     {CMIOStreamInfo{"Out",
                                     "AAAAAAAA-2222-4333-8444-555555555555",
                                     CMIOExtensionStreamDirectionSink,
                                     CMIOExtensionStreamClockTypeCustom,
                                     {CMIOFormatInfo{kCVPixelFormatType_32BGRA,
                                                     {1920, 1080},
                                                     CMTimeMake(1, 60),
                                                     CMTimeMake(1, 1),
                                                     std::vector<CMTime>{CMTimeMake(1, 30)}}}}}}};
  auto decoded = std::get<Reply>(roundTrip(devices));
  ASSERT_EQ(decoded.devices.size(), 1u);
  EXPECT_EQ(decoded.devices[0].legacyDeviceID, "legacy");
  const CMIOStreamInfo& stream = decoded.devices[0].streams.at(0);
  EXPECT_EQ(stream.direction, CMIOExtensionStreamDirectionSink);
  EXPECT_EQ(stream.clockType, CMIOExtensionStreamClockTypeCustom);
  EXPECT_EQ(stream.formats.at(0).dimensions.height, 1080);
  EXPECT_EQ(stream.formats.at(0).validFrameDurations, std::vector<CMTime>{CMTimeMake(1, 30)});

  // The failure case leaves succeeded at its default and sets both an error and a payload, so the
  // property set has to arrive even when the reply reports an error.
  Reply failed;
  failed.callID = 8;
  failed.error = Error{CMIOExtensionErrorDomain, CMIOExtensionErrorQueueFull, "full"};
  failed.payload = ReplyPayload::propertySet;
  failed.propertySet = {"a", "b"};
  auto decodedFailure = std::get<Reply>(roundTrip(failed));
  EXPECT_FALSE(decodedFailure.succeeded);
  ASSERT_TRUE(decodedFailure.error);
  EXPECT_EQ(decodedFailure.error->code, CMIOExtensionErrorQueueFull);
  EXPECT_EQ(decodedFailure.error->description, "full");
  EXPECT_EQ(decodedFailure.propertySet, failed.propertySet);
}

TEST(CMIOWireFormatTest, BuffersCarryTheirDescriptionAndOneDescriptor) {
  // Both kinds that carry a buffer are tried with the same description. roundTrip passes the count
  // checked on the next line to decode, which would refuse the record if the count differed from
  // the one it names.
  Enqueue enqueue{"stream", 99, sampleDescription(), CMIOExtensionStreamDiscontinuityFlagTime};
  EXPECT_EQ(fileDescriptorCount(enqueue), 1u);
  auto decoded = std::get<Enqueue>(roundTrip(enqueue));
  EXPECT_EQ(decoded.token, 99u);
  EXPECT_EQ(decoded.discontinuity, CMIOExtensionStreamDiscontinuityFlagTime);
  expectSameBuffer(enqueue.buffer, decoded.buffer);

  Delivery delivery{"stream", 5, sampleDescription(), 0, 123456789};
  auto decodedDelivery = std::get<Delivery>(roundTrip(delivery));
  EXPECT_EQ(decodedDelivery.hostTimeInNanoseconds, 123456789u);
  expectSameBuffer(delivery.buffer, decodedDelivery.buffer);
}

TEST(CMIOWireFormatTest, TheLargestFrameStillCrosses) {
  auto decoded = std::get<Delivery>(roundTrip(tallestBuffer(16384)));
  EXPECT_EQ(decoded.buffer.height, 16384u);
}

// A call whose record is `size` bytes long: property values fill it, the object
// identifier's length makes up the rest.
Call callOfSize(std::size_t size) {
  Call call;
  call.operation = Operation::setDeviceProperties;
  // Uses as many properties as one message may hold, each with a 1000-character value, so that the
  // object identifier has only the remainder to fill.
  for (std::size_t i = 0; i < kMaxCount; ++i) {
    call.properties["k" + std::to_string(100 + i)] =
        make<CMIOExtensionPropertyState>(make<NSString>(std::string(1000, 'v')));
  }
  // Measured while the identifier is still empty. Each character added afterwards lengthens the
  // record by one byte, since the length field before it has a fixed width. The subtraction is
  // unsigned, so the properties must not already exceed the requested size.
  std::size_t filled = encode(call).size();
  call.objectID.assign(size - filled, 'x');
  return call;
}

TEST(CMIOWireFormatTest, AMessageOfTheLargestSizeCrossesAndOneByteMoreDoesNot) {
  // The size is asserted before decoding, so the pair differs by exactly one byte and the limit
  // itself is shown to be inclusive.
  std::vector<std::byte> largest = encode(callOfSize(kMaxMessageSize));
  ASSERT_EQ(largest.size(), kMaxMessageSize);
  EXPECT_TRUE(decode(largest, 0));
  std::vector<std::byte> larger = encode(callOfSize(kMaxMessageSize + 1));
  ASSERT_EQ(larger.size(), kMaxMessageSize + 1);
  EXPECT_FALSE(decode(larger, 0));
}

TEST(CMIOWireFormatTest, AttachmentsThatCannotCrossAreLeftOut) {
  SampleBufferDescription buffer = sampleDescription();
  // A fifth attachment of a type the format does not carry. It is dropped by itself: the message
  // still decodes, with the original four.
  buffer.attachments["object"] = make<NSUUID>();
  auto decoded = std::get<Delivery>(roundTrip(Delivery{"s", 1, buffer, 0, 0}));
  EXPECT_EQ(decoded.buffer.attachments.size(), 4u);
  EXPECT_FALSE(decoded.buffer.attachments.contains("object"));
}

TEST(CMIOWireFormatTest, SmallMessagesRoundTrip) {
  Welcome welcome{NSUUID().bytes(), Error{"d", 1, "no"}, "system calls (seccomp)"};
  auto decodedWelcome = std::get<Welcome>(roundTrip(welcome));
  EXPECT_EQ(decodedWelcome.clientID, welcome.clientID);
  EXPECT_EQ(decodedWelcome.refusal->description, "no");
  EXPECT_EQ(decodedWelcome.serviceConfinement, "system calls (seccomp)");
  auto output = std::get<ScheduledOutput>(roundTrip(ScheduledOutput{"s", 11, 12}));
  EXPECT_EQ(output.sequenceNumber, 11u);
  EXPECT_EQ(output.hostTimeInNanoseconds, 12u);
  // A Release is tried without and with a refusal, covering both states of the optional field.
  auto release = std::get<Release>(roundTrip(Release{77, std::nullopt}));
  EXPECT_EQ(release.token, 77u);
  EXPECT_FALSE(release.refusal);
  auto refused =
      std::get<Release>(roundTrip(Release{78, Error{"d", CMIOExtensionErrorQueueFull, "full"}}));
  EXPECT_EQ(refused.token, 78u);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->code, CMIOExtensionErrorQueueFull);
  EXPECT_EQ(refused.refusal->description, "full");
  // Sixteen different bytes, so a shifted or reordered nonce would not compare equal. Challenge
  // and Proof carry the same content, and std::get tells whether the kind was kept.
  Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(std::get<Challenge>(roundTrip(Challenge{nonce})).nonce, nonce);
  EXPECT_EQ(std::get<Proof>(roundTrip(Proof{nonce})).nonce, nonce);
}

// A good record, spoiled one way.
struct SpoiledCase {
  // Also becomes part of the test's name through caseName, so it must be unique in the table and
  // use only letters, digits and underscores, as gtest requires.
  const char* name;
  // A function rather than a finished message, so the message is built when its test runs, not
  // when the table is registered.
  std::function<Message()> message;
  // Gets both inputs of decode by reference and may change either, or both so that they still
  // agree with each other.
  std::function<void(std::vector<std::byte>&, std::size_t& fileDescriptors)> spoil;
};

// Overwrites four bytes, lowest first: 1000 is 0x3e8 and becomes e8 03 00 00. The record keeps its
// length, and at() throws if the offset runs past the end.
void setU32(std::vector<std::byte>& record, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    record.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
}

Message namedCall() {
  Call call;
  call.objectID = "x";
  return call;
}

// Offsets within a Call: header, call id (4), operation (2), then the object id's length.
constexpr std::size_t kOperationOffset = kHeaderSize + 4;
// These offsets must follow any change to the order or width of a Call's first fields; otherwise
// the cases using them damage some other field.
constexpr std::size_t kObjectIDLengthOffset = kHeaderSize + 6;

Message nestedTooDeep() {
  Ref<NSObject> value = make<NSString>("leaf");
  // The loop includes the limit, so it wraps the leaf in kMaxValueDepth + 1 dictionaries. With a
  // limit of 2 there would be 3.
  for (int depth = 0; depth <= kMaxValueDepth; ++depth)
    value = make<NSDictionary>(NSDictionary::Storage{{"d", value}});
  SampleBufferDescription buffer = sampleDescription();
  buffer.attachments = {{"deep", value}};
  return Delivery{"s", 1, buffer, 0, 0};
}

Message tooManyKeys() {
  Call call;
  // Counts from 0 through kMaxCount, one key over the limit. The numbers are all different, so no
  // insertion is lost as a duplicate.
  for (std::size_t i = 0; i <= kMaxCount; ++i) call.keys.insert(std::to_string(i));
  return call;
}

Message tooLongString() {
  Call call;
  call.objectID.assign(kMaxStringSize + 1, 'x');
  return call;
}

Message zeroWidthBuffer() {
  SampleBufferDescription buffer = sampleDescription();
  buffer.width = 0;
  return Delivery{"s", 1, buffer, 0, 0};
}

Message narrowRows() {
  SampleBufferDescription buffer = sampleDescription();
  // 1920 * 4 - 1 is 7679, one byte short of a full row.
  buffer.bytesPerRow = buffer.width * 4 - 1;
  return Delivery{"s", 1, buffer, 0, 0};
}

// For messages that break a rule by their own content. encode has to write them out as they are,
// because the refusal being tested is decode's.
const auto unchanged = [](std::vector<std::byte>&, std::size_t&) {};

class CMIOWireRejectionTest : public testing::TestWithParam<SpoiledCase> {};

// Encodes first and spoils afterwards, so a case can hold bytes that encode would not produce. The
// expected count is taken from the intact message, before the case may change it.
TEST_P(CMIOWireRejectionTest, TheWholeMessageIsRefused) {
  Message message = GetParam().message();
  std::vector<std::byte> record = encode(message);
  std::size_t fileDescriptors = fileDescriptorCount(message);
  GetParam().spoil(record, fileDescriptors);
  EXPECT_FALSE(decode(record, fileDescriptors));
}

// Cases run from the header, through the descriptor count, to the fields of the body. A string
// length of 1000 is within what a string may have, as callOfSize shows, so "string_past_the_end"
// must be refused because the bytes are not there, unlike the 0xffffffff case.
INSTANTIATE_TEST_SUITE_P(
    Spoiled, CMIOWireRejectionTest,
    testing::Values(
        SpoiledCase{"shorter_than_a_header", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) { record.resize(kHeaderSize - 1); }},
        SpoiledCase{"cut_short", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) { record.pop_back(); }},
        SpoiledCase{"trailing_bytes", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) {
                      record.push_back(std::byte{0});
                      // Brings the stated size back in line with the longer record, so the size
                      // check passes and the extra byte has to be noticed after the fields are
                      // read.
                      setU32(record, 0, static_cast<std::uint32_t>(record.size()));
                    }},
        SpoiledCase{"size_says_more", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) {
                      setU32(record, 0, static_cast<std::uint32_t>(record.size() + 1));
                    }},
        SpoiledCase{"larger_than_any_message", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) {
                      record.resize(kMaxMessageSize + 1);
                      // The stated size matches here too, so a mismatch cannot be the reason for
                      // the refusal.
                      setU32(record, 0, static_cast<std::uint32_t>(record.size()));
                    }},
        SpoiledCase{"unknown_kind", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) { record[4] = std::byte{8}; }},
        SpoiledCase{"kind_zero", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) { record[4] = std::byte{0}; }},
        SpoiledCase{"reserved_byte_set", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto&) { record[7] = std::byte{1}; }},
        SpoiledCase{"descriptor_not_named", [] { return Release{1, std::nullopt}; },
                    [](auto&, auto& fds) { fds = 1; }},
        SpoiledCase{"descriptor_named_but_missing",
                    [] {
                      return Delivery{"s", 1, sampleDescription(), 0, 0};
                    },
                    [](auto&, auto& fds) { fds = 0; }},
        SpoiledCase{"descriptor_where_the_kind_has_none", [] { return Release{1, std::nullopt}; },
                    [](auto& record, auto& fds) {
                      // Record and caller agree on one descriptor, so comparing the counts is not
                      // enough; decode must know that a Release takes none.
                      record[6] = std::byte{1};
                      fds = 1;
                    }},
        SpoiledCase{"buffer_without_its_descriptor",
                    [] {
                      return Delivery{"s", 1, sampleDescription(), 0, 0};
                    },
                    [](auto& record, auto& fds) {
                      // The reverse: both sides agree on zero, yet a Delivery needs its
                      // descriptor.
                      record[6] = std::byte{0};
                      fds = 0;
                    }},
        SpoiledCase{"huge_string_length", namedCall,
                    [](auto& record, auto&) { setU32(record, kObjectIDLengthOffset, 0xffffffff); }},
        SpoiledCase{"string_past_the_end", namedCall,
                    [](auto& record, auto&) { setU32(record, kObjectIDLengthOffset, 1000); }},
        SpoiledCase{"string_too_long", tooLongString, unchanged},
        SpoiledCase{"too_many_keys", tooManyKeys, unchanged},
        SpoiledCase{"unknown_operation", namedCall,
                    [](auto& record, auto&) { record[kOperationOffset] = std::byte{0x7f}; }},
        SpoiledCase{"operation_zero", namedCall,
                    [](auto& record, auto&) { record[kOperationOffset] = std::byte{0}; }},
        SpoiledCase{"flag_neither_true_nor_false", namedCall,
                    [](auto& record, auto&) { record.back() = std::byte{2}; }},
        SpoiledCase{"values_nested_too_deep", nestedTooDeep, unchanged},
        SpoiledCase{"zero_width_buffer", zeroWidthBuffer, unchanged},
        SpoiledCase{"rows_narrower_than_the_width", narrowRows, unchanged},
        SpoiledCase{"taller_than_any_frame", [] { return tallestBuffer(16385); }, unchanged},
        SpoiledCase{"duplicate_keys",
                    [] {
                      Call call;
                      // The keys are held without duplicates, so a repeated key cannot be encoded
                      // directly and is made in the bytes afterwards.
                      call.keys = {"a", "b"};
                      return call;
                    },
                    [](auto& record, auto&) {
                      // The two keys are the last-but-properties fields: make "b" an "a".
                      for (std::size_t i = 0; i + 1 < record.size(); ++i) {
                        // Replacing one letter by another keeps all lengths valid, leaving "a"
                        // twice as the only fault. The call has no other text, so no other string
                        // is touched.
                        if (record[i] == std::byte{'b'}) record[i] = std::byte{'a'};
                      }
                    }}),
    caseName);

}  // namespace
