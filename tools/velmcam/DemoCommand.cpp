#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "CommandLine.h"
#include "Commands.h"
#include "DemoHost.h"
#include "DemoRecorder.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgramStreamName = "Velm Editor Camera \u2014 Program";
constexpr std::string_view kSinkStreamName = "Velm Editor Camera \u2014 Sink";
constexpr std::string_view kConsumerSigningID = "com.lumaferre.velmcam.demo.consumer";
constexpr std::size_t kTimelineSlots = 20;
constexpr auto kProgressInterval = 100ms;
// How long the host may take to see its last frames reported back before it stops anyway.
constexpr std::uint64_t kHostGraceNs = NSEC_PER_SEC;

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
    "returns. Writes pictures and a summary to the output folder.\n\n"
    "  --idle-before SECONDS  quiet time before the host feeds (default 1.5)\n"
    "  --feed SECONDS         how long the host feeds (default 3)\n"
    "  --idle-after SECONDS   quiet time after the feed (default 1.5)\n"
    "  --fps N                the host's frame rate (default 30)\n"
    "  --out DIR              output folder (default velmcam-demo)\n"
    "  --memtally DIR         the memtally package that reads the footprint (default: this checkout's)\n";

std::optional<std::string> findStream(const std::vector<CMIODeviceInfo>& devices, std::string_view name) {
  for (const CMIODeviceInfo& device : devices) {
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.localizedName == name) return stream.streamID;
    }
  }
  return std::nullopt;
}

// The footprint of this process as the memtally addon reads it from Node; nothing when
// Node or the built addon is not there.
std::optional<std::uint64_t> readFootprintThroughNode(const std::string& memtallyDirectory) {
  int output[2];
  if (pipe(output) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  std::string script =
      "const memtally = require(process.argv[1]);"
      "process.stdout.write(String(memtally.physFootprint(Number(process.argv[2]))));";
  std::string pid = std::to_string(getpid());
  std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>("-e"), script.data(),
                          const_cast<char*>(memtallyDirectory.c_str()), pid.data(), nullptr};
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  std::string answer;
  if (spawned == 0) {
    char chunk[64];
    ssize_t got = 0;
    while ((got = read(output[0], chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(got));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer.clear();
  }
  close(output[0]);
  std::optional<std::uint64_t> bytes = parseUnsigned(answer);
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

std::string jsonNumber(std::optional<double> value) {
  if (!value) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *value);
  return text;
}

std::string jsonNumber(std::optional<std::uint64_t> value) { return value ? std::to_string(*value) : "null"; }

struct ProcessUsage {
  double cpuMs;
  std::uint64_t peakRssBytes;
};

ProcessUsage readProcessUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<std::uint64_t>(usage.ru_maxrss) * 1024};
}

std::optional<DemoOptions> parseOptions(CommandArguments arguments, int& exitStatus) {
  DemoOptions options;
  CommandLine line("demo", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) {
      exitStatus = line.showHelp();
      return std::nullopt;
    }
    bool understood = line.seconds("--idle-before", options.idleBeforeSeconds) ||
                      line.seconds("--feed", options.feedSeconds) ||
                      line.seconds("--idle-after", options.idleAfterSeconds) ||
                      line.positiveNumber("--fps", options.framesPerSecond) ||
                      line.text("--out", options.outputDirectory) ||
                      line.text("--memtally", options.memtallyDirectory);
    if (!understood) {
      exitStatus = line.reject();
      return std::nullopt;
    }
  }
  if (line.failed()) {
    exitStatus = 2;
    return std::nullopt;
  }
  return options;
}

void printProgress(bool interactive, double elapsed, const DemoRecorder& recorder, std::uint64_t& lastCount,
                   double& lastElapsed) {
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
  std::error_code ignored;
  std::filesystem::create_directories(options->outputDirectory, ignored);
  if (!std::filesystem::is_directory(options->outputDirectory)) {
    std::fprintf(stderr, "velmcam demo: cannot create the folder %s\n", options->outputDirectory.c_str());
    return 1;
  }

  const double totalSeconds = options->idleBeforeSeconds + options->feedSeconds + options->idleAfterSeconds;
  const auto frameCount = static_cast<std::uint64_t>(std::llround(options->feedSeconds * options->framesPerSecond));
  const auto nanoseconds = [](double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); };

  // The camera, in this process, as the camera service would start it.
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());

  Ref<NSError> error;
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
  const std::uint64_t startNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  DemoRecorder recorder(startNs, nanoseconds(totalSeconds), kTimelineSlots);
  dispatch_queue_t consumerQueue = dispatch_queue_create("com.lumaferre.velmcam.demo.consumer", DISPATCH_QUEUE_SERIAL);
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

  DemoHost host(hostConnection, *sinkID, options->framesPerSecond, frameCount);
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
      phase = Phase::feeding;
    }
    bool feedOver = elapsed >= options->idleBeforeSeconds + options->feedSeconds;
    if (phase == Phase::feeding && feedOver &&
        (host.finished().wait_for(0s) == std::future_status::ready ||
         nowNs - startNs >= nanoseconds(options->idleBeforeSeconds + options->feedSeconds) + kHostGraceNs)) {
      host.stop();
      phase = Phase::after;
    }
    if (interactive || ticks % 10 == 0) printProgress(interactive, elapsed, recorder, lastCount, lastElapsed);
    ++ticks;
    if (elapsed >= totalSeconds && phase == Phase::after) break;
    std::this_thread::sleep_for(kProgressInterval);
  }
  consumer->stopStream(*programID, nullptr);
  dispatch_sync(consumerQueue, [] {});
  if (interactive) std::printf("\n");

  DemoRecorder::Summary summary = recorder.summarize();
  ProcessUsage usage = readProcessUsage();
  std::optional<std::uint64_t> footprint = readFootprintThroughNode(options->memtallyDirectory);
  const std::filesystem::path out(options->outputDirectory);
  bool pictures = recorder.writePlaceholder(out / "placeholder.png") && recorder.writeRelayed(out / "relayed.png") &&
                  recorder.writeTimeline(out / "timeline.png");

  std::ofstream json(out / "summary.json");
  json << "{\n"
       << "  \"frames_received\": " << summary.framesReceived << ",\n"
       << "  \"frames_relayed\": " << summary.framesRelayed << ",\n"
       << "  \"frames_placeholder\": " << summary.framesPlaceholder << ",\n"
       << "  \"frames_placeholder_before_relay\": " << summary.placeholderBeforeRelay << ",\n"
       << "  \"frames_placeholder_after_relay\": " << summary.placeholderAfterRelay << ",\n"
       << "  \"frames_fed\": " << host.framesEnqueued() << ",\n"
       << "  \"frames_dropped_by_host\": " << host.framesDropped() << ",\n"
       << "  \"scheduled_outputs\": " << host.scheduledOutputs() << ",\n"
       << "  \"first_frame_ms\": " << jsonNumber(summary.firstFrameMs) << ",\n"
       << "  \"placeholder_resumed_after_ms\": " << jsonNumber(summary.placeholderResumedAfterMs) << ",\n"
       << "  \"latency_us_p50\": " << jsonNumber(summary.latencyUsP50) << ",\n"
       << "  \"latency_us_p99\": " << jsonNumber(summary.latencyUsP99) << ",\n"
       << "  \"cpu_ms\": " << jsonNumber(std::optional<double>(usage.cpuMs)) << ",\n"
       << "  \"peak_rss_bytes\": " << usage.peakRssBytes << ",\n"
       << "  \"footprint_bytes\": " << jsonNumber(footprint) << "\n"
       << "}\n";
  json.close();

  auto row = [](const char* name, const std::string& value) { std::printf("  %-34s %s\n", name, value.c_str()); };
  std::printf("\n");
  row("frames received", std::to_string(summary.framesReceived));
  row("frames relayed (fed by the host)",
          std::to_string(summary.framesRelayed) + " of " + std::to_string(host.framesEnqueued()));
  row("placeholder frames before / after",
          std::to_string(summary.placeholderBeforeRelay) + " / " + std::to_string(summary.placeholderAfterRelay));
  row("first frame after", jsonNumber(summary.firstFrameMs) + " ms");
  row("placeholder back after", jsonNumber(summary.placeholderResumedAfterMs) + " ms");
  row("relay latency p50 / p99", jsonNumber(summary.latencyUsP50) + " / " + jsonNumber(summary.latencyUsP99) + " us");
  row("CPU time", jsonNumber(std::optional<double>(usage.cpuMs)) + " ms");
  row("peak resident memory", std::to_string(usage.peakRssBytes / (1024 * 1024)) + " MiB");
  row("physical footprint (memtally)",
      footprint ? std::to_string(*footprint / (1024 * 1024)) + " MiB" : std::string("not read: build native/memtally"));
  if (pictures) {
    std::printf("\n  wrote %s/{placeholder,relayed,timeline}.png and summary.json\n", options->outputDirectory.c_str());
  } else {
    std::fprintf(stderr, "\nvelmcam demo: the session did not show both kinds of frame; see %s/summary.json\n",
                 options->outputDirectory.c_str());
  }
  hostConnection->disconnect();
  consumer->disconnect();
  return pictures ? 0 : 1;
}
