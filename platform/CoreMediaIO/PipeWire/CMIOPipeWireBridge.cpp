#include "CoreMediaIO/PipeWire/CMIOPipeWireBridge.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/PipeWire/CMIOFrameRateLimiter.h"
#include "CoreMediaIO/PipeWire/CMIOPipeWireVideoFormat.h"

namespace {

// How soon the bridge tries again when no daemon answers, while it cannot tell when one
// starts, or one started and does not answer yet.
constexpr std::int64_t kRetryIntervalNs = 500 * 1'000'000;

// Where a daemon's socket appears, found as PipeWire's client library finds it: the remote's
// name (PIPEWIRE_REMOTE, or "pipewire-0"), in PIPEWIRE_RUNTIME_DIR or else XDG_RUNTIME_DIR,
// unless the name is a path of its own.
std::optional<std::filesystem::path> daemonSocketPath() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::filesystem::path name = remote && *remote ? remote : "pipewire-0";
  if (name.is_absolute()) return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    const char* directory = std::getenv(variable);
    if (directory && *directory) return std::filesystem::path(directory) / name;
  }
  return std::nullopt;
}

// Enough for a consumer to hold a frame or two while the next ones are filled.
constexpr int kPreferredBuffers = 4;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 16;

// The rates real cameras offer; a node offers those its format's durations allow.
constexpr std::uint32_t kCommonRates[] = {60, 50, 30, 25, 24, 20, 15, 10, 5, 1};

// What a node offers, from the stream's BGRA format: one size, and frame rates as a list
// of discrete values with the stream's reported duration preferred. Consumers read a
// range as its least rate, and a choice of pixel formats not at all, so each pixel
// format is offered on its own with the same list.
struct NodeFormat {
  std::uint32_t width;
  std::uint32_t height;
  spa_fraction preferredRate;
  std::vector<spa_fraction> rates;  // fastest first, the preferred among them
};

spa_fraction rateOf(CMTime frameDuration) {
  return spa_fraction{static_cast<std::uint32_t>(frameDuration.timescale),
                      static_cast<std::uint32_t>(frameDuration.value)};
}

// Whether a is faster than b.
bool isFaster(spa_fraction a, spa_fraction b) {
  return std::uint64_t{a.num} * b.denom > std::uint64_t{b.num} * a.denom;
}

std::vector<spa_fraction> ratesBetween(spa_fraction slowest, spa_fraction fastest,
                                       spa_fraction preferred) {
  std::vector<spa_fraction> rates;
  bool preferredListed = false;
  for (std::uint32_t perSecond : kCommonRates) {
    spa_fraction rate{perSecond, 1};
    if (isFaster(rate, fastest) || isFaster(slowest, rate)) continue;
    if (!preferredListed && !isFaster(rate, preferred)) {
      if (isFaster(preferred, rate)) rates.push_back(preferred);
      preferredListed = true;
    }
    rates.push_back(rate);
  }
  if (!preferredListed) rates.push_back(preferred);
  return rates;
}

bool isPositive(CMTime duration) {
  return CMTIME_IS_VALID(duration) && duration.value > 0 && duration.timescale > 0;
}

std::optional<NodeFormat> nodeFormat(const CMIOStreamInfo& stream, CMTime reportedFrameDuration) {
  for (const CMIOFormatInfo& format : stream.formats) {
    if (format.pixelFormat != kCVPixelFormatType_32BGRA || format.dimensions.width <= 0 ||
        format.dimensions.height <= 0 || !isPositive(format.minFrameDuration) ||
        !isPositive(format.maxFrameDuration)) {
      continue;
    }
    CMTime preferred = reportedFrameDuration;
    if (!isPositive(preferred) || CMTimeCompare(preferred, format.minFrameDuration) < 0 ||
        CMTimeCompare(preferred, format.maxFrameDuration) > 0) {
      preferred = format.minFrameDuration;
    }
    return NodeFormat{
        static_cast<std::uint32_t>(format.dimensions.width),
        static_cast<std::uint32_t>(format.dimensions.height), rateOf(preferred),
        ratesBetween(rateOf(format.maxFrameDuration), rateOf(format.minFrameDuration),
                     rateOf(preferred))};
  }
  return std::nullopt;
}

// The host clock is CLOCK_UPTIME_RAW; PipeWire's timestamps count CLOCK_MONOTONIC.
std::int64_t pipeWireTimeOfHostTime(std::uint64_t hostTimeNs) {
  std::int64_t monotonic =
      static_cast<std::int64_t>(system_detail::machineClockNs(CLOCK_MONOTONIC));
  std::int64_t uptime = static_cast<std::int64_t>(system_detail::machineClockNs(CLOCK_UPTIME_RAW));
  return static_cast<std::int64_t>(hostTimeNs) + (monotonic - uptime);
}

// What a PipeWire buffer holds: a copy of these pixels as they were at this seed. A frame
// whose pixels are still the same needs no copy (the placeholder, sent again and again).
// Held weakly, so that a pool gets its buffer back as soon as the camera lets it go.
struct BufferContent {
  WeakRef<CVPixelBuffer> pixels;
  std::uint32_t seed = 0;
};

struct Frame {
  Ref<CMSampleBuffer> sampleBuffer;
  std::uint64_t hostTimeNs;
  CMIOExtensionStreamDiscontinuityFlags discontinuity;
  std::uint64_t sequenceNumber;
};

// One EnumFormat: a single pixel format, the node's size and its list of rates, or only
// the preferred rate; the YUV formats say which matrix and range their values are in.
enum class Rates { listed, preferredOnly };

const spa_pod* enumFormat(spa_pod_builder& builder, const NodeFormat& node,
                          const CMIOPipeWireVideoFormat& format, Rates rates) {
  spa_pod_frame object;
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_rectangle size{node.width, node.height};
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                      SPA_FORMAT_VIDEO_format, SPA_POD_Id(format.id()), SPA_FORMAT_VIDEO_size,
                      SPA_POD_Rectangle(&size), 0);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
  if (rates == Rates::preferredOnly) {
    spa_pod_builder_fraction(&builder, node.preferredRate.num, node.preferredRate.denom);
  } else {
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_fraction(&builder, node.preferredRate.num, node.preferredRate.denom);
    for (spa_fraction rate : node.rates) spa_pod_builder_fraction(&builder, rate.num, rate.denom);
    spa_pod_builder_pop(&builder, &choice);
  }
  if (format.isYUV()) {
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_colorMatrix,
                        SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601), SPA_FORMAT_VIDEO_colorRange,
                        SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235), 0);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

void initializePipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct CMIOPipeWireBridge::Impl {
  // One output stream and its node.
  struct Node {
    Impl* bridge;
    std::string streamID;
    std::string streamName;
    std::string deviceName;
    std::string manufacturer;
    std::string model;
    NodeFormat format;

    // The loop thread only.
    pw_stream* stream = nullptr;
    spa_hook listener{};
    bool watched = false;  // some PipeWire consumer streams from the node
    const CMIOPipeWireVideoFormat* negotiated = nullptr;

    // The newest frame not yet handed to PipeWire: the bridge's queue puts, the loop takes;
    // and the negotiated rate, which the loop sets and the queue keeps to.
    std::mutex lock;
    std::optional<Frame> pending;
    std::uint64_t nextSequenceNumber = 0;
    CMIOFrameRateLimiter rateLimiter;

    // The bridge's queue only.
    bool cameraStreaming = false;
  };

  Ref<CMIOClientConnection> connection;
  dispatch_queue_t queue = dispatch_queue_create("CMIOPipeWireBridge", DISPATCH_QUEUE_SERIAL);
  std::vector<std::unique_ptr<Node>> nodes;

  pw_thread_loop* threadLoop = nullptr;
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  spa_source* retryTimer = nullptr;
  spa_source* frameArrived = nullptr;
  // Tells of changes to the directory where the daemon's socket appears, so that no retry
  // timer wakes the bridge while none runs; absent where it cannot be watched.
  int socketDirectoryWatch = -1;
  spa_source* socketDirectoryChanged = nullptr;
  std::string socketName;
  // The loop thread only.
  pw_core* core = nullptr;
  spa_hook coreListener{};
  bool coreLost = false;
  bool saidUnpublished = false;
  bool socketAppeared = false;  // since the last try; a daemon may not answer at once

  std::atomic<std::uint64_t> framesReceived{0};
  std::atomic<std::uint64_t> framesQueued{0};
  std::atomic<std::uint64_t> framesDropped{0};
  std::atomic<std::uint64_t> pixelCopies{0};
  std::atomic<std::uint64_t> conversions{0};
  std::atomic<std::uint64_t> framesOverRate{0};

  ~Impl();
  bool startLoop();
  void watchSocketDirectory();

  // ---- The loop thread ---------------------------------------------------------------
  void connectLocked();
  void disconnectLocked();
  void armRetryLocked(std::int64_t delayNs);
  void publishLocked(Node& node);
  void setWatchedLocked(Node& node, bool watched);
  void negotiatedLocked(Node& node, const spa_pod* format);
  void processLocked(Node& node);
  void fillLocked(Node& node, const CMIOPipeWireVideoFormat& format, const Frame& frame,
                  CVPixelBuffer* pixels, pw_buffer& buffer);

  // ---- The bridge's queue ------------------------------------------------------------
  void startCamera(Node& node);
  void stopCamera(Node& node);
  void deliver(Node& node, Ref<CMSampleBuffer> sampleBuffer,
               CMIOExtensionStreamDiscontinuityFlags discontinuity, std::uint64_t hostTimeNs);
};

namespace {

using Impl = CMIOPipeWireBridge::Impl;
using Node = CMIOPipeWireBridge::Impl::Node;

void onCoreError(void* data, std::uint32_t id, int, int result, const char*) {
  auto* bridge = static_cast<Impl*>(data);
  // The daemon went away: start over on the retry timer, outside the core's own callback.
  if (id == PW_ID_CORE && result == -EPIPE) {
    bridge->coreLost = true;
    bridge->armRetryLocked(1);
  }
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}();

void onStreamStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* node = static_cast<Node*>(data);
  node->bridge->setWatchedLocked(*node, state == PW_STREAM_STATE_STREAMING);
}

void onStreamParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* node = static_cast<Node*>(data);
  if (id == SPA_PARAM_Format) node->bridge->negotiatedLocked(*node, param);
}

void onStreamAddBuffer(void*, pw_buffer* buffer) {
  buffer->user_data = new BufferContent;
}

void onStreamRemoveBuffer(void*, pw_buffer* buffer) {
  delete static_cast<BufferContent*>(buffer->user_data);
  buffer->user_data = nullptr;
}

void onStreamProcess(void* data) {
  auto* node = static_cast<Node*>(data);
  node->bridge->processLocked(*node);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStreamStateChanged;
  events.param_changed = onStreamParamChanged;
  events.add_buffer = onStreamAddBuffer;
  events.remove_buffer = onStreamRemoveBuffer;
  events.process = onStreamProcess;
  return events;
}();

void onRetryTimer(void* data, std::uint64_t) {
  auto* bridge = static_cast<Impl*>(data);
  if (bridge->coreLost) bridge->disconnectLocked();
  if (!bridge->core) bridge->connectLocked();
}

void onSocketDirectoryChanged(void* data, int fd, std::uint32_t) {
  auto* bridge = static_cast<Impl*>(data);
  alignas(inotify_event) char events[4096];
  ssize_t size;
  while ((size = read(fd, events, sizeof events)) > 0) {
    for (char* at = events; at < events + size;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0 && bridge->socketName == event->name) bridge->socketAppeared = true;
      at += sizeof(inotify_event) + event->len;
    }
  }
  if (bridge->socketAppeared && !bridge->core) bridge->armRetryLocked(1);
}

void onFrameArrived(void* data, std::uint64_t) {
  auto* bridge = static_cast<Impl*>(data);
  for (const std::unique_ptr<Node>& node : bridge->nodes) {
    if (!node->stream || !node->watched) continue;
    bool pending;
    {
      std::lock_guard guard(node->lock);
      pending = node->pending.has_value();
    }
    if (pending) pw_stream_trigger_process(node->stream);
  }
}

}  // namespace

bool CMIOPipeWireBridge::Impl::startLoop() {
  initializePipeWire();
  threadLoop = pw_thread_loop_new("CMIOPipeWireBridge", nullptr);
  if (!threadLoop) return false;
  loop = pw_thread_loop_get_loop(threadLoop);
  context = pw_context_new(loop, nullptr, 0);
  if (!context) return false;
  retryTimer = pw_loop_add_timer(loop, onRetryTimer, this);
  frameArrived = pw_loop_add_event(loop, onFrameArrived, this);
  if (!retryTimer || !frameArrived) return false;
  watchSocketDirectory();
  if (pw_thread_loop_start(threadLoop) != 0) return false;
  pw_thread_loop_lock(threadLoop);
  armRetryLocked(1);
  pw_thread_loop_unlock(threadLoop);
  return true;
}

CMIOPipeWireBridge::Impl::~Impl() {
  if (threadLoop) {
    pw_thread_loop_lock(threadLoop);
    disconnectLocked();
    pw_thread_loop_unlock(threadLoop);
  }
  // The nodes went, and their stops are posted. A delivery posted while a stop runs lands
  // behind it: one barrier waits for the stops, a second for those deliveries, and only
  // then does the loop they signal go.
  dispatch_sync(queue, [] {});
  dispatch_sync(queue, [] {});
  if (connection) connection->disconnect();
  if (threadLoop) pw_thread_loop_stop(threadLoop);
  if (retryTimer) pw_loop_destroy_source(loop, retryTimer);
  if (frameArrived) pw_loop_destroy_source(loop, frameArrived);
  if (socketDirectoryChanged) pw_loop_destroy_source(loop, socketDirectoryChanged);
  if (socketDirectoryWatch >= 0) close(socketDirectoryWatch);
  if (context) pw_context_destroy(context);
  if (threadLoop) pw_thread_loop_destroy(threadLoop);
}

// A daemon that starts binds its socket there, which ends the wait; a daemon that ends
// and the next one that replaces its socket as well.
void CMIOPipeWireBridge::Impl::watchSocketDirectory() {
  std::optional<std::filesystem::path> socketPath = daemonSocketPath();
  if (!socketPath) return;
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return;
  if (inotify_add_watch(watch, socketPath->parent_path().c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
    close(watch);
    return;
  }
  socketName = socketPath->filename().string();
  socketDirectoryChanged =
      pw_loop_add_io(loop, watch, SPA_IO_IN, false, onSocketDirectoryChanged, this);
  if (!socketDirectoryChanged) {
    close(watch);
    return;
  }
  socketDirectoryWatch = watch;
}

void CMIOPipeWireBridge::Impl::armRetryLocked(std::int64_t delayNs) {
  timespec value{static_cast<time_t>(delayNs / 1'000'000'000),
                 static_cast<long>(delayNs % 1'000'000'000)};
  pw_loop_update_timer(loop, retryTimer, &value, nullptr, false);
}

void CMIOPipeWireBridge::Impl::connectLocked() {
  core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    if (!saidUnpublished) {
      std::string names;
      for (const std::unique_ptr<Node>& node : nodes)
        names += (names.empty() ? "\"" : ", \"") + node->streamName + "\"";
      std::fprintf(stderr,
                   "%s: no PipeWire daemon answers; %s not published as a camera node until one "
                   "does.\n",
                   program_invocation_short_name, names.c_str());
      saidUnpublished = true;
    }
    // Watching, the next try waits for the socket to appear; once it has, for the daemon
    // behind it to answer.
    if (socketDirectoryWatch < 0 || socketAppeared) armRetryLocked(kRetryIntervalNs);
    return;
  }
  socketAppeared = false;
  saidUnpublished = false;
  coreLost = false;
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  for (const std::unique_ptr<Node>& node : nodes) publishLocked(*node);
}

void CMIOPipeWireBridge::Impl::disconnectLocked() {
  for (const std::unique_ptr<Node>& node : nodes) {
    if (!node->stream) continue;
    // Listened to to the end: the stream gives its buffers back as it goes.
    pw_stream_destroy(node->stream);
    node->stream = nullptr;
    setWatchedLocked(*node, false);
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
}

void CMIOPipeWireBridge::Impl::publishLocked(Node& node) {
  // A node left idle with its last format takes no new consumer until WirePlumber suspends
  // it, after 5 s unless the node asks for less: a consumer opened a second after the last
  // one closed then gets frames.
  pw_properties* properties = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, nodeName(node.streamName).c_str(),
      PW_KEY_NODE_DESCRIPTION, node.streamName.c_str(), PW_KEY_DEVICE_NAME, node.deviceName.c_str(),
      PW_KEY_DEVICE_VENDOR_NAME, node.manufacturer.c_str(), PW_KEY_DEVICE_PRODUCT_NAME,
      node.model.c_str(), "session.suspend-timeout-seconds", "1", nullptr);
  node.stream = pw_stream_new(core, node.streamName.c_str(), properties);
  if (!node.stream) return;
  pw_stream_add_listener(node.stream, &node.listener, &kStreamEvents, &node);

  std::uint8_t storage[4096];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  std::vector<const spa_pod*> params;
  for (const CMIOPipeWireVideoFormat& format : CMIOPipeWireVideoFormat::offered()) {
    params.push_back(enumFormat(builder, node.format, format, Rates::listed));
    // PipeWire's V4L2 layer answers VIDIOC_G_PARM only from a format with a single rate:
    // the camera's own at the preferred rate, right after it, so that VIDIOC_ENUM_FMT
    // still lists it once.
    if (params.size() == 1)
      params.push_back(enumFormat(builder, node.format, format, Rates::preferredOnly));
  }
  // The camera's frames pace the graph: the node drives, and each frame triggers a cycle.
  pw_stream_connect(
      node.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
      params.data(), static_cast<std::uint32_t>(params.size()));
}

void CMIOPipeWireBridge::Impl::setWatchedLocked(Node& node, bool watched) {
  if (node.watched == watched) return;
  node.watched = watched;
  dispatch_async(queue, [this, &node, watched] { watched ? startCamera(node) : stopCamera(node); });
}

void CMIOPipeWireBridge::Impl::negotiatedLocked(Node& node, const spa_pod* format) {
  // Until a consumer settles on one of the offered formats, frames wait.
  node.negotiated = nullptr;
  spa_video_info_raw info{};
  if (!format || spa_format_video_raw_parse(format, &info) < 0) return;
  const CMIOPipeWireVideoFormat* negotiated = CMIOPipeWireVideoFormat::withID(info.format);
  if (!negotiated || info.size.width != node.format.width ||
      info.size.height != node.format.height) {
    return;
  }
  node.negotiated = negotiated;
  {
    std::lock_guard guard(node.lock);
    node.rateLimiter.setRate(info.framerate.num, info.framerate.denom);
  }
  int stride = static_cast<int>(negotiated->stride(info.size.width));
  int size = static_cast<int>(negotiated->frameBytes(info.size.width, info.size.height));
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  const spa_pod* params[] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(kPreferredBuffers, kMinBuffers, kMaxBuffers),
          SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
          SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
          SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))),
  };
  pw_stream_update_params(node.stream, params, 2);
}

void CMIOPipeWireBridge::Impl::processLocked(Node& node) {
  pw_time time{};
  // A frame still waits for the graph: keep the newest one back rather than queue up
  // latency behind a consumer that lags.
  if (pw_stream_get_time_n(node.stream, &time, sizeof(time)) == 0 && time.queued_buffers > 0)
    return;
  std::optional<Frame> frame;
  {
    std::lock_guard guard(node.lock);
    frame.swap(node.pending);
  }
  if (!frame || !node.negotiated) return;
  CVPixelBuffer* pixels = CMSampleBufferGetImageBuffer(frame->sampleBuffer.get());
  if (!pixels || pixels->width() != node.format.width || pixels->height() != node.format.height) {
    framesDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(node.stream);
  if (!buffer) {
    framesDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  fillLocked(node, *node.negotiated, *frame, pixels, *buffer);
  pw_stream_queue_buffer(node.stream, buffer);
  framesQueued.fetch_add(1, std::memory_order_relaxed);
}

void CMIOPipeWireBridge::Impl::fillLocked(Node& node, const CMIOPipeWireVideoFormat& format,
                                          const Frame& frame, CVPixelBuffer* pixels,
                                          pw_buffer& buffer) {
  spa_data& data = buffer.buffer->datas[0];
  auto* content = static_cast<BufferContent*>(buffer.user_data);
  std::uint32_t stride = format.stride(node.format.width);
  std::size_t size = format.frameBytes(node.format.width, node.format.height);
  bool fits = data.data && data.maxsize >= size;
  // Read before the copy: a writer that changes the pixels meanwhile moves the seed on.
  std::optional<std::uint32_t> seed = pixels->seed();
  bool current = content && seed && content->pixels.get().get() == pixels && content->seed == *seed;
  if (fits && !current) {
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    const auto* from = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    fits = from && format.writeFromBGRA(from, CVPixelBufferGetBytesPerRow(pixels),
                                        static_cast<std::uint8_t*>(data.data), node.format.width,
                                        node.format.height);
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    pixelCopies.fetch_add(1, std::memory_order_relaxed);
    if (format.isYUV()) conversions.fetch_add(1, std::memory_order_relaxed);
    if (content)
      *content =
          fits && seed ? BufferContent{WeakRef<CVPixelBuffer>(pixels), *seed} : BufferContent{};
  }
  data.chunk->offset = 0;
  data.chunk->stride = static_cast<std::int32_t>(stride);
  data.chunk->size = fits ? static_cast<std::uint32_t>(size) : 0;
  data.chunk->flags = fits ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
  auto* header = static_cast<spa_meta_header*>(
      spa_buffer_find_meta_data(buffer.buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if (header) {
    header->flags = frame.discontinuity != CMIOExtensionStreamDiscontinuityFlagNone
                        ? SPA_META_HEADER_FLAG_DISCONT
                        : 0;
    header->offset = 0;
    header->pts = pipeWireTimeOfHostTime(frame.hostTimeNs);
    header->dts_offset = 0;
    header->seq = frame.sequenceNumber;
  }
}

void CMIOPipeWireBridge::Impl::startCamera(Node& node) {
  if (node.cameraStreaming) return;
  CMIOStreamClientCallbacks callbacks{
      queue,
      [this, &node](Ref<CMSampleBuffer> sampleBuffer,
                    CMIOExtensionStreamDiscontinuityFlags discontinuity, std::uint64_t hostTimeNs) {
        deliver(node, std::move(sampleBuffer), discontinuity, hostTimeNs);
      },
      {}};
  node.cameraStreaming = connection->startStream(node.streamID, std::move(callbacks), nullptr);
}

void CMIOPipeWireBridge::Impl::stopCamera(Node& node) {
  if (!node.cameraStreaming) return;
  connection->stopStream(node.streamID, nullptr);
  node.cameraStreaming = false;
  std::lock_guard guard(node.lock);
  node.pending.reset();
}

void CMIOPipeWireBridge::Impl::deliver(Node& node, Ref<CMSampleBuffer> sampleBuffer,
                                       CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                       std::uint64_t hostTimeNs) {
  framesReceived.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard guard(node.lock);
    if (!node.rateLimiter.admits(hostTimeNs)) {
      framesOverRate.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (node.pending) framesDropped.fetch_add(1, std::memory_order_relaxed);
    node.pending =
        Frame{std::move(sampleBuffer), hostTimeNs, discontinuity, node.nextSequenceNumber++};
  }
  pw_loop_signal_event(loop, frameArrived);
}

CMIOPipeWireBridge::CMIOPipeWireBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CMIOPipeWireBridge::~CMIOPipeWireBridge() = default;

std::unique_ptr<CMIOPipeWireBridge> CMIOPipeWireBridge::start(Ref<NSError>* error) {
  auto impl = std::make_unique<Impl>();
  impl->connection =
      CMIOClientConnection::connect(CMIOClientIdentity{getpid(), std::nullopt}, error);
  if (!impl->connection) return nullptr;
  CMIOExtensionPropertySet providerKeys{CMIOExtensionPropertyProviderManufacturer};
  Ref<CMIOExtensionProviderProperties> provider =
      impl->connection->providerProperties(providerKeys, nullptr);
  std::string manufacturer = provider ? provider->manufacturer().value_or("") : "";
  for (const CMIODeviceInfo& device : impl->connection->devices()) {
    Ref<CMIOExtensionDeviceProperties> deviceProperties = impl->connection->deviceProperties(
        device.deviceID, {CMIOExtensionPropertyDeviceModel}, nullptr);
    std::string model = deviceProperties ? deviceProperties->model().value_or("") : "";
    for (const CMIOStreamInfo& stream : device.streams) {
      if (stream.direction != CMIOExtensionStreamDirectionSource) continue;
      Ref<CMIOExtensionStreamProperties> streamProperties = impl->connection->streamProperties(
          stream.streamID, {CMIOExtensionPropertyStreamFrameDuration}, nullptr);
      std::optional<NodeFormat> format =
          nodeFormat(stream, streamProperties ? streamProperties->frameDuration() : kCMTimeInvalid);
      if (!format) continue;
      auto node = std::make_unique<Node>();
      node->bridge = impl.get();
      node->streamID = stream.streamID;
      node->streamName = stream.localizedName;
      node->deviceName = device.localizedName;
      node->manufacturer = manufacturer;
      node->model = model;
      node->format = *format;
      impl->nodes.push_back(std::move(node));
    }
  }
  if (!impl->startLoop()) {
    if (error)
      *error = make<NSError>(CMIOExtensionErrorDomain, -1, "PipeWire could not be set up.");
    return nullptr;
  }
  return std::unique_ptr<CMIOPipeWireBridge>(new CMIOPipeWireBridge(std::move(impl)));
}

std::string CMIOPipeWireBridge::nodeName(std::string_view streamName) {
  std::string name;
  bool separate = false;
  for (unsigned char c : streamName) {
    if (std::isalnum(c) && c < 0x80) {
      if (separate && !name.empty()) name += '-';
      name += static_cast<char>(std::tolower(c));
      separate = false;
    } else {
      separate = true;
    }
  }
  return name;
}

CMIOPipeWireBridge::Counters CMIOPipeWireBridge::counters() const {
  return Counters{impl_->framesReceived.load(), impl_->framesQueued.load(),
                  impl_->framesDropped.load(), impl_->pixelCopies.load(),
                  impl_->conversions.load(),   impl_->framesOverRate.load()};
}
