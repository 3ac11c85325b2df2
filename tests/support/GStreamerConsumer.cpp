/*
 * Runs a gst-launch-1.0 pipeline fed by a PipeWire node and turns what it prints into frame
 * records. The constructor makes a client name, starts the process under it and then has the
 * daemon link the node to that client, so each step needs the one before. With reportFrames set,
 * nextFrame reads the process's standard output line by line and parses the lines that report a
 * frame.
 */
#include "support/GStreamerConsumer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace test_support {
namespace {

std::string uniqueClientName() {
  // The process id tells test programs running at once apart, the counter the consumers within
  // one.
  static std::atomic<int> consumers{0};
  return "velm-test-consumer-" + std::to_string(getpid()) + "-" +
         std::to_string(consumers.fetch_add(1));
}

std::vector<std::string> pipeline(const std::string& clientName,
                                  const GStreamerConsumer::Options& options) {
  std::vector<std::string> argv{"gst-launch-1.0", options.reportFrames ? "-v" : "-q", "pipewiresrc",
                                "client-name=" + clientName};
  // gst-launch gives properties to the element before them, so these must precede the first "!" of
  // downstream.
  argv.insert(argv.end(), options.sourceProperties.begin(), options.sourceProperties.end());
  argv.insert(argv.end(), options.downstream.begin(), options.downstream.end());
  return argv;
}

// GStreamer prints times as H:MM:SS.NNNNNNNNN.
std::optional<std::uint64_t> nanosecondsOf(const std::string& text) {
  unsigned hours = 0, minutes = 0, seconds = 0;
  unsigned long long fraction = 0;
  // All four fields must match, so text that is no time gives nothing. Nine fraction digits are
  // already nanoseconds: 0:00:01.500000000 becomes 1,500,000,000.
  if (std::sscanf(text.c_str(), "%u:%u:%u.%9llu", &hours, &minutes, &seconds, &fraction) != 4)
    return std::nullopt;
  return ((hours * 60ull + minutes) * 60ull + seconds) * 1'000'000'000ull + fraction;
}

}  // namespace

GStreamerConsumer::GStreamerConsumer(const PipeWireDaemon& daemon, const std::string& nodeName,
                                     Options options)
    : clientName_(uniqueClientName()),
      process_(pipeline(clientName_, options),
               ChildProcess::Options{daemon.environment(),
                                     options.reportFrames
                                         ? std::nullopt
                                         : std::optional<std::filesystem::path>("/dev/null"),
                                     daemon.runtimeDir() / (clientName_ + ".log")}),
      linked_(daemon.link(nodeName + ":out_0", clientName_ + ":in_0")) {}

std::optional<GStreamerConsumer::Frame> GStreamerConsumer::nextFrame(
    std::chrono::milliseconds deadline) {
  auto giveUpAt = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Recomputed for each line, so that unrelated output cannot stretch the wait past the caller's
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUpAt - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = process_.readLine(ChildProcess::Stream::standardOutput, left);
    if (!line) return std::nullopt;
    // "... last-message = chain ... (8294400 bytes, dts: ..., pts: ..., duration: ..., offset: 12,
    // ..."
    std::size_t chain = line->find("last-message = chain");
    // A search from npos finds nothing, so a line without the chain message fails here too.
    std::size_t offset = line->find("offset: ", chain);
    std::size_t pts = line->find("pts: ", chain);
    if (chain == std::string::npos || offset == std::string::npos || pts == std::string::npos)
      continue;
    return Frame{std::stoull(line->substr(offset + 8)), nanosecondsOf(line->substr(pts + 5)),
                 std::chrono::steady_clock::now()};
  }
}

}  // namespace test_support
