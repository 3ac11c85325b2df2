/*
 * Watches the camera's program stream as a consumer and reports what arrived, as a summary,
 * pictures or JSON. Frames come in on a serial queue, where Watcher hands each one it takes to the
 * FrameRecorder and copies requested snapshots to a second queue that encodes them. Meanwhile the
 * main thread polls the limits, shows progress and checks that the service still answers. The
 * order at the end matters: taking frames stops, the stream closes, the frame queue is drained,
 * then the snapshot queue, and after that the results are read and written.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "FrameRecorder.h"
#include "Interruption.h"
#include "JsonText.h"
#include "PngFile.h"
#include "RunningCamera.h"

namespace {

const char* kUsage =
    "usage: velmcam record [options]\n\n"
    "Watches the running camera's output, \"Velm Editor Camera \u2014 Program\", as any camera\n"
    "consumer would, and says what arrives: placeholder or relayed frames (those velmcam feed\n"
    "numbers), the rate, gaps, and latency. Records until the time or the count is reached,\n"
    "or Ctrl-C, then prints a summary.\n\n"
    "  --seconds S       stop after S seconds, 0.1 to 86400\n"
    "  --frames N        stop after N frames, 1 to 10000000\n"
    "  --png-every N     write every Nth frame as frame-NNNNNN.png in --png-dir, N from 1 to "
    "1000000\n"
    "  --png-dir DIR     where --png-every writes (default: the current folder)\n"
    "  --png-last FILE   write the last frame that arrived to FILE\n"
    "  --pictures DIR    write placeholder.png, relayed.png and timeline.png to DIR (needs "
    "--seconds)\n"
    "  --json            print the summary as JSON\n"
    "  --socket PATH     the camera service's socket (default: the one this user runs)\n";

constexpr std::string_view kConsumerSigningID = "com.lumaferre.velmcam.record";
// The recorder gets this number with --pictures and 0 without it.
constexpr std::size_t kTimelineSlots = 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(500);
// Copies of frames waiting to be written as PNGs (8 MB each at 1920 x 1080): writing one
// takes longer than a frame lasts, so beyond these a snapshot is skipped, not queued.
constexpr std::uint64_t kMostSnapshotsWaiting = 8;

struct RecordOptions {
  // Seconds and frames may both be absent; then an interruption or the loss of the service ends
  // the recording.
  RunLength length;
  // 0 means no snapshots; the option itself takes 1 or more.
  std::uint64_t pngEvery = 0;
  std::string pngDirectory = ".";
  std::string pngLast;
  std::string picturesDirectory;
  bool json = false;
  std::string socketPath;
};

// Returns nothing when the command is to end at once, with the status to end with in `exitStatus`:
// that of the help or of the rejected argument, or 2. When options do come back, `exitStatus`
// carries no meaning.
std::optional<RecordOptions> parseOptions(CommandArguments arguments, int& exitStatus) {
  RecordOptions options;
  CommandLine line("record", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) {
      exitStatus = line.showHelp();
      return std::nullopt;
    }
    if (!(line.runLength(options.length) ||
          line.count("--png-every", options.pngEvery, 1, 1'000'000) ||
          line.text("--png-dir", options.pngDirectory) ||
          line.text("--png-last", options.pngLast) ||
          line.text("--pictures", options.picturesDirectory) || line.flag("--json", options.json) ||
          line.text("--socket", options.socketPath))) {
      exitStatus = line.reject();
      return std::nullopt;
    }
  }
  exitStatus = 2;
  if (line.failed()) return std::nullopt;
  // The recorder is given the duration when it is made, along with the timeline's slots; without
  // --seconds that duration would be 0.
  if (!options.picturesDirectory.empty() && !options.length.seconds) {
    std::fprintf(stderr, "velmcam record: --pictures needs --seconds\n\n%s", kUsage);
    return std::nullopt;
  }
  return options;
}

// A folder that exists already is not an error, and missing parent folders are made as well.
bool makeFolder(const std::string& path, std::string& reason) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) reason = error.message();
  return !error;
}

// A frame's pixels, copied so that the delivered buffer goes back to the camera at once.
struct Snapshot {
  // Whole rows of bytesPerRow bytes, including padding at their ends if the buffer has it. Without
  // padding, 1920 x 1080 takes 7680 bytes a row and 8,294,400 in all.
  std::vector<std::uint8_t> pixels;
  int width;
  int height;
  int bytesPerRow;
};

// The result is shared so that copying the task that carries it copies a pointer and not megabytes
// of pixels. The buffer stays locked until the pixels have been copied.
std::shared_ptr<Snapshot> copyPicture(CVPixelBufferRef buffer) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  auto snapshot = std::make_shared<Snapshot>(
      Snapshot{{}, static_cast<int>(CVPixelBufferGetWidth(buffer)),
               static_cast<int>(CVPixelBufferGetHeight(buffer)),
               static_cast<int>(CVPixelBufferGetBytesPerRow(buffer))});
  snapshot->pixels.assign(base, base + static_cast<std::size_t>(snapshot->bytesPerRow) *
                                           static_cast<std::size_t>(snapshot->height));
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return snapshot;
}

// What the consumer's queue does with each frame besides recording it: says when the kind
// of frame changes, and hands the snapshots asked for to a queue of their own, which
// encodes them while the next frames arrive. Frames that come once the count is reached
// or the recording stopped are not taken.
class Watcher {
 public:
  // Keeps references to the options and the recorder, so both must outlive the watcher. Snapshot
  // tasks hold `this`, so finishWriting must be called before the watcher goes once frames have
  // been taken.
  Watcher(const RecordOptions& options, FrameRecorder& recorder, std::uint64_t startNs)
      : options_(options),
        recorder_(recorder),
        startNs_(startNs),
        writer_(dispatch_queue_create("com.lumaferre.velmcam.record.png", DISPATCH_QUEUE_SERIAL)) {}

  // Runs on the consumer's serial queue, one frame at a time, which is why lastWasRelayed_ needs
  // no lock.
  void arrived(const Ref<CMSampleBuffer>& buffer, std::uint64_t hostTimeNs) {
    if (stopped_.load()) return;
    // The main loop looks at the count about every 10 ms, in which more frames can arrive.
    // Checking here keeps the limit exact: with --frames 100, the 101st frame finds 100 recorded
    // and is turned away.
    if (options_.length.frames && recorder_.framesReceived() >= *options_.length.frames) return;
    std::optional<std::uint64_t> silenceNs = recorder_.record(buffer, hostTimeNs);
    // Read after record, so that the number includes this frame and snapshot names start from 1,
    // not 0.
    const std::uint64_t count = recorder_.framesReceived();
    const std::optional<std::int64_t> index = frameIndexOf(buffer.get());
    // Frames from the feed carry a number and the placeholder carries none, so having one is what
    // tells them apart.
    const bool relayed = index.has_value();
    const double at = static_cast<double>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - startNs_) / 1e9;
    if (silenceNs)
      noteLine("%7.2f s  a gap: nothing for %.0f ms", at, static_cast<double>(*silenceNs) / 1e6);
    // Empty until the first frame, so that the first frame is announced too, whichever kind it is.
    if (!lastWasRelayed_ || *lastWasRelayed_ != relayed) {
      lastWasRelayed_ = relayed;
      if (relayed) {
        noteLine("%7.2f s  relayed frames from the host, from its frame %lld", at,
                 static_cast<long long>(*index));
      } else {
        noteLine("%7.2f s  placeholder", at);
      }
    }
    CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(buffer.get());
    // A frame without a picture has been recorded by now; it is left out of the snapshots alone.
    if (!pixels) return;
    // With --png-every 30 this picks frames 30, 60, 90 and so on.
    if (options_.pngEvery && count % options_.pngEvery == 0) {
      // The counter goes down once a file has been written, so the snapshot being encoded counts
      // as waiting too. Additions happen on this one queue, so nothing can slip in between the
      // test and the increment and push it past the limit.
      if (snapshotsWaiting_.load() >= kMostSnapshotsWaiting) {
        snapshotsSkipped_.fetch_add(1);
      } else {
        snapshotsWaiting_.fetch_add(1);
        char name[32];
        std::snprintf(name, sizeof name, "frame-%06llu.png", static_cast<unsigned long long>(count));
        // The capture makes its copy here, before the task is queued, while the delivered buffer
        // is still held; the writer's queue never touches the camera's memory.
        dispatch_async(writer_, [this, snapshot = copyPicture(pixels),
                                 path = (std::filesystem::path(options_.pngDirectory) / name).string()] {
          write(*snapshot, path);
          snapshotsWaiting_.fetch_sub(1);
        });
      }
    }
    // Keeps a reference, not a copy, so one delivered buffer stays in use until the next frame
    // replaces it.
    if (!options_.pngLast.empty()) {
      std::lock_guard guard(lock_);
      last_ = Ref<CVPixelBuffer>::retain(pixels);
    }
  }

  // No frame is taken from now on.
  void stop() { stopped_.store(true); }
  // Waits until every snapshot handed over is written.
  void finishWriting() { dispatch_sync(writer_, [] {}); }

  // Hands out a reference taken under the lock, so the picture stays valid for the caller even if
  // a newer one takes its place.
  Ref<CVPixelBuffer> lastPicture() {
    std::lock_guard guard(lock_);
    return last_;
  }
  bool pngFailed() const { return failedPng_.load(); }
  std::uint64_t snapshotsSkipped() const { return snapshotsSkipped_.load(); }

  // A line of its own, on standard error, past the progress line.
  template <typename... Values>
  void noteLine(const char* format, Values... values) {
    // The lock is held for the whole line, because the frame queue, the writer's queue and the
    // main thread can all print.
    std::lock_guard guard(printLock_);
    // Returns to the start of the line and erases it, so that the note takes the place of the
    // progress line, which is drawn again at the next step.
    std::fprintf(stderr, "%s", progressShown_ ? "\r\033[K" : "");
    std::fprintf(stderr, format, values...);
    std::fprintf(stderr, "\n");
    progressShown_ = false;
  }
  // The rate is over the time since the last progress line.
  void progress(bool interactive, double elapsed) {
    std::lock_guard guard(printLock_);
    const std::uint64_t received = recorder_.framesReceived();
    // For example, 15 more frames over the last 0.5 s give 30.0 frames/s. The comparison keeps the
    // division away from an interval of zero.
    const double rate = elapsed > progressAt_ ? static_cast<double>(received - progressCount_) /
                                                    (elapsed - progressAt_)
                                              : 0.0;
    // On a terminal the line is drawn over the previous one; in a file or a pipe each progress
    // report gets a line of its own.
    std::fprintf(stderr, "%s  %7.1f s   relayed %6llu   placeholder %6llu   %5.1f frames/s%s",
                 interactive ? "\r" : "", elapsed,
                 static_cast<unsigned long long>(recorder_.framesRelayed()),
                 static_cast<unsigned long long>(recorder_.framesPlaceholder()), rate,
                 interactive ? "" : "\n");
    progressShown_ = interactive;
    progressCount_ = received;
    progressAt_ = elapsed;
  }
  void endProgress() {
    std::lock_guard guard(printLock_);
    // Ends the progress line that is still open, so that later messages start on a fresh line.
    if (progressShown_) std::fprintf(stderr, "\n");
    progressShown_ = false;
  }

 private:
  // On the writer's queue.
  void write(const Snapshot& snapshot, const std::string& path) {
    // Cairo asks for a pointer it may write through, but making the PNG just reads the pixels,
    // hence the cast. The surface borrows them, so the snapshot must outlive it.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(snapshot.pixels.data()), CAIRO_FORMAT_ARGB32, snapshot.width,
        snapshot.height, snapshot.bytesPerRow);
    std::string reason;
    // The exchange lets the first failure alone be printed; a full disk would otherwise bring a
    // message for each snapshot. The flag stays set and makes the command end with 1.
    if (!writePng(surface, path, reason) && !failedPng_.exchange(true)) {
      noteLine("velmcam record: cannot write %s: %s", path.c_str(), reason.c_str());
    }
    cairo_surface_destroy(surface);
  }

  const RecordOptions& options_;
  FrameRecorder& recorder_;
  std::uint64_t startNs_;
  dispatch_queue_t writer_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> snapshotsWaiting_{0};
  std::atomic<std::uint64_t> snapshotsSkipped_{0};
  std::optional<bool> lastWasRelayed_;  // on the consumer's queue
  std::atomic<bool> failedPng_{false};
  std::mutex lock_;
  Ref<CVPixelBuffer> last_;  // under lock_
  std::mutex printLock_;
  bool progressShown_ = false;  // under printLock_
  std::uint64_t progressCount_ = 0;  // under printLock_
  double progressAt_ = 0;            // under printLock_
};

// `format` must take exactly one double; a text longer than 47 characters is cut.
std::string shown(std::optional<double> value, const char* format, const char* absent) {
  if (!value) return absent;
  char text[48];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

// Values that could not be measured are shown as words, so that a missing one is not read as 0. In
// the two latency rows the p50 decides whether there is anything to show.
void printSummary(const FrameRecorder::Summary& summary) {
  auto row = [](const char* name, const std::string& value) {
    std::printf("  %-30s %s\n", name, value.c_str());
  };
  row("frames received", std::to_string(summary.framesReceived));
  row("relayed / placeholder",
      std::to_string(summary.framesRelayed) + " / " + std::to_string(summary.framesPlaceholder));
  row("rate, first to last frame", shown(summary.framesPerSecond, "%.1f frames/s", "fewer than two frames"));
  row("gaps (over two frame times)", std::to_string(summary.gaps));
  row("relayed frames missing", std::to_string(summary.relayedFramesMissing));
  row("first frame after", shown(summary.firstFrameMs, "%.1f ms", "no frame arrived"));
  row("placeholder back after", shown(summary.placeholderResumedAfterMs, "%.1f ms", "not seen"));
  row("host to here p50 / p99", summary.latencyUsP50
                                    ? shown(summary.latencyUsP50, "%.0f us", "") + " / " +
                                          shown(summary.latencyUsP99, "%.0f us", "")
                                    : "no relayed frame");
  row("camera to here p50 / p99", summary.deliveryUsP50
                                      ? shown(summary.deliveryUsP50, "%.0f us", "") + " / " +
                                            shown(summary.deliveryUsP99, "%.0f us", "")
                                      : "no frame");
}

}  // namespace

int runRecordCommand(CommandArguments arguments) {
  int exitStatus = 0;
  std::optional<RecordOptions> options = parseOptions(arguments, exitStatus);
  if (!options) return exitStatus;
  std::string reason;
  // Made before the camera is opened, so that an unusable path is reported at once and not after a
  // long recording.
  for (const std::string* folder : {&options->picturesDirectory, &options->pngDirectory}) {
    if (!folder->empty() && !makeFolder(*folder, reason)) {
      std::fprintf(stderr, "velmcam record: cannot create the folder %s: %s\n", folder->c_str(),
                   reason.c_str());
      return 1;
    }
  }
  // Installed before connecting, so that a Ctrl-C during the setup is still noticed when the loop
  // begins.
  const std::atomic<bool>& interrupted = stopOnInterruption();
  Ref<CMIOClientConnection> camera = connectToRunningCamera(
      "record", options->socketPath, {getpid(), std::string(kConsumerSigningID)});
  if (!camera) return 1;
  std::optional<std::string> programID = findStream(camera->devices(), kProgramStreamName);
  if (!programID) {
    std::fprintf(stderr, "velmcam record: the camera has no stream \"%s\"\n",
                 std::string(kProgramStreamName).c_str());
    return 1;
  }

  // Taken before the stream is opened, so the times counted from here include the opening.
  const std::uint64_t startNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  const std::uint64_t durationNs =
      options->length.seconds ? static_cast<std::uint64_t>(*options->length.seconds * 1e9) : 0;
  FrameRecorder recorder(startNs, durationNs,
                         options->picturesDirectory.empty() ? 0 : kTimelineSlots);
  Watcher watcher(*options, recorder, startNs);
  // Serial, because the watcher relies on frames coming one after another.
  dispatch_queue_t queue =
      dispatch_queue_create("com.lumaferre.velmcam.record", DISPATCH_QUEUE_SERIAL);
  CMIOStreamClientCallbacks callbacks{
      queue,
      [&watcher](Ref<CMSampleBuffer> buffer, CMIOExtensionStreamDiscontinuityFlags,
                 std::uint64_t hostTimeNs) { watcher.arrived(buffer, hostTimeNs); },
      nullptr};
  Ref<NSError> error;
  if (!camera->startStream(*programID, std::move(callbacks), &error)) {
    std::fprintf(stderr, "velmcam record: cannot open the camera's output: %s\n",
                 error ? error->localizedDescription().c_str() : "no reason given");
    return 1;
  }

  const bool interactive = isatty(STDERR_FILENO) != 0;
  auto elapsedNs = [&] { return clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - startNs; };
  std::uint64_t nextProgressNs = 0;
  bool serviceGone = false;
  // Polls every 10 ms or so, which means that the end of --seconds may be noticed that much late.
  while (!interrupted.load()) {
    if (options->length.seconds && elapsedNs() >= durationNs) break;
    if (options->length.frames && recorder.framesReceived() >= *options->length.frames) break;
    if (elapsedNs() >= nextProgressNs) {
      watcher.progress(interactive, static_cast<double>(elapsedNs()) / 1e9);
      // Moves on from the planned time and not from now, so that small delays do not add up: lines
      // are due at 0, 0.5, 1.0 s and so on.
      nextProgressNs += std::chrono::nanoseconds(kProgressInterval).count();
      // A question the camera always answers while it is there.
      serviceGone = !camera->streamProperties(*programID, {}, nullptr);
      // Without the service a frame limit might never be reached, so the loop ends here; what was
      // recorded is still summarized before the command ends with 1.
      if (serviceGone) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Refuses new frames before the time is read, so that closing the stream adds neither frames nor
  // seconds to the result.
  watcher.stop();
  const double recordedSeconds = static_cast<double>(elapsedNs()) / 1e9;
  camera->stopStream(*programID, nullptr);
  // An empty task on the serial queue returns after the deliveries queued before it have run.
  dispatch_sync(queue, [] {});
  camera->disconnect();
  watcher.endProgress();
  // Comes after the frame queue is drained, since a frame still being handled there could hand
  // over another snapshot.
  watcher.finishWriting();

  FrameRecorder::Summary summary = recorder.summarize();
  bool failed = watcher.pngFailed();
  // The `written` argument is worked out before the call, so by the time this prints, `reason`
  // holds the words of that very attempt. A failure is noted and the other files are still tried.
  auto write = [&](const std::string& name, bool written) {
    if (written) return;
    std::fprintf(stderr, "velmcam record: cannot write %s: %s\n", name.c_str(), reason.c_str());
    failed = true;
  };
  if (!options->pngLast.empty()) {
    Ref<CVPixelBuffer> last = watcher.lastPicture();
    // Set ahead for the case without a picture: the && below then skips writePng, and this text is
    // what gets printed.
    reason = "no frame arrived";
    write(options->pngLast, last && writePng(last.get(), options->pngLast, reason));
  }
  if (!options->picturesDirectory.empty()) {
    const std::filesystem::path folder(options->picturesDirectory);
    write((folder / "timeline.png").string(),
          recorder.writeTimeline(folder / "timeline.png", reason));
    // Watching only the placeholder, or only a host's frames, is a normal session.
    if (summary.framesPlaceholder) {
      write((folder / "placeholder.png").string(),
            recorder.writePlaceholder(folder / "placeholder.png", reason));
    } else {
      std::fprintf(stderr, "velmcam record: no placeholder frame arrived: no placeholder.png\n");
    }
    if (summary.framesRelayed) {
      write((folder / "relayed.png").string(),
            recorder.writeRelayed(folder / "relayed.png", reason));
    } else {
      std::fprintf(stderr, "velmcam record: no host fed the camera: no relayed.png\n");
    }
  }
  if (options->json) {
    std::string json = "{\n" + FrameRecorder::jsonMembers(summary, "  ");
    // The last member of the object, hence no comma after it.
    json += "  \"seconds_recording\": " + jsonNumber(recordedSeconds) + "\n}\n";
    std::fputs(json.c_str(), stdout);
  } else {
    printSummary(summary);
  }
  // Pushes the summary out before the messages below, which go to standard error, so that the
  // order holds when both end up in one place.
  std::fflush(stdout);
  // Skipped snapshots are mentioned but do not change the exit status.
  if (std::uint64_t skipped = watcher.snapshotsSkipped()) {
    std::fprintf(stderr,
                 "velmcam record: %llu snapshots of --png-every skipped: frames came faster than "
                 "PNGs are written\n",
                 static_cast<unsigned long long>(skipped));
  }
  if (serviceGone) {
    std::fprintf(stderr, "velmcam record: the camera service went away after %.1f s\n",
                 recordedSeconds);
    return 1;
  }
  if (summary.framesReceived == 0) {
    std::fprintf(stderr, "velmcam record: no frame arrived\n");
    return 1;
  }
  // A lost service, no frames and an unwritten file come before an interruption. Ctrl-C, signal 2,
  // therefore gives 130 when all else went well and 1 otherwise.
  if (failed) return 1;
  return interruptionExitStatus();
}
