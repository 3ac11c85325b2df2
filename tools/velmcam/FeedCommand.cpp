/*
 * Sends frames from a test pattern, a still picture or standard input to a camera that is already
 * running, then prints what became of them. The options choose a FrameSource, and the command
 * connects under the host identity, finds the sink stream and starts a HostFeed on it. A sender
 * thread runs the feed while the calling thread prints progress and watches for another host
 * holding the camera. After the sender is joined, the last reports are awaited and the stream is
 * closed before the summary is printed. The exit status is settled last.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "CommandLine.h"
#include "Commands.h"
#include "FrameSources.h"
#include "HostFeed.h"
#include "Interruption.h"
#include "JsonText.h"
#include "RunningCamera.h"
#include "VelmCamera.h"
#include "VelmCameraIdentifiers.h"

namespace {

const char* kUsage =
    "usage: velmcam feed [options]\n\n"
    "Plays the host application against the running camera (VelmCameraExtension): opens\n"
    "\"Velm Editor Camera \u2014 Sink\" and sends it frames at a steady rate until the count or "
    "the\n"
    "time is reached, the source ends, or Ctrl-C.\n\n"
    "  --source SOURCE  pattern: the moving test pattern (default); FILE.png: that picture,\n"
    "                   held as a still; -: raw BGRA frames of --size from standard input,\n"
    "                   e.g. ffmpeg ... -f rawvideo -pix_fmt bgra -s 1920x1080 -\n"
    "  --size WxH       the size of the raw frames of --source - (default 1920x1080, 8294400\n"
    "                   bytes a frame); frames of another size are scaled to fit the camera's\n"
    "                   1920x1080\n"
    "  --fps N          frames a second, 1 to 60 as the camera allows (default 30)\n"
    "  --seconds S      stop after S seconds, 0.1 to 86400\n"
    "  --frames N       stop after N frames, 1 to 10000000\n"
    "  --json           print the summary as JSON\n"
    "  --socket PATH    the camera service's socket (default: the one this user runs)\n";

// Printed when the camera starts ignoring this feed, and again at the end as the reason for
// failing if that is still so.
constexpr const char* kNotShown =
    "another host is feeding the camera: it takes none of these frames, and they are not shown";
constexpr auto kProgressInterval = std::chrono::milliseconds(500);
// How long the camera may take to report the last frames back as output.
constexpr auto kScheduledOutputPatience = std::chrono::seconds(1);

// rawSize stays empty unless --size was given, so that parseOptions can tell an explicit size from
// the default and refuse it for other sources.
struct FeedOptions {
  std::string source = "pattern";
  std::optional<std::pair<std::int64_t, std::int64_t>> rawSize;
  double framesPerSecond = 30;
  RunLength length;
  std::string socketPath;
  bool json = false;
};

// exitStatus has a meaning only when nothing is returned; a successful parse leaves it at 2, and
// the caller ignores it.
std::optional<FeedOptions> parseOptions(CommandArguments arguments, int& exitStatus) {
  FeedOptions options;
  CommandLine line("feed", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) {
      exitStatus = line.showHelp();
      return std::nullopt;
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Handled apart from the other options because the two numbers have to be joined into one
    // optional pair.
    if (line.size("--size", width, height)) {
      options.rawSize = {width, height};
      continue;
    }
    if (!(line.runLength(options.length) || line.text("--source", options.source) ||
          line.number("--fps", options.framesPerSecond, 1, 60) ||
          line.text("--socket", options.socketPath) || line.flag("--json", options.json))) {
      exitStatus = line.reject();
      return std::nullopt;
    }
  }
  exitStatus = 2;
  if (line.failed()) return std::nullopt;
  // Checked after the loop so that --size and --source may come in either order.
  if (options.rawSize && options.source != "-") {
    std::fprintf(stderr, "velmcam feed: --size is the size of raw frames, for --source - only\n\n%s",
                 kUsage);
    return std::nullopt;
  }
  return options;
}

// Only the still picture can report a problem here. The words "pattern" and "-" are taken first,
// so a file with such a name needs a path, as in ./pattern.
std::unique_ptr<FrameSource> openSource(const FeedOptions& options, std::string& problem) {
  if (options.source == "pattern") return makeTestPatternSource();
  if (options.source == "-") {
    const auto [width, height] = options.rawSize.value_or(
        std::pair<std::int64_t, std::int64_t>{VelmCamera::dimensions.width,
                                              VelmCamera::dimensions.height});
    return makeRawFrameSource(STDIN_FILENO, static_cast<std::size_t>(width),
                              static_cast<std::size_t>(height));
  }
  return makeStillSource(options.source, problem);
}

// Shows the average rate since the start: 45 frames sent after 1.5 s print as 30.0 frames/s. It
// writes to standard error so that standard output holds nothing but the summary, which keeps
// --json output fit for piping.
void printProgress(bool interactive, double elapsed, const HostFeed& feed) {
  const std::uint64_t sent = feed.framesSent();
  std::fprintf(stderr,
               "%s  %6.1f s   sent %6llu   %5.1f frames/s   queue full %llu   no buffer %llu   "
               "late %llu%s",
               interactive ? "\r" : "", elapsed, static_cast<unsigned long long>(sent),
               elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0,
               static_cast<unsigned long long>(feed.framesDroppedQueueFull()),
               static_cast<unsigned long long>(feed.framesDroppedNoBufferFree()),
               static_cast<unsigned long long>(feed.slotsMissed()), interactive ? "" : "\n");
}

}  // namespace

int runFeedCommand(CommandArguments arguments) {
  int exitStatus = 0;
  std::optional<FeedOptions> options = parseOptions(arguments, exitStatus);
  if (!options) return exitStatus;
  std::string problem;
  // Opened before the camera is contacted, so an unreadable picture ends the command without
  // disturbing the running service.
  std::unique_ptr<FrameSource> source = openSource(*options, problem);
  if (!source) {
    std::fprintf(stderr, "velmcam feed: %s\n", problem.c_str());
    return 1;
  }
  // The sender thread gets this same flag, so an interruption ends run() and the command still
  // goes on to close the stream and print its summary.
  const std::atomic<bool>& interrupted = stopOnInterruption();

  // The service believes what the kernel and code signing prove, not this identity.
  Ref<CMIOClientConnection> camera =
      connectToRunningCamera("feed", options->socketPath,
                             {getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)});
  if (!camera) return 1;
  std::optional<std::string> sinkID = findStream(camera->devices(), kSinkStreamName);
  if (!sinkID) {
    std::fprintf(stderr, "velmcam feed: the camera has no stream \"%s\"\n",
                 std::string(kSinkStreamName).c_str());
    return 1;
  }
  HostFeed feed(camera, *sinkID, options->framesPerSecond);
  Ref<NSError> error;
  if (!feed.start(&error)) {
    std::fprintf(stderr,
                 "velmcam feed: the camera refused this program as its host (%s); only a program "
                 "signed as %s "
                 "may feed it\n",
                 error ? error->localizedDescription().c_str() : "no reason given",
                 std::string(VelmCameraIdentifiers::hostSigningIdentifier).c_str());
    return 1;
  }

  // A duration is turned into a frame count so that run() has a single limit to keep. Adding 0.5
  // before the cast rounds to the nearest frame: 2.5 s at 29.97 frames/s is 74.925, which becomes
  // 75. With neither option the limit stays empty, and the feed goes on until the source ends or
  // the user interrupts it.
  std::optional<std::uint64_t> frameLimit = options->length.frames;
  if (options->length.seconds)
    frameLimit =
        static_cast<std::uint64_t>(*options->length.seconds * options->framesPerSecond + 0.5);
  std::atomic<bool> finished{false};
  std::string sourceProblem;
  const auto startedAt = std::chrono::steady_clock::now();
  // sourceProblem is written on this thread and read only after the join, so it needs no lock;
  // `finished` is polled meanwhile and is atomic.
  std::thread sender([&] {
    sourceProblem = feed.run(*source, frameLimit, interrupted);
    finished.store(true);
  });
  const bool interactive = isatty(STDERR_FILENO) != 0;
  auto elapsedSeconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  };
  // Short sleeps, so that the summary follows the last frame at once.
  bool notShown = false;
  // The sleep sits in the loop's step, so `continue` still passes through it and the loop does not
  // spin. nextProgress moves on by a fixed 500 ms from its last value rather than from the present
  // time, so small delays do not add up.
  for (auto nextProgress = startedAt + kProgressInterval; !finished.load();
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    // Prints only when the state changes, not on each pass. On a terminal the leading newline
    // leaves the progress line standing instead of writing over it.
    if (feed.anotherHostFeeds() != notShown) {
      notShown = !notShown;
      std::fprintf(stderr, "%svelmcam feed: %s\n", interactive ? "\n" : "",
                   notShown ? kNotShown : "the camera takes this feed's frames again");
    }
    if (std::chrono::steady_clock::now() < nextProgress) continue;
    printProgress(interactive, elapsedSeconds(), feed);
    nextProgress += kProgressInterval;
  }
  // The join comes first so that no frame is still being sent. The camera then has up to a second
  // to report the last ones, and only after that are the stream and the connection closed.
  sender.join();
  // Taken from the feed itself, so the wait for reports below does not lower the rate.
  const double elapsed = feed.secondsFed();
  feed.waitForScheduledOutputs(kScheduledOutputPatience);
  feed.stop();
  camera->disconnect();
  if (interactive) std::fprintf(stderr, "\n");
  const double rate = elapsed > 0 ? static_cast<double>(feed.framesSent()) / elapsed : 0.0;
  // The strings from jsonNumber() are temporaries that live until the printf call ends, so passing
  // their c_str() is valid here but a pointer kept for later would dangle.
  if (options->json) {
    std::printf(
        "{\n  \"frames_sent\": %llu,\n  \"frames_dropped_queue_full\": %llu,\n"
        "  \"frames_dropped_no_buffer_free\": %llu,\n  \"slots_missed\": %llu,\n"
        "  \"scheduled_outputs\": %llu,\n  \"seconds_fed\": %s,\n  \"frames_sent_per_second\": %s,\n"
        "  \"another_host_feeding\": %s\n}\n",
        static_cast<unsigned long long>(feed.framesSent()),
        static_cast<unsigned long long>(feed.framesDroppedQueueFull()),
        static_cast<unsigned long long>(feed.framesDroppedNoBufferFree()),
        static_cast<unsigned long long>(feed.slotsMissed()),
        static_cast<unsigned long long>(feed.scheduledOutputs()), jsonNumber(elapsed).c_str(),
        jsonNumber(rate).c_str(), feed.anotherHostFeeds() ? "true" : "false");
  } else {
    std::printf(
        "velmcam feed: sent %llu frames in %.1f s (%.1f frames/s); %llu dropped with the queue "
        "full, %llu with no buffer free, "
        "%llu slots missed, %llu reported back as output\n",
        static_cast<unsigned long long>(feed.framesSent()), elapsed, rate,
        static_cast<unsigned long long>(feed.framesDroppedQueueFull()),
        static_cast<unsigned long long>(feed.framesDroppedNoBufferFree()),
        static_cast<unsigned long long>(feed.slotsMissed()),
        static_cast<unsigned long long>(feed.scheduledOutputs()));
  }
  // A source that failed part-way still gets its summary, since the frames sent before the failure
  // count. The flush puts that summary ahead of the message.
  if (!sourceProblem.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "velmcam feed: %s\n", sourceProblem.c_str());
    return 1;
  }
  // Only the state at the end counts: a feed that was ignored for a while and then taken again
  // does not fail. This test comes before the interruption status, so Ctrl-C while another host is
  // feeding returns 1.
  if (feed.anotherHostFeeds()) {
    std::fflush(stdout);
    std::fprintf(stderr, "velmcam feed: %s\n", kNotShown);
    return 1;
  }
  return interruptionExitStatus();
}
