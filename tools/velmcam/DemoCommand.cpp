/*
 * Runs a whole camera session in one process and writes what the consumer saw. Once the options
 * and output folder are checked, it starts the camera provider, connects to it as consumer and as
 * host, and opens the program stream so that delivered buffers go to a FrameRecorder on a serial
 * queue. A loop on the calling thread steps through quiet, feeding and quiet phases while a second
 * thread pushes the test pattern through HostFeed. The stream is stopped and its queue drained
 * before the recorder is summarised. The pictures, summary.json and printed table follow from
 * there.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CameraStreams.h"
#include "CommandLine.h"
#include "Commands.h"
#include "FrameRecorder.h"
#include "FrameSources.h"
#include "HostFeed.h"
#include "JsonText.h"
#include "MemtallyFootprint.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConsumerSigningID = "com.lumaferre.velmcam.demo.consumer";
constexpr std::size_t kTimelineSlots = 20;
// The phase loop sleeps this long between passes, so a phase may begin about 100 ms after its
// nominal time.
constexpr auto kProgressInterval = 100ms;
// How long the host may take to see its last frames reported back before it stops anyway.
constexpr std::uint64_t kHostGraceNs = NSEC_PER_SEC;

// kUsage repeats these defaults, and parseOptions holds the ranges that kUsage also prints, so a
// change to one needs the other two. The 1.5 s minimum for idleAfterSeconds leaves about half a
// second of placeholder to record after the one second it takes to come back.
struct DemoOptions {
  double idleBeforeSeconds = 1.5;
  double feedSeconds = 3.0;
  double idleAfterSeconds = 1.5;
  double framesPerSecond = 30.0;
  std::string outputDirectory = "velmcam-demo";
  std::string memtallyDirectory = VELM_MEMTALLY_DIR;
};

const char* kUsage =
    "usage: velmcam demo [options]\n\n"
    "Runs a whole camera session in this process: a consumer watches \"Velm Editor Camera \u2014 Program\",\n"
    "the placeholder shows, the host feeds a test pattern, then goes quiet and the placeholder\n"
    "returns. Writes pictures and a summary to the output folder.\n"
    "\n"
    "  --idle-before SECONDS  quiet time before the host feeds, 0 to 60 (default 1.5)\n"
    "  --feed SECONDS         how long the host feeds, 0.5 to 600 (default 3)\n"
    "  --idle-after SECONDS   quiet time after the feed, 1.5 to 60 (default 1.5): the placeholder\n"
    "                         comes back a second after the host's last frame\n"
    "  --fps N                the host's frame rate, 1 to 60 as the camera allows (default 30)\n"
    "  --out DIR              output folder (default velmcam-demo)\n"
    "  --memtally DIR         the memtally package that reads the footprint (default: this checkout's)\n";

// A measured figure for the summary table, or what to say when there is none.
std::string shown(std::optional<double> value, const char* unit, const char* absent) {
  // With a value of 12.34 and the unit "ms" this gives "12.3 ms". A plain double converts to a
  // filled optional, so `absent` is not used for such callers.
  if (!value) return absent;
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", *value, unit);
  return text;
}

// Writes `text` to `path`; false, with the system's reason, when it cannot.
bool writeTextFile(const std::string& path, const std::string& text, std::string& reason) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    reason = std::strerror(errno);
    return false;
  }
  // errno is saved before fclose, which may overwrite it. The close is part of the check because
  // stdio buffers the text, and a full disk may show up only when the buffer is flushed. A failed
  // write leaves the partial file in place.
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int writeError = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    writeError = errno;
  }
  if (!written) reason = std::strerror(writeError);
  return written;
}

struct ProcessUsage {
  double cpuMs;
  std::uint64_t peakRssBytes;
};

// Adds user and system time for the whole process, so the camera, the host and the consumer are
// counted together. A timeval of 2 s and 500000 us counts as 2500 ms. The peak is taken to be in
// kibibytes, so 20480 becomes 20971520 bytes.
ProcessUsage readProcessUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<std::uint64_t>(usage.ru_maxrss) * 1024};
}

// Returns the options, or nothing with exitStatus set: the status of showHelp() for help, 2 for a
// bad command line. exitStatus is left untouched on success.
std::optional<DemoOptions> parseOptions(CommandArguments arguments, int& exitStatus) {
  DemoOptions options;
  CommandLine line("demo", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) {
      exitStatus = line.showHelp();
      return std::nullopt;
    }
    // The chain stops at the first reader that claims the option, so an option reaches reject()
    // only when none of them does.
    bool understood = line.number("--idle-before", options.idleBeforeSeconds, 0, 60) ||
                      line.number("--feed", options.feedSeconds, 0.5, 600) ||
                      line.number("--idle-after", options.idleAfterSeconds, 1.5, 60) ||
                      line.number("--fps", options.framesPerSecond, 1, 60) ||
                      line.text("--out", options.outputDirectory) ||
                      line.text("--memtally", options.memtallyDirectory);
    if (!understood) {
      exitStatus = line.reject();
      return std::nullopt;
    }
  }
  std::string problem;
  // The memtally folder is checked even when it is the default, and before the session starts, so
  // a wrong path costs no waiting. The check is skipped after a failed option, which has already
  // printed its own problem.
  if (!line.failed() && !isMemtallyPackage(options.memtallyDirectory, problem)) {
    std::fprintf(stderr, "velmcam demo: --memtally: %s\n", problem.c_str());
    exitStatus = 2;
    return std::nullopt;
  }
  if (line.failed()) {
    exitStatus = 2;
    return std::nullopt;
  }
  return options;
}

void printProgress(bool interactive, double elapsed, const FrameRecorder& recorder,
                   std::uint64_t& lastCount, double& lastElapsed) {
  std::uint64_t received = recorder.framesReceived();
  double rate = elapsed > lastElapsed ? static_cast<double>(received - lastCount) / (elapsed - lastElapsed) : 0.0;
  std::fprintf(stdout, "%s  %5.1f s   relayed %4llu   placeholder %4llu   %5.1f frames/s%s", interactive ? "\r" : "",
               elapsed, static_cast<unsigned long long>(recorder.framesRelayed()),
               static_cast<unsigned long long>(recorder.framesPlaceholder()), rate, interactive ? "" : "\n");
  std::fflush(stdout);
  lastCount = received;
  lastElapsed = elapsed;
}

}  // namespace

int runDemoCommand(CommandArguments arguments) {
  int exitStatus = 0;
  std::optional<DemoOptions> options = parseOptions(arguments, exitStatus);
  if (!options) return exitStatus;
  std::error_code folderError;
  // Creates missing parent folders too and accepts a folder that already exists. The separate
  // is_directory test covers a path taken by a file when no error was reported, which is why the
  // message has two endings.
  std::filesystem::create_directories(options->outputDirectory, folderError);
  if (folderError || !std::filesystem::is_directory(options->outputDirectory)) {
    std::fprintf(stderr, "velmcam demo: cannot create the folder %s: %s\n",
                 options->outputDirectory.c_str(),
                 folderError ? folderError.message().c_str() : "a file of that name is in the way");
    return 1;
  }

  const double totalSeconds = options->idleBeforeSeconds + options->feedSeconds + options->idleAfterSeconds;
  // 3 s at 30 frames/s gives 90 frames. Rounding keeps a product such as 89.9999 from losing a
  // frame.
  const auto frameCount = static_cast<std::uint64_t>(std::llround(options->feedSeconds * options->framesPerSecond));
  const auto nanoseconds = [](double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); };

  // The camera, in this process, as the camera service would start it.
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  // The service must be running before the connections below are made to it. `camera` holds the
  // provider until the command returns.
  CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());

  Ref<NSError> error;
  // Both connections carry this process's id and differ in the signing identity they present,
  // which is how one process plays two clients.
  Ref<CMIOClientConnection> consumer =
      CMIOClientConnection::connect({getpid(), std::string(kConsumerSigningID)}, &error);
  Ref<CMIOClientConnection> hostConnection =
      consumer ? CMIOClientConnection::connect({getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, &error)
               : nullptr;
  if (!consumer || !hostConnection) {
    std::fprintf(stderr, "velmcam demo: cannot connect to the camera: %s\n", error->localizedDescription().c_str());
    return 1;
  }
  std::vector<CMIODeviceInfo> devices = consumer->devices();
  std::optional<std::string> programID = findStream(devices, kProgramStreamName);
  std::optional<std::string> sinkID = findStream(devices, kSinkStreamName);
  if (!programID || !sinkID) {
    std::fprintf(stderr, "velmcam demo: the camera does not offer its two streams\n");
    return 1;
  }

  std::printf("Velm Editor Camera demo: %.1f s of placeholder, %.1f s of test pattern at %.0f frames/s, %.1f s quiet\n",
              options->idleBeforeSeconds, options->feedSeconds, options->framesPerSecond, options->idleAfterSeconds);
  // The recorder and the phase loop count from this same instant, taken before the stream opens.
  const std::uint64_t startNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  FrameRecorder recorder(startNs, nanoseconds(totalSeconds), kTimelineSlots);
  dispatch_queue_t consumerQueue = dispatch_queue_create("com.lumaferre.velmcam.demo.consumer", DISPATCH_QUEUE_SERIAL);
  // The callback runs on consumerQueue, which is serial, so record() is not entered twice at once.
  // It holds the recorder by reference, so the recorder has to outlive the stream.
  CMIOStreamClientCallbacks watching{
      consumerQueue,
      [&recorder](Ref<CMSampleBuffer> buffer, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t hostTimeNs) {
        recorder.record(buffer, hostTimeNs);
      },
      nullptr};
  if (!consumer->startStream(*programID, std::move(watching), &error)) {
    std::fprintf(stderr, "velmcam demo: cannot open the camera's output: %s\n", error->localizedDescription().c_str());
    return 1;
  }

  HostFeed host(hostConnection, *sinkID, options->framesPerSecond);
  std::unique_ptr<FrameSource> pattern = makeTestPatternSource();
  // These two flags are all that the loop and the feeder thread signal through while both run:
  // stopFeeding asks the feeder to end, and fed says that it has. `phase` belongs to the loop
  // alone.
  std::atomic<bool> stopFeeding{false};
  std::atomic<bool> fed{false};
  std::thread feeder;
  enum class Phase { before, feeding, after } phase = Phase::before;
  const bool interactive = isatty(STDOUT_FILENO) != 0;
  std::uint64_t lastCount = 0;
  double lastElapsed = 0;
  std::uint64_t ticks = 0;
  for (;;) {
    std::uint64_t nowNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    double elapsed = static_cast<double>(nowNs - startNs) / 1e9;
    if (phase == Phase::before && elapsed >= options->idleBeforeSeconds) {
      if (!host.start(&error)) {
        std::fprintf(stderr, "\nvelmcam demo: the host cannot feed the camera: %s\n", error->localizedDescription().c_str());
        return 1;
      }
      feeder = std::thread([&] {
        host.run(*pattern, frameCount, stopFeeding);
        fed.store(true);
      });
      phase = Phase::feeding;
    }
    // With the defaults the feed is due to end at 4.5 s. If the feeder has not finished by then,
    // the loop keeps passing until it has, or until 5.5 s, when the grace period runs out and it
    // is told to stop.
    bool feedOver = elapsed >= options->idleBeforeSeconds + options->feedSeconds;
    if (phase == Phase::feeding && feedOver &&
        (fed.load() ||
         nowNs - startNs >=
             nanoseconds(options->idleBeforeSeconds + options->feedSeconds) + kHostGraceNs)) {
      // The order matters: the flag lets run() return, the join makes sure nothing is still
      // sending, and the wait gives the camera up to a second to report the last frames before the
      // host stream is closed.
      stopFeeding.store(true);
      feeder.join();
      host.waitForScheduledOutputs(std::chrono::nanoseconds(kHostGraceNs));
      host.stop();
      phase = Phase::after;
    }
    // A terminal gets a fresh line on each pass; a file or pipe gets one on every tenth, about one
    // a second.
    if (interactive || ticks % 10 == 0) printProgress(interactive, elapsed, recorder, lastCount, lastElapsed);
    ++ticks;
    // Waiting for Phase::after as well means the loop cannot end with the feeder thread unjoined,
    // even when the feed runs late.
    if (elapsed >= totalSeconds && phase == Phase::after) break;
    std::this_thread::sleep_for(kProgressInterval);
  }
  consumer->stopStream(*programID, nullptr);
  // Returns only after the callbacks queued ahead of it have run, so summarize() and the picture
  // writers below do not race with record().
  dispatch_sync(consumerQueue, [] {});
  if (interactive) std::printf("\n");

  FrameRecorder::Summary summary = recorder.summarize();
  // Usage and footprint are read before the pictures are written, so that encoding them does not
  // count toward the session's figures.
  ProcessUsage usage = readProcessUsage();
  Footprint footprint = readFootprint(options->memtallyDirectory, getpid());
  const std::filesystem::path out(options->outputDirectory);
  // A file that cannot be written is noted rather than ending the command, so the others are still
  // written and the table still printed.
  std::vector<std::string> failures;
  std::string reason;
  if (!recorder.writePlaceholder(out / "placeholder.png", reason))
    failures.push_back("placeholder.png: " + reason);
  if (!recorder.writeRelayed(out / "relayed.png", reason))
    failures.push_back("relayed.png: " + reason);
  if (!recorder.writeTimeline(out / "timeline.png", reason))
    failures.push_back("timeline.png: " + reason);

  // The next member is appended directly, so jsonMembers() has to end its text with a comma and a
  // newline.
  std::string json = "{\n" + FrameRecorder::jsonMembers(summary, "  ");
  json += "  \"frames_fed\": " + std::to_string(host.framesSent()) + ",\n";
  json += "  \"frames_dropped_by_host\": " +
          std::to_string(host.framesDroppedQueueFull() + host.framesDroppedNoBufferFree()) + ",\n";
  json += "  \"scheduled_outputs\": " + std::to_string(host.scheduledOutputs()) + ",\n";
  json += "  \"cpu_ms\": " + jsonNumber(usage.cpuMs) + ",\n";
  json += "  \"peak_rss_bytes\": " + std::to_string(usage.peakRssBytes) + ",\n";
  json += "  \"footprint_bytes\": " + jsonNumber(footprint.bytes) + "\n";
  json += "}\n";
  if (!writeTextFile(out / "summary.json", json, reason))
    failures.push_back("summary.json: " + reason);

  auto row = [](const char* name, const std::string& value) { std::printf("  %-34s %s\n", name, value.c_str()); };
  std::printf("\n");
  row("frames received", std::to_string(summary.framesReceived));
  row("frames relayed (fed by the host)",
      std::to_string(summary.framesRelayed) + " of " + std::to_string(host.framesSent()));
  row("placeholder frames before / after", std::to_string(summary.placeholderBeforeRelay) + " / " +
                                               std::to_string(summary.placeholderAfterRelay));
  row("first frame after", shown(summary.firstFrameMs, "ms", "no frame arrived"));
  row("placeholder back after", shown(summary.placeholderResumedAfterMs, "ms", "not seen"));
  // The median decides for both percentiles: without it the row says that no frame was relayed.
  row("relay latency p50 / p99",
      summary.latencyUsP50
          ? shown(summary.latencyUsP50, "us", "") + " / " + shown(summary.latencyUsP99, "us", "")
          : "no relayed frame");
  row("CPU time", shown(usage.cpuMs, "ms", ""));
  // Whole-number division rounds down: 52000000 bytes print as 49 MiB.
  row("peak resident memory", std::to_string(usage.peakRssBytes / (1024 * 1024)) + " MiB");
  row("physical footprint (memtally)",
      footprint.bytes ? std::to_string(*footprint.bytes / (1024 * 1024)) + " MiB" : "not read");
  // Flushed so that the table comes before the messages on standard error when both go to the same
  // place.
  std::fflush(stdout);
  if (!footprint.bytes)
    std::fprintf(stderr, "\nvelmcam demo: footprint not read: %s\n", footprint.problem.c_str());
  hostConnection->disconnect();
  consumer->disconnect();
  for (const std::string& failure : failures) {
    std::fprintf(stderr, "velmcam demo: cannot write %s/%s\n", options->outputDirectory.c_str(),
                 failure.c_str());
  }
  // At least one frame of each kind is required. A session that misses one exits with 1 even
  // though its files are on disk.
  bool bothKinds = summary.framesRelayed > 0 && summary.framesPlaceholder > 0;
  if (!bothKinds) {
    std::fprintf(
        stderr, "velmcam demo: the consumer did not see both the placeholder and relayed frames\n");
  }
  if (!failures.empty() || !bothKinds) return 1;
  std::printf("\n  wrote %s/{placeholder,relayed,timeline}.png and summary.json\n",
              options->outputDirectory.c_str());
  return 0;
}
