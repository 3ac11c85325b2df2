/*
 * Checks what the camera's two streams, the program output and the sink input, offer to clients
 * and who may start them. Most tests act as a client connecting through the harness, so requests
 * travel through the connection to the streams and the answers are compared key by key. The format
 * tests that need object identity or an injected failure call the device source directly instead.
 * Two parameterized suites run one body over tables of named cases, one for property queries and
 * one for start requests, and the latter also reads the relay state to confirm each start's
 * effect.
 */
#include <gtest/gtest.h>

#include "VelmCamera.h"
#include "VelmCameraDeviceSource.h"
#include "VelmCameraIdentifiers.h"
#include "main/support/CameraHarness.h"
#include "testing/FaultInjection.h"
#include "support/CaseName.h"

namespace {

using camera_testing::CameraClient;
using camera_testing::CameraHarness;
using camera_testing::kProgramStreamID;
using camera_testing::kSinkStreamID;
using camera_testing::VirtualCameraTest;

// Keys that only the sink stream answers. The query table uses this set both as a request and as
// an expected answer.
const CMIOExtensionPropertySet kSinkKeys{
    CMIOExtensionPropertyStreamSinkBufferQueueSize, CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup,
    CMIOExtensionPropertyStreamSinkBufferUnderrunCount, CMIOExtensionPropertyStreamSinkEndOfData};

const CMIOExtensionPropertySet kCommonKeys{CMIOExtensionPropertyStreamActiveFormatIndex,
                                           CMIOExtensionPropertyStreamFrameDuration};

// The first set is taken by value, so the insertion extends a copy and the shared constants stay
// unchanged.
CMIOExtensionPropertySet unionOf(CMIOExtensionPropertySet a, const CMIOExtensionPropertySet& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// A missing key yields nullopt without a failure here, while a value that is not an NSNumber, or a
// state that carries attributes, fails the running test. Callers compare the result with a plain
// number, which nullopt never equals, so a missing key still gets noticed there.
std::optional<std::int64_t> integerState(const CMIOExtensionStreamProperties& answer, const std::string& key) {
  CMIOExtensionPropertyState* state = answer.propertyState(key);
  if (!state) return std::nullopt;
  auto* number = dynamic_cast<NSNumber*>(state->value());
  EXPECT_TRUE(number) << key;
  EXPECT_FALSE(state->attributes()) << key;
  return number ? std::optional(number->longLongValue()) : std::nullopt;
}

using StreamTest = VirtualCameraTest;

TEST_F(StreamTest, BothStreamsOfferTheOneCameraFormat) {
  auto consumer = CameraHarness::connectConsumer();
  std::vector<CMIODeviceInfo> devices = consumer->connection().devices();
  // The size checks are fatal because the code below indexes the first device and the first
  // format.
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].streams.size(), 2u);
  for (const CMIOStreamInfo& stream : devices[0].streams) {
    ASSERT_EQ(stream.formats.size(), 1u) << stream.localizedName;
    const CMIOFormatInfo& format = stream.formats[0];
    EXPECT_EQ(format.pixelFormat, kCVPixelFormatType_32BGRA);
    EXPECT_EQ(format.dimensions.width, 1920);
    EXPECT_EQ(format.dimensions.height, 1080);
    // Durations are the inverse of frame rates: the minimum of 1/60 s means at most 60 frames per
    // second, and the maximum of 1 s means at least one.
    EXPECT_EQ(format.minFrameDuration, CMTimeMake(1, 60));
    EXPECT_EQ(format.maxFrameDuration, CMTimeMake(1, 1));
    EXPECT_FALSE(format.validFrameDurations.has_value());
  }
}

TEST_F(StreamTest, EachStreamHasItsOwnCopyOfTheFormat) {
  VelmCameraDeviceSource& device = camera.deviceSource();
  std::vector<Ref<CMIOExtensionStreamFormat>> output = device.sourceStream->formats();
  std::vector<Ref<CMIOExtensionStreamFormat>> input = device.sinkStream->formats();
  ASSERT_EQ(output.size(), 1u);
  ASSERT_EQ(input.size(), 1u);
  // Both formats carry the same values, as the previous test shows, so this inequality concerns
  // the identity of the description objects and not their contents.
  EXPECT_NE(output[0]->formatDescription(), input[0]->formatDescription());
  // The same list on every call.
  EXPECT_EQ(device.sourceStream->formats()[0], output[0]);
}

TEST_F(StreamTest, WithoutAFormatDescriptionAStreamOffersNoFormatsAndWorksOtherwise) {
  // The failure must be armed before the device is built and hits one call only. The source stream
  // ends up without a format and the sink with one, so this test also depends on the source's
  // description being created first.
  platform_testing::failNextCall("CMVideoFormatDescriptionCreate");
  auto device = make<VelmCameraDeviceSource>("Velm Editor Camera");
  EXPECT_TRUE(device->sourceStream->formats().empty());
  EXPECT_EQ(device->sinkStream->formats().size(), 1u);
  EXPECT_EQ(device->device->streams().size(), 2u);
  Ref<CMIOExtensionStreamProperties> answer = device->sourceStream->streamPropertiesForProperties(kCommonKeys, nullptr);
  // The index stays 0 even though the list is empty, so a reader of the index has to check the
  // list before using it.
  EXPECT_EQ(answer->activeFormatIndex(), 0);
  EXPECT_EQ(answer->frameDuration(), VelmCamera::placeholderFrameDuration);
}

// One query: the keys asked for and the exact set expected back.
struct StreamQuery {
  const char* name;
  const std::string* streamID;
  CMIOExtensionPropertySet keys;
  CMIOExtensionPropertySet answered;
};

// GoogleTest finds this overload by argument type and prints the case name when it reports a
// parameter.
void PrintTo(const StreamQuery& streamQuery, std::ostream* out) { *out << streamQuery.name; }

class StreamPropertiesTest : public VirtualCameraTest, public testing::WithParamInterface<StreamQuery> {};

TEST_P(StreamPropertiesTest, AnswersOnlyTheRequestedKeysTheStreamServes) {
  auto consumer = CameraHarness::connectConsumer();
  Ref<NSError> error;
  Ref<CMIOExtensionStreamProperties> answer =
      consumer->connection().streamProperties(*GetParam().streamID, GetParam().keys, &error);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(error);

  CMIOExtensionPropertySet answered;
  // Collecting the returned keys and comparing whole sets catches extra keys as well as missing
  // ones.
  for (const auto& [key, state] : answer->propertiesDictionary()) answered.insert(key);
  EXPECT_EQ(answered, GetParam().answered);

  // Values are checked only for keys that came back, so a case with an empty answer ends after the
  // set comparison.
  if (answered.contains(CMIOExtensionPropertyStreamActiveFormatIndex)) {
    EXPECT_EQ(answer->activeFormatIndex(), 0);
  }
  if (answered.contains(CMIOExtensionPropertyStreamFrameDuration)) {
    // 1/30 s is 30 frames per second, inside the offered range of 1/60 s to 1 s.
    EXPECT_EQ(answer->frameDuration(), CMTimeMake(1, 30));
  }
  const std::pair<const std::string*, std::int64_t> sinkValues[] = {
      {&CMIOExtensionPropertyStreamSinkBufferQueueSize, 2},
      {&CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, 1},
      {&CMIOExtensionPropertyStreamSinkBufferUnderrunCount, 0},
      {&CMIOExtensionPropertyStreamSinkEndOfData, 0}};
  for (const auto& [key, value] : sinkValues) {
    if (answered.contains(*key)) {
      EXPECT_EQ(integerState(*answer, *key), value) << *key;
    }
  }
}

// Keys a stream does not serve are dropped without an error. For example, the output asked for all
// six stream keys returns just the two common ones, and "made.up" vanishes from either stream's
// answer.
INSTANTIATE_TEST_SUITE_P(
    Queries, StreamPropertiesTest,
    testing::Values(
        StreamQuery{"OutputEmpty", &kProgramStreamID, {}, {}},
        StreamQuery{"OutputCommon", &kProgramStreamID, kCommonKeys, kCommonKeys},
        StreamQuery{"OutputNeverAnswersSinkKeys", &kProgramStreamID, unionOf(kSinkKeys, kCommonKeys), kCommonKeys},
        StreamQuery{"OutputForeignKeys",
                    &kProgramStreamID,
                    {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyProviderName, "made.up"},
                    {}},
        StreamQuery{"OutputFrameDurationOnly",
                    &kProgramStreamID,
                    {CMIOExtensionPropertyStreamFrameDuration},
                    {CMIOExtensionPropertyStreamFrameDuration}},
        StreamQuery{"InputEmpty", &kSinkStreamID, {}, {}},
        StreamQuery{"InputEverything", &kSinkStreamID, unionOf(kSinkKeys, kCommonKeys),
                    unionOf(kSinkKeys, kCommonKeys)},
        StreamQuery{"InputSinkKeysOnly", &kSinkStreamID, kSinkKeys, kSinkKeys},
        StreamQuery{"InputQueueSizeAndForeign",
                    &kSinkStreamID,
                    {CMIOExtensionPropertyStreamSinkBufferQueueSize, CMIOExtensionPropertyDeviceTransportType,
                     "made.up"},
                    {CMIOExtensionPropertyStreamSinkBufferQueueSize}},
        StreamQuery{"InputActiveFormatIndexOnly",
                    &kSinkStreamID,
                    {CMIOExtensionPropertyStreamActiveFormatIndex},
                    {CMIOExtensionPropertyStreamActiveFormatIndex}}),
    caseName);

TEST_F(StreamTest, OutputOffersTwoKeysAndInputSix) {
  auto consumer = CameraHarness::connectConsumer();
  EXPECT_EQ(consumer->connection().streamAvailableProperties(kProgramStreamID), kCommonKeys);
  EXPECT_EQ(consumer->connection().streamAvailableProperties(kSinkStreamID), unionOf(kSinkKeys, kCommonKeys));
}

// Setting reports success on both streams, yet a later read returns the same values as before.
TEST_F(StreamTest, SettersSucceedAndChangeNothing) {
  auto consumer = CameraHarness::connectConsumer();
  for (const std::string* streamID : {&kProgramStreamID, &kSinkStreamID}) {
    auto change = make<CMIOExtensionStreamProperties>(CMIOExtensionPropertyStateDictionary{});
    // Index 3 is out of range, since each stream has a single format at index 0, and the call is
    // still expected to succeed.
    change->setActiveFormatIndex(3);
    // 1/5 s lies within the offered range, so even an acceptable duration leaves the reported 1/30
    // s in place.
    change->setFrameDuration(CMTimeMake(1, 5));
    Ref<NSError> error;
    EXPECT_TRUE(consumer->connection().setStreamProperties(*streamID, change.get(), &error));
    EXPECT_FALSE(error);
    Ref<CMIOExtensionStreamProperties> answer = consumer->connection().streamProperties(*streamID, kCommonKeys, &error);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->activeFormatIndex(), 0) << *streamID;
    EXPECT_EQ(answer->frameDuration(), CMTimeMake(1, 30)) << *streamID;
  }
}

// ---- Who may start which stream -----------------------------------------------------------

struct StartRequest {
  const char* name;
  const std::string* streamID;
  // nullopt stands for a client with no signing identifier, which is a separate case from an empty
  // string.
  std::optional<std::string> signingID;
  bool authorized;
};

void PrintTo(const StartRequest& startRequest, std::ostream* out) { *out << startRequest.name; }

class StreamAuthorizationTest : public VirtualCameraTest, public testing::WithParamInterface<StartRequest> {};

// Starts one stream as the given client, then checks the result, the error code on refusal and the
// relay state. A refused start must leave the sink not running.
TEST_P(StreamAuthorizationTest, OnlyTheHostMayStartTheInputAndEveryoneTheOutput) {
  CameraClient client(GetParam().signingID);
  Ref<NSError> error;
  EXPECT_EQ(client.startStream(*GetParam().streamID, &error), GetParam().authorized);
  if (!GetParam().authorized) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), CMIOExtensionErrorNotAuthorized);
  }
  VelmCameraDeviceSource::RelayState state = camera.relayState();
  // This compares addresses, not text, so every case has to point at the harness constants
  // themselves and not at a copy of the identifier.
  bool input = GetParam().streamID == &kSinkStreamID;
  EXPECT_EQ(state.sinkRunning, input && GetParam().authorized);
  // Every output case in the table is authorized, so one source client is expected whenever the
  // stream is the output. A refused output case would need a different expectation here.
  EXPECT_EQ(state.sourceClients, input ? 0 : 1);
}

const std::string kHost(VelmCameraIdentifiers::hostSigningIdentifier);

// The input demands an exact identifier match: the host's name with its last character cut off and
// the name with ".helper" appended are both refused. The output accepts the host, another app and
// an unsigned client alike.
INSTANTIATE_TEST_SUITE_P(
    Clients, StreamAuthorizationTest,
    testing::Values(StartRequest{"HostInput", &kSinkStreamID, kHost, true},
                    StartRequest{"OtherAppInput", &kSinkStreamID, "com.example.video-call", false},
                    StartRequest{"UnsignedInput", &kSinkStreamID, std::nullopt, false},
                    StartRequest{"HostPrefixInput", &kSinkStreamID, kHost.substr(0, kHost.size() - 1), false},
                    StartRequest{"HostLookalikeInput", &kSinkStreamID, kHost + ".helper", false},
                    StartRequest{"EmptyIdentifierInput", &kSinkStreamID, "", false},
                    StartRequest{"HostOutput", &kProgramStreamID, kHost, true},
                    StartRequest{"OtherAppOutput", &kProgramStreamID, "com.example.video-call", true},
                    StartRequest{"UnsignedOutput", &kProgramStreamID, std::nullopt, true}),
    caseName);

}  // namespace
