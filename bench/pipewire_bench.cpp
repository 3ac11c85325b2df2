// The camera as a PipeWire node, against a plain PipeWire producer feeding the same
// consumer (GStreamer's pipewiresrc into a fakesink) with no camera logic. Each side runs
// against a private daemon of its own. Prints one line of JSON: every figure.
//
// Latency: one frame in flight at a time, 30 a second on each, the two taking turns; from
// the host's enqueue (the floor: from the moment its frame is ready, before its one copy
// into a PipeWire buffer) to GStreamer reporting the buffer. Service CPU: the camera's own
// executable serving the placeholder to one PipeWire consumer. Conversion: the camera's
// executable relaying a host's frames to a consumer that asked for NV12, against libyuv
// converting frames of the same size at the same pace in this process.

#include <libyuv/convert_from_argb.h>
#include <pipewire/pipewire.h>
#include <time.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreMediaIO/Service/CMIOServiceTesting.h"
#include "FigureLine.h"
#include "Measurements.h"
#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/PipeWire/CMIOPipeWireBridge.h"
#include "VelmCameraIdentifiers.h"
#include "VelmCameraProviderSource.h"
#include "support/GStreamerConsumer.h"
#include "support/MediaSamples.h"
#include "support/PipeWireDaemon.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using namespace std::chrono_literals;
using test_support::GStreamerConsumer;
using test_support::PipeWireDaemon;
using test_support::PrivateRuntimeDir;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kStride = kWidth * 4;
constexpr std::size_t kFrameBytes = std::size_t{kStride} * kHeight;
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 300;
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr auto kServiceSeconds = 10s;
const std::string kCameraNode = "velm-editor-camera-program";
const std::string kFloorNode = "plain-producer";
const std::string kSinkStreamID = "2E5F6A71-9B83-4CA4-B2D6-3F4A5B6C7D8E";

std::map<std::string, double> figures;

GStreamerConsumer::Options reportingConsumer() {
  return {.downstream = {"!", "video/x-raw,format=BGRA,width=1920,height=1080", "!", "fakesink",
                         "silent=false", "sync=false"},
          .reportFrames = true};
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// One route from a picture to GStreamer: `send` hands frame `index` to PipeWire (through
// the camera, or straight), `consumer` reports it.
struct Route {
  GStreamerConsumer* consumer;
  std::function<void(int index)> send;
  std::vector<double> latenciesMs{};
};

// Frames at 30 a second on each route in turn, so that both see the same machine; each
// frame is sent once the last one reached GStreamer. Returns nothing; fills latenciesMs.
void pace(std::vector<Route*> routes, int frames, bool measure) {
  auto next = Clock::now();
  for (int index = 0; index < frames; ++index) {
    for (Route* route : routes) {
      std::this_thread::sleep_until(next);
      next += kFrameInterval / static_cast<int>(routes.size());
      auto sentAt = Clock::now();
      route->send(index);
      // A frame lost on the way is no latency; the next frame is well within the wait.
      std::optional<GStreamerConsumer::Frame> frame = route->consumer->nextFrame(500ms);
      if (frame && measure) route->latenciesMs.push_back(milliseconds(frame->arrivedAt - sentAt));
    }
  }
}

void record(const std::string& name, const std::vector<double>& latenciesMs) {
  figures[name + "_ms_p50"] = percentile(latenciesMs, 0.50);
  figures[name + "_ms_p99"] = percentile(latenciesMs, 0.99);
}

// ---- The floor: a plain producer node ------------------------------------------------

// The least a camera node does: offers the one format, drives, and per frame copies the
// picture into a PipeWire buffer with a header and triggers a cycle.
class PlainProducer {
 public:
  PlainProducer() {
    loop_ = pw_thread_loop_new("plain-producer", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
      pw_thread_loop_unlock(loop_);
      throw std::runtime_error("the plain producer reaches no PipeWire daemon");
    }
    stream_ = pw_stream_new(
        core_, kFloorNode.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                          PW_KEY_NODE_NAME, kFloorNode.c_str(), nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format && param) static_cast<PlainProducer*>(data)->negotiated();
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_rectangle size{kWidth, kHeight};
    spa_fraction rate{30, 1};
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    pw_thread_loop_unlock(loop_);
  }
  ~PlainProducer() {
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(stream_);
    pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  void send(const std::uint8_t* picture, std::uint64_t sequence) {
    pw_thread_loop_lock(loop_);
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
      spa_data& data = buffer->buffer->datas[0];
      std::memcpy(data.data, picture, kFrameBytes);
      data.chunk->offset = 0;
      data.chunk->stride = kStride;
      data.chunk->size = kFrameBytes;
      auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)));
      if (header) {
        *header = spa_meta_header{};
        header->pts = static_cast<std::int64_t>(system_detail::machineClockNs(CLOCK_MONOTONIC));
        header->seq = sequence;
      }
      pw_stream_queue_buffer(stream_, buffer);
      pw_stream_trigger_process(stream_);
    }
    pw_thread_loop_unlock(loop_);
  }

 private:
  void negotiated() {
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(kFrameBytes)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(kStride)),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))),
    };
    pw_stream_update_params(stream_, params, 2);
  }

  pw_thread_loop* loop_;
  pw_context* context_;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
};

// ---- The camera in this process: latency and copies -----------------------------------

// Both routes at once, each with its daemon: the camera in this process (a host feeding it
// pictures it writes anew for every frame, as a host does) and the plain producer.
void latencies() {
  PrivateRuntimeDir floorRuntime;
  PipeWireDaemon floorDaemon(floorRuntime.path());
  for (const auto& [name, value] : floorDaemon.environment())
    setenv(name.c_str(), value.c_str(), 1);
  PlainProducer producer;  // connects here, before the environment names the camera's daemon
  GStreamerConsumer floorConsumer(floorDaemon, kFloorNode, reportingConsumer());
  if (!floorConsumer.linked())
    throw std::runtime_error("GStreamer could not be linked to the plain producer");
  std::vector<std::uint8_t> picture(kFrameBytes, 0x80);
  Route floor{&floorConsumer, [&](int index) {
                picture[0] = static_cast<std::uint8_t>(index);
                producer.send(picture.data(), static_cast<std::uint64_t>(index));
              }};
  // Until GStreamer has negotiated and takes frames.
  auto giveUpAt = Clock::now() + test_support::kGenerousDeadline;
  for (int index = 0; !floorConsumer.nextFrame(100ms); ++index) {
    if (Clock::now() > giveUpAt)
      throw std::runtime_error("no frame of the plain producer reached GStreamer");
    floor.send(index);
  }

  PrivateRuntimeDir cameraRuntime;
  PipeWireDaemon cameraDaemon(cameraRuntime.path());
  for (const auto& [name, value] : cameraDaemon.environment())
    setenv(name.c_str(), value.c_str(), 1);
  Ref<VelmCameraProviderSource> camera = make<VelmCameraProviderSource>(dispatch_queue_t{});
  CMIOExtensionProvider::startServiceWithProvider(camera->provider.get());
  Ref<NSError> error;
  std::unique_ptr<CMIOPipeWireBridge> bridge = CMIOPipeWireBridge::start(&error);
  if (!bridge) throw std::runtime_error("the bridge did not start");
  if (!cameraDaemon.waitForNode(kCameraNode))
    throw std::runtime_error("the camera node did not appear");
  {
    GStreamerConsumer cameraConsumer(cameraDaemon, kCameraNode, reportingConsumer());
    if (!cameraConsumer.linked())
      throw std::runtime_error("GStreamer could not be linked to the camera");

    // The placeholder, the same picture every time.
    for (int frame = 0; frame < kWarmUpFrames; ++frame) cameraConsumer.nextFrame();
    CMIOPipeWireBridge::Counters before = bridge->counters();
    for (int frame = 0; frame < kWarmUpFrames; ++frame) cameraConsumer.nextFrame();
    CMIOPipeWireBridge::Counters after = bridge->counters();
    figures["pipewire_placeholder_copies_per_frame"] =
        static_cast<double>(after.pixelCopies - before.pixelCopies) /
        static_cast<double>(after.framesQueued - before.framesQueued);

    Ref<CMIOClientConnection> host = CMIOClientConnection::connect(
        {getpid(), std::string(VelmCameraIdentifiers::hostSigningIdentifier)}, nullptr);
    host->startStream(kSinkStreamID, {dispatch_queue_create("host", DISPATCH_QUEUE_SERIAL), {}, {}},
                      nullptr);
    std::vector<Ref<CVPixelBuffer>> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(makePixelBuffer(kWidth, kHeight));
    Route cameraRoute{
        &cameraConsumer, [&](int index) {
          CVPixelBuffer* pixels = pictures[static_cast<std::size_t>(index) % pictures.size()].get();
          CVPixelBufferLockBaseAddress(pixels, 0);
          static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels))[0] =
              static_cast<std::uint8_t>(index);
          CVPixelBufferUnlockBaseAddress(pixels, 0);
          Ref<CMSampleBuffer> frame = makeSampleBuffer(pixels);
          host->enqueueSampleBuffer(kSinkStreamID, frame.get(),
                                    CMIOExtensionStreamDiscontinuityFlagNone, nullptr);
        }};
    pace({&floor, &cameraRoute}, kWarmUpFrames, false);
    before = bridge->counters();
    pace({&floor, &cameraRoute}, kMeasuredFrames, true);
    after = bridge->counters();
    figures["pipewire_copies_per_frame"] =
        static_cast<double>(after.pixelCopies - before.pixelCopies) /
        static_cast<double>(after.framesQueued - before.framesQueued);
    record("pipewire_latency", cameraRoute.latenciesMs);
    record("pipewire_floor_latency", floor.latenciesMs);
    host->disconnect();
  }
  bridge.reset();
  cmio_testing::resetService();
}

// ---- The camera's own executable: CPU while one consumer watches ----------------------

void serviceCpu() {
  PrivateRuntimeDir runtime;
  PipeWireDaemon daemon(runtime.path());
  test_support::ChildProcess service(
      {VELM_CAMERA_EXTENSION}, {daemon.environment(), "/dev/null", runtime.path() / "service.log"});
  if (!daemon.waitForNode(kCameraNode))
    throw std::runtime_error("the camera's executable published no node");
  GStreamerConsumer consumer(daemon, kCameraNode, reportingConsumer());
  if (!consumer.linked()) throw std::runtime_error("GStreamer could not be linked to the camera");
  for (int frame = 0; frame < kWarmUpFrames; ++frame) consumer.nextFrame();
  double cpuBefore = processCpuSeconds(service.pid());
  auto start = Clock::now();
  int frames = 0;
  while (Clock::now() - start < kServiceSeconds && consumer.nextFrame(1s)) ++frames;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures["pipewire_service_core_fraction"] =
      (processCpuSeconds(service.pid()) - cpuBefore) / seconds;
  figures["pipewire_service_frames_per_s"] = frames / seconds;
}

// ---- The camera's own executable: converting to NV12 -----------------------------------

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The floor: libyuv's own BGRA to NV12 conversion of 1920 x 1080 frames, at 30 a second,
// from a few pictures that change between frames into a few buffers in turn, as the
// camera gets them from a host's pool and writes them into PipeWire's buffers. CPU
// milliseconds per frame.
double libyuvMsPerFrame(int frames) {
  std::vector<std::vector<std::uint8_t>> pictures(4, std::vector<std::uint8_t>(kFrameBytes));
  std::vector<std::vector<std::uint8_t>> converted(
      4, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 3 / 2));
  for (std::size_t i = 0; i < pictures.size(); ++i)
    for (std::size_t byte = 0; byte < kFrameBytes; ++byte)
      pictures[i][byte] = static_cast<std::uint8_t>(byte * 7 + i * 13 + byte / kStride);
  double cpu = 0;
  auto next = Clock::now();
  for (int frame = 0; frame < frames; ++frame) {
    std::this_thread::sleep_until(next);
    next += kFrameInterval;
    std::vector<std::uint8_t>& from = pictures[static_cast<std::size_t>(frame) % pictures.size()];
    from[static_cast<std::size_t>(frame) % kFrameBytes] ^= 0xFF;
    std::vector<std::uint8_t>& to = converted[static_cast<std::size_t>(frame) % converted.size()];
    double before = threadCpuSeconds();
    libyuv::ARGBToNV12(from.data(), static_cast<int>(kStride), to.data(), static_cast<int>(kWidth),
                       to.data() + std::size_t{kWidth} * kHeight, static_cast<int>(kWidth),
                       static_cast<int>(kWidth), static_cast<int>(kHeight));
    cpu += threadCpuSeconds() - before;
  }
  return cpu * 1000 / frames;
}

void conversionCpu() {
  PrivateRuntimeDir runtime;
  PipeWireDaemon daemon(runtime.path());
  test_support::ChildProcess service(
      {VELM_CAMERA_EXTENSION}, {daemon.environment(), "/dev/null", runtime.path() / "service.log"});
  if (!daemon.waitForNode(kCameraNode))
    throw std::runtime_error("the camera's executable published no node");
  GStreamerConsumer consumer(
      daemon, kCameraNode,
      {.downstream = {"!", "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink",
                      "silent=false", "sync=false"},
       .reportFrames = true});
  if (!consumer.linked()) throw std::runtime_error("GStreamer could not be linked to the camera");
  // velmcam plays the host: its moving test pattern, a new picture every frame.
  std::filesystem::path socket;
  for (const auto& entry : std::filesystem::directory_iterator(runtime.path() / "CoreMediaIO"))
    if (entry.is_socket()) socket = entry.path();
  test_support::ChildProcess host(
      {VELMCAM, "feed", "--seconds", "60", "--socket", socket.string()},
      {daemon.environment(), "/dev/null", runtime.path() / "feed.log"});
  for (int frame = 0; frame < kWarmUpFrames * 2; ++frame) consumer.nextFrame();
  // The floor and the camera take turns, so that both see the same machine.
  double floorMs = libyuvMsPerFrame(150);
  double cpuBefore = processCpuSeconds(service.pid());
  auto start = Clock::now();
  int frames = 0;
  while (Clock::now() - start < kServiceSeconds && consumer.nextFrame(1s)) ++frames;
  double serviceMs = (processCpuSeconds(service.pid()) - cpuBefore) * 1000 / frames;
  floorMs = (floorMs + libyuvMsPerFrame(150)) / 2;
  figures["pipewire_convert_ms_per_frame_nv12"] = serviceMs;
  figures["pipewire_convert_libyuv_floor_ms_per_frame"] = floorMs;
  figures["pipewire_convert_frames_per_s"] =
      frames / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  pw_init(nullptr, nullptr);
  try {
    latencies();
    serviceCpu();
    conversionCpu();
  } catch (const std::exception& problem) {
    std::fprintf(stderr, "pipewire_bench: %s\n", problem.what());
    return 1;
  }
  printFigures(figures);
  return 0;
}
