/*
 * Runs the velmcam probe command once for each row of a table and checks its exit status and the
 * text it prints. The rows cover the plain and JSON reports, the help texts and the refused
 * options. A row's fragments are searched for one after another, each from where the last one
 * ended, so they check the order of the output as well as its content.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelmcamRun.h"
#include "support/CaseName.h"

namespace {

struct Expectation {
  const char* name;
  const char* arguments;
  int status;
  std::vector<std::string> fragments;  // each appears in the output, in this order
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Expectation`. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const Expectation& expectation, std::ostream* out) {
  *out << expectation.name;
}

class ProbeCommandTest : public testing::TestWithParam<Expectation> {};

TEST_P(ProbeCommandTest, PrintsWhatAConsumerSees) {
  CommandRun run = velmcam(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  // Starting after the last match is what gives short fragments a meaning: the "2" after
  // `stream.sink.bufferQueueSize` would otherwise match a digit in an earlier ID.
  std::size_t from = 0;
  for (const std::string& fragment : GetParam().fragments) {
    std::size_t found = run.output.find(fragment, from);
    EXPECT_NE(found, std::string::npos)
        << "missing after offset " << from << ": " << fragment << "\n"
        << run.output;
    // A missing fragment leaves the offset where it was, so the later ones are still searched for
    // and reported. Adding to `npos` would wrap round to a small, wrong offset.
    if (found != std::string::npos) from = found + fragment.size();
  }
}

// The dash in the stream names is written as its three UTF-8 bytes. The space after the last
// escape matters, since a hex digit there would be read as part of it. The transport type is the
// four letters 'virt' packed into one number, high byte first: 0x76697274 is 1986622068. Wrong
// usage exits with 2.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProbeCommandTest,
    testing::Values(
        Expectation{"Text",
                    "probe --in-process",
                    0,
                    {"Service confined: none",
                     "provider.manufacturer",
                     "\"Lumaferre\"",
                     "provider.name",
                     "\"Velm Editor Camera\"",
                     "Device \"Velm Editor Camera\"",
                     "C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C34",
                     "device.transportType",
                     "'virt' (1986622068)",
                     "Stream \"Velm Editor Camera \xE2\x80\x94 Program\"",
                     "1D4E5F60-8A72-4B93-A1C5-2E3F4A5B6C7D",
                     "source",
                     "1920 x 1080 BGRA, frame duration 1/60 s to 1 s",
                     "stream.frameDuration",
                     "1/30 s",
                     "Stream \"Velm Editor Camera \xE2\x80\x94 Sink\"",
                     "2E5F6A71-9B83-4CA4-B2D6-3F4A5B6C7D8E",
                     "sink",
                     "stream.sink.bufferQueueSize",
                     "2"}},
        Expectation{
            "Json",
            "probe --json --in-process",
            0,
            {"{\"provider\": {\"properties\": {\"provider.manufacturer\": \"Lumaferre\", "
             "\"provider.name\": \"Velm Editor Camera\"}}",
             "\"legacyDeviceID\": \"C9A6D2E4-7B31-4F58-9A0C-DE0B7F1A2C34\"",
             "\"device.transportType\": 1986622068",
             "\"name\": \"Velm Editor Camera \xE2\x80\x94 Program\"", "\"direction\": \"source\"",
             "{\"width\": 1920, \"height\": 1080, \"pixelFormat\": \"BGRA\", "
             "\"minFrameDuration\": {\"value\": 1, \"timescale\": 60}, "
             "\"maxFrameDuration\": {\"value\": 1, \"timescale\": 1}, \"validFrameDurations\": "
             "null}",
             "\"stream.frameDuration\": {\"value\": 1, \"timescale\": 30}",
             "\"name\": \"Velm Editor Camera \xE2\x80\x94 Sink\"", "\"direction\": \"sink\"",
             "\"stream.sink.buffersRequiredForStartup\": 1",
             "\"stream.sink.endOfData\": 0}}]}], \"serviceConfinement\": \"none\"}\n"}},
        Expectation{"Help",
                    "probe --help",
                    0,
                    {"usage: velmcam probe [--json] [--in-process | --socket PATH]"}},
        Expectation{"InProcessOrSocket", "probe --in-process --socket /x", 2, {"not both"}},
        Expectation{
            "UnknownOption", "probe --yaml", 2, {"--yaml: unknown option", "usage: velmcam probe"}},
        Expectation{
            "ListedInTheCommands", "--help", 0, {"probe", "print what a camera consumer sees"}}),
    caseName);

}  // namespace
