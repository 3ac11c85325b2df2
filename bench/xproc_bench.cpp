// The camera as a service across processes: a host process feeds 1920 × 1080 BGRA frames
// from a pool to the real VelmCameraExtension, and N consumer processes receive them.
// Against it, in turns over several rounds, the fair floor (FairRelayFloor.h): plain host,
// relay and consumer processes that do the work the camera's road needs, releases and the
// host's bounded pool included; and the same floor with what the camera's interface adds
// (a reply to every enqueue, a scheduled output back). Two older floors, run once, leave
// out what their names say: xproc_no_relay_floor_* is two kinds of process passing one
// memfd, with no process between them; xproc_no_release_floor_* has a forwarding process
// between them but no releases and no flow control.
//
//   xproc_bench                               runs everything, prints one JSON object of figures
//   xproc_bench consumer                      (a child) receives the camera's frames until the last one
//   xproc_bench host PACE FRAMES              (a child) feeds the camera FRAMES frames at PACE per second (0: at once)
//   xproc_bench floor-relay PATH N INTERFACE  (a child) the fair floor's relay for N consumers
//   xproc_bench floor-host PATH PACE FRAMES INTERFACE, floor-consumer PATH   its other processes
//
// The camera's processes run with SystemCallCounter preloaded, so shared mappings and
// memfds are counted in all of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreMediaIO/CMIOClientConnection.h"
#include "CoreMediaIO/Wire/CMIOMessageSocket.h"
#include "CrossProcessFrames.h"
#include "FairRelayFloor.h"
#include "FigureLine.h"
#include "Measurements.h"
#include "support/CameraPeerFrames.h"
#include "support/ChildProcess.h"
#include "support/MediaSamples.h"
#include "support/PrivateRuntimeDir.h"

namespace {

using cross_process::identityText;
using cross_process::kFrameBytes;
using cross_process::kHeight;
using cross_process::kLatencyWarmup;
using cross_process::kPoolBuffers;
using cross_process::kWidth;
using cross_process::nowNs;
using cross_process::Receipts;
using cross_process::say;
using cross_process::waitUntilDue;

// The host's pool never grows: with every buffer out the host waits for one to come back.
// Its sink queue is as deep as the pool, since the camera's client counts a buffer against
// the queue until every consumer has let go of it. The first frames go out one at a time
// in every buffer of the pool once, so that every receiver has seen them all before the
// steady state (a buffer first used late, or first delivered late because a burst dropped
// it, would be mapped then, once).
// Each contender's paced and saturated rounds take turns with the others'; every figure is
// that of the median round, so that a slow spell of the machine falls on all of them alike.
constexpr int kRounds = 5;
constexpr int kLatencyFrames = 270;  // at 60 a second; the first 30 warm up
constexpr int kSlowPaceFrames = 120;  // at 30 a second, for the CPU per frame
constexpr int kRateFrames = 3000;
constexpr int kLongRunFrames = 100'000;
constexpr const char* kSentKey = "bench.sentNs";
constexpr const char* kLastKey = "bench.last";

int consumerMain() {
  Ref<NSError> error;
  Ref<CMIOClientConnection> connection =
      CMIOClientConnection::connect({getpid(), std::nullopt}, &error);
  if (!connection) return 2;
  std::mutex lock;
  std::condition_variable finished;
  bool last = false;
  Receipts receipts;
  CMIOStreamClientCallbacks callbacks{
      dispatch_queue_create("bench-consumer", DISPATCH_QUEUE_SERIAL),
      [&](Ref<CMSampleBuffer> sample, CMIOExtensionStreamDiscontinuityFlags, std::uint64_t) {
        std::uint64_t arrivedNs = nowNs();
        auto* sent = dynamic_cast<NSNumber*>(CMGetAttachment(sample.get(), kSentKey));
        if (!sent) return;  // the placeholder
        auto* index = dynamic_cast<NSNumber*>(CMGetAttachment(sample.get(), "bench.index"));
        std::lock_guard guard(lock);
        receipts.record(
            arrivedNs, sent->unsignedLongLongValue(), index ? index->longLongValue() : 0,
            identityText(CMSampleBufferGetImageBuffer(sample.get())->memoryFileDescriptor()));
        if (CMGetAttachment(sample.get(), kLastKey)) {
          last = true;
          finished.notify_all();
        }
      },
      nullptr};
  if (!connection->startStream(
          camera_peer::streamOf(*connection, CMIOExtensionStreamDirectionSource), callbacks,
          &error)) {
    return 3;
  }
  say("ready");
  std::unique_lock guard(lock);
  finished.wait(guard, [&] { return last; });
  receipts.print();
  return 0;
}

// A buffer of the pool once one is free; nothing when the pool fails otherwise.
Ref<CVPixelBuffer> nextPooledBuffer(CVPixelBufferPool* pool) {
  static const auto threshold = make<NSDictionary>(
      NSDictionary::Storage{{std::string(kCVPixelBufferPoolAllocationThresholdKey),
                             NSNumber::numberWithUnsignedLongLong(kPoolBuffers)}});
  for (;;) {
    CVPixelBufferRef pixels = nullptr;
    CVReturn status = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool,
                                                                          threshold.get(), &pixels);
    if (status == kCVReturnSuccess) return Ref<CVPixelBuffer>::adopt(pixels);
    if (status != kCVReturnWouldExceedAllocationThreshold) return nullptr;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

int hostMain(int pace, int frames) {
  Ref<NSError> error;
  Ref<CMIOClientConnection> connection =
      CMIOClientConnection::connect({getpid(), std::nullopt}, &error);
  if (!connection) return 2;
  std::mutex lock;
  std::condition_variable changed;
  int relayed = 0;
  CMIOStreamClientCallbacks callbacks{dispatch_queue_create("bench-host", DISPATCH_QUEUE_SERIAL),
                                      nullptr, [&](std::uint64_t, std::uint64_t) {
                                        std::lock_guard guard(lock);
                                        ++relayed;
                                        if (relayed == kLatencyWarmup || relayed == 1000 ||
                                            relayed == 10'000 || relayed == frames) {
                                          say("relayed " + std::to_string(relayed));
                                        }
                                        changed.notify_all();
                                      }};
  std::string sink = camera_peer::streamOf(*connection, CMIOExtensionStreamDirectionSink);
  if (!connection->startStream(sink, callbacks, &error, kPoolBuffers)) return 3;
  Ref<CVPixelBufferPool> pool =
      makePixelBufferPool(kWidth, kHeight, static_cast<std::int64_t>(kPoolBuffers));
  // Frames are not redrawn, so that the figures are the transport's.
  std::set<std::string> identities;
  std::vector<Ref<CVPixelBuffer>> firstRound;
  say("ready");
  std::uint64_t startNs = nowNs();
  for (int index = 0; index < frames; ++index) {
    waitUntilDue(startNs, index, pace);
    Ref<CVPixelBuffer> pixels = nextPooledBuffer(pool.get());
    if (!pixels) return 5;
    if (static_cast<std::size_t>(index) < kPoolBuffers) firstRound.push_back(pixels);
    if (static_cast<std::size_t>(index) + 1 == kPoolBuffers) firstRound.clear();
    identities.insert(identityText(pixels->memoryFileDescriptor()));
    Ref<CMSampleBuffer> frame = makeSampleBuffer(pixels.get());
    CMSetAttachment(frame.get(), "bench.index", NSNumber::numberWithLongLong(index).get());
    if (index == frames - 1)
      CMSetAttachment(frame.get(), kLastKey, NSNumber::numberWithLongLong(1).get());
    for (;;) {
      CMSetAttachment(frame.get(), kSentKey, NSNumber::numberWithUnsignedLongLong(nowNs()).get());
      Ref<NSError> refusal;
      if (connection->enqueueSampleBuffer(sink, frame.get(), 0, &refusal)) break;
      if (!refusal || refusal->code() != CMIOExtensionErrorQueueFull) return 4;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (static_cast<std::size_t>(index) < kPoolBuffers) {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return relayed > index; });
    }
  }
  std::unique_lock guard(lock);
  changed.wait(guard, [&] { return relayed >= frames; });
  std::string line = "identities";
  for (const std::string& identity : identities) line += " " + identity;
  say(line);
  say("done");
  for (;;) pause();
}

// ---- The orchestrator ---------------------------------------------------------------

std::string selfPath() {
  char path[4096];
  ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
  return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

// A page of counts that SystemCallCounter fills in one process.
class CountsFile {
 public:
  explicit CountsFile(std::filesystem::path path) : path_(std::move(path)) {
    std::ofstream(path_, std::ios::binary) << std::string(4096, '\0');
  }
  const std::filesystem::path& path() const { return path_; }
  // memfd_create calls, shared mappings.
  std::pair<std::uint64_t, std::uint64_t> read() const {
    std::uint64_t counts[2] = {0, 0};
    std::ifstream(path_, std::ios::binary).read(reinterpret_cast<char*>(counts), sizeof counts);
    return {counts[0], counts[1]};
  }

 private:
  std::filesystem::path path_;
};

struct Process {
  std::unique_ptr<CountsFile> counts;
  std::unique_ptr<test_support::ChildProcess> child;

  std::string line() {
    std::optional<std::string> next = child->readLine(
        test_support::ChildProcess::Stream::standardOutput, std::chrono::minutes(10));
    if (!next) throw std::runtime_error("a benchmark process ended early");
    return *next;
  }
  void waitFor(const std::string& wanted) {
    while (line() != wanted) {
    }
  }
};

class Run {
 public:
  Run() {
    service_ = start(
        {selfPath().replace(selfPath().rfind('/') + 1, std::string::npos, "VelmCameraExtension")});
    // Serving once a client gets through.
    for (int i = 0; i < 1000 && !CMIOClientConnection::connectToService(socketPath(), nullptr);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Process& consumer() {
    consumers_.push_back(start({selfPath(), "consumer"}));
    consumers_.back().waitFor("ready");
    return consumers_.back();
  }
  Process& host(int pace, int frames) {
    host_ = start({selfPath(), "host", std::to_string(pace), std::to_string(frames)});
    host_.waitFor("ready");
    return host_;
  }
  // The memory files of every buffer the host sent, once it is done.
  std::set<std::string> hostIdentities() {
    std::set<std::string> identities;
    for (std::string line = host_.line(); line != "done"; line = host_.line()) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      for (std::string identity; kind == "identities" && words >> identity;)
        identities.insert(identity);
    }
    return identities;
  }
  std::vector<Process>& consumers() { return consumers_; }

  // Shared mappings made so far by every process of the run.
  std::uint64_t mappings() const {
    std::uint64_t total = service_.counts->read().second + host_.counts->read().second;
    for (const Process& consumer : consumers_) total += consumer.counts->read().second;
    return total;
  }
  std::uint64_t memoryFiles() const {
    std::uint64_t total = service_.counts->read().first + host_.counts->read().first;
    for (const Process& consumer : consumers_) total += consumer.counts->read().first;
    return total;
  }
  std::uint64_t serviceResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(service_.child->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
  }
  pid_t servicePid() const { return service_.child->pid(); }
  // What the host says as frames come back: a scheduled output for each relayed one.
  static constexpr const char* kProgress = "relayed ";

 private:
  std::filesystem::path socketPath() const {
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(directory_.path() / "CoreMediaIO", ignored)) {
      if (entry.is_socket(ignored)) return entry.path();
    }
    return {};
  }
  Process start(std::vector<std::string> argv) {
    Process process;
    process.counts =
        std::make_unique<CountsFile>(directory_.path() / ("counts." + std::to_string(next_++)));
    test_support::ChildProcess::Options options;
    options.environment = {{"XDG_RUNTIME_DIR", directory_.path().string()},
                           {"VELM_SYSCALL_COUNTS", process.counts->path().string()},
                           {"LD_PRELOAD", VELM_SYSCALL_COUNTER}};
    process.child = std::make_unique<test_support::ChildProcess>(std::move(argv), options);
    return process;
  }

  test_support::PrivateRuntimeDir directory_;
  int next_ = 0;
  Process service_;
  Process host_;
  std::vector<Process> consumers_;
};

struct Outcome {
  std::vector<double> latenciesUs;
  double framesPerSecond = 0;  // mean over the receivers
  std::uint64_t frames = 0;
  std::uint64_t foreignFrames = 0;  // frames whose pixels were not in one of the host's buffers
};

// The fair floor's processes, with or without what the camera's interface adds.
class FloorRun {
 public:
  FloorRun(fair_floor::Interface interface, int consumers) : interface_(interface) {
    relay_ = start({selfPath(), "floor-relay", socketPath(), std::to_string(consumers),
                    fair_floor::nameOf(interface)});
    relay_.waitFor("ready");
    for (int i = 0; i < consumers; ++i) {
      consumers_.push_back(start({selfPath(), "floor-consumer", socketPath()}));
      consumers_.back().waitFor("ready");
    }
  }
  Process& host(int pace, int frames) {
    host_ = start({selfPath(), "floor-host", socketPath(), std::to_string(pace),
                   std::to_string(frames), fair_floor::nameOf(interface_)});
    host_.waitFor("ready");
    return host_;
  }
  std::vector<Process>& consumers() { return consumers_; }
  pid_t servicePid() const { return relay_.child->pid(); }
  // What the host says as frames come back: the relay's release of each.
  static constexpr const char* kProgress = "released ";

 private:
  std::string socketPath() const { return (directory_.path() / "floor.socket").string(); }
  Process start(std::vector<std::string> argv) {
    Process process;
    process.child = std::make_unique<test_support::ChildProcess>(std::move(argv));
    return process;
  }

  fair_floor::Interface interface_;
  test_support::PrivateRuntimeDir directory_;
  Process relay_;
  Process host_;
  std::vector<Process> consumers_;
};

// Takes in one line of what a receiver printed at its end (see Receipts::print).
void takeReport(const std::string& line, Outcome& outcome,
                const std::set<std::string>* hostIdentities) {
  std::istringstream words(line);
  std::string kind;
  words >> kind;
  if (kind == "received") {
    std::uint64_t frames = 0, spanNs = 0;
    words >> frames >> spanNs;
    outcome.frames += frames;
    if (spanNs > 0) {
      outcome.framesPerSecond +=
          static_cast<double>(frames - 1) * 1e9 / static_cast<double>(spanNs);
    }
  } else if (kind == "latencies") {
    for (double us; words >> us;) outcome.latenciesUs.push_back(us);
  } else if (kind == "identity" && hostIdentities) {
    std::string identity;
    std::uint64_t count = 0;
    words >> identity >> count;
    if (!hostIdentities->contains(identity)) outcome.foreignFrames += count;
  }
}

// Reads what each consumer printed at its end.
Outcome collect(std::vector<Process>& receivers, const std::set<std::string>* hostIdentities) {
  Outcome outcome;
  for (Process& receiver : receivers) {
    for (std::string line = receiver.line(); line != "done"; line = receiver.line()) {
      takeReport(line, outcome, hostIdentities);
    }
  }
  outcome.framesPerSecond /= static_cast<double>(receivers.size());
  return outcome;
}

std::map<std::string, double> figures;

enum class Contender { camera, fairFloor, interfaceFloor };
constexpr Contender kContenders[] = {Contender::camera, Contender::fairFloor,
                                     Contender::interfaceFloor};

std::string prefixOf(Contender contender) {
  switch (contender) {
    case Contender::camera: return "xproc_";
    case Contender::fairFloor: return "xproc_fair_floor_";
    case Contender::interfaceFloor: return "xproc_interface_floor_";
  }
  return {};
}

// One paced round: the latencies from the host's send to each consumer, and what the
// service (or the floor's relay) spent per frame after the warm-up.
struct PacedRound {
  double p50Us = 0;
  double p99Us = 0;
  double cpuUsPerFrame = 0;
  double switchesPerFrame = 0;
};

template <typename Contestant>
PacedRound pacedRound(Contestant& run, int pace, int frames) {
  Process& host = run.host(pace, frames);
  host.waitFor(Contestant::kProgress + std::to_string(kLatencyWarmup));
  SchedulerTally before = schedulerTally(run.servicePid());
  host.waitFor(Contestant::kProgress + std::to_string(frames));
  SchedulerTally spent = schedulerTally(run.servicePid()) - before;
  Outcome outcome = collect(run.consumers(), nullptr);
  double measured = frames - kLatencyWarmup;
  return {percentile(outcome.latenciesUs, 0.5), percentile(outcome.latenciesUs, 0.99),
          static_cast<double>(spent.cpuNs) / 1e3 / measured,
          static_cast<double>(spent.switches) / measured};
}

PacedRound pacedRound(Contender contender, int consumers, int pace, int frames) {
  if (contender == Contender::camera) {
    Run run;
    for (int i = 0; i < consumers; ++i) run.consumer();
    return pacedRound(run, pace, frames);
  }
  FloorRun run(contender == Contender::fairFloor ? fair_floor::Interface::bare
                                                 : fair_floor::Interface::withReplies,
               consumers);
  return pacedRound(run, pace, frames);
}

// One saturated round: the host sends as fast as its pool and the receivers allow.
double saturatedRound(Contender contender, int consumers) {
  if (contender == Contender::camera) {
    Run run;
    for (int i = 0; i < consumers; ++i) run.consumer();
    Process& host = run.host(0, kRateFrames);
    host.waitFor(Run::kProgress + std::to_string(kRateFrames));
    std::set<std::string> hostIdentities = run.hostIdentities();
    Outcome outcome = collect(run.consumers(), &hostIdentities);
    if (consumers == 1) {
      figures["xproc_pixel_bytes_copied_per_frame"] = static_cast<double>(outcome.foreignFrames) *
                                                      kFrameBytes /
                                                      static_cast<double>(outcome.frames);
    }
    return outcome.framesPerSecond;
  }
  FloorRun run(contender == Contender::fairFloor ? fair_floor::Interface::bare
                                                 : fair_floor::Interface::withReplies,
               consumers);
  Process& host = run.host(0, kRateFrames);
  host.waitFor(FloorRun::kProgress + std::to_string(kRateFrames));
  return collect(run.consumers(), nullptr).framesPerSecond;
}

// The camera and both fair floors with N consumers, in turns, round after round.
void inTurns(int consumers) {
  std::string n = std::to_string(consumers);
  std::map<Contender, std::vector<PacedRound>> paced;
  std::map<Contender, std::vector<double>> rates;
  for (int round = 0; round < kRounds; ++round) {
    for (Contender contender : kContenders)
      paced[contender].push_back(pacedRound(contender, consumers, 60, kLatencyFrames));
    for (Contender contender : kContenders)
      rates[contender].push_back(saturatedRound(contender, consumers));
  }
  auto medianOf = [](const std::vector<PacedRound>& rounds, double PacedRound::*figure) {
    std::vector<double> values;
    for (const PacedRound& round : rounds) values.push_back(round.*figure);
    return percentile(values, 0.5);
  };
  for (Contender contender : kContenders) {
    std::string prefix = prefixOf(contender);
    figures[prefix + "latency_us_p50_" + n] = medianOf(paced[contender], &PacedRound::p50Us);
    figures[prefix + "latency_us_p99_" + n] = medianOf(paced[contender], &PacedRound::p99Us);
    figures[prefix + "frames_per_s_" + n] = percentile(rates[contender], 0.5);
    if (consumers == 1) {
      std::string who = contender == Contender::camera ? "xproc_service_" : prefix;
      figures[who + "cpu_us_per_frame_60fps"] = medianOf(paced[contender], &PacedRound::cpuUsPerFrame);
      figures[who + "switches_per_frame_60fps"] =
          medianOf(paced[contender], &PacedRound::switchesPerFrame);
    }
  }
}

// The service's CPU per frame at 30 frames a second, one consumer, in turns with the floors.
void slowPaceInTurns() {
  std::map<Contender, std::vector<double>> cpu;
  for (int round = 0; round < kRounds; ++round) {
    for (Contender contender : kContenders)
      cpu[contender].push_back(pacedRound(contender, 1, 30, kSlowPaceFrames).cpuUsPerFrame);
  }
  for (Contender contender : kContenders) {
    std::string who = contender == Contender::camera ? "xproc_service_" : prefixOf(contender);
    figures[who + "cpu_us_per_frame_30fps"] = percentile(cpu[contender], 0.5);
  }
}

// A long run with one consumer: the service's memory after 1,000 frames and after
// 100,000, and mappings per frame once the host's pool has grown to what it needs.
void longRun() {
  Run run;
  run.consumer();
  Process& host = run.host(0, kLongRunFrames);
  host.waitFor("relayed 1000");
  std::uint64_t residentWarm = run.serviceResidentKb();
  host.waitFor("relayed 10000");
  std::uint64_t mappingsWarm = run.mappings();
  std::uint64_t memoryFilesWarm = run.memoryFiles();
  host.waitFor("relayed " + std::to_string(kLongRunFrames));
  std::uint64_t frames = kLongRunFrames - 10'000;
  figures["xproc_mmaps_per_frame"] =
      static_cast<double>(run.mappings() - mappingsWarm) / static_cast<double>(frames);
  figures["xproc_memfd_creates_per_frame"] =
      static_cast<double>(run.memoryFiles() - memoryFilesWarm) / static_cast<double>(frames);
  figures["xproc_service_rss_kb_after_1000"] = static_cast<double>(residentWarm);
  figures["xproc_service_rss_kb_after_100000"] = static_cast<double>(run.serviceResidentKb());
}

// The older floors: this process sends the same sealed memfd with a timestamp to N plain
// receivers over SOCK_SEQPACKET, one record per frame each, with no relay, no releases and
// no flow control; the no-release floor puts one plain process between them, which
// forwards each record with its descriptor.
struct FloorMessage {
  std::uint64_t sentNs;
  std::int64_t index;
  std::uint8_t last;
};

// The next frame's descriptor, with its message; the process ends when the socket does.
int receiveFloorFrame(int socket, FloorMessage& message) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec vector{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  if (recvmsg(socket, &header, MSG_CMSG_CLOEXEC) <= 0) _exit(1);
  int fd = -1;
  if (cmsghdr* part = CMSG_FIRSTHDR(&header)) std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
  return fd;
}

[[noreturn]] void floorReceiver(int socket, int results) {
  Receipts receipts;
  for (;;) {
    FloorMessage message{};
    int fd = receiveFloorFrame(socket, message);
    receipts.record(nowNs(), message.sentNs, message.index, "floor");
    close(fd);
    if (message.last) break;
  }
  dup2(results, STDOUT_FILENO);
  receipts.print();
  _exit(0);
}

[[noreturn]] void floorForwarder(int host, const std::vector<int>& receivers) {
  for (;;) {
    FloorMessage message{};
    int fd = receiveFloorFrame(host, message);
    for (int socket : receivers) {
      if (cmio_socket::send(socket, std::as_bytes(std::span(&message, 1)), fd, true) !=
          cmio_socket::Outcome::done) {
        _exit(1);
      }
    }
    close(fd);
    if (message.last) _exit(0);
  }
}

Outcome floorRelay(int receivers, int pace, int frames, bool forwarded) {
  int memory = memfd_create("floor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (ftruncate(memory, kFrameBytes) != 0) throw std::runtime_error("ftruncate");
  fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
  std::vector<int> sockets;
  std::vector<pid_t> children;
  std::vector<FILE*> outputs;
  for (int i = 0; i < receivers; ++i) {
    int pair[2];
    int pipeEnds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || pipe(pipeEnds) != 0) {
      throw std::runtime_error("socketpair");
    }
    pid_t child = fork();
    if (child == 0) {
      close(pair[0]);
      close(pipeEnds[0]);
      floorReceiver(pair[1], pipeEnds[1]);
    }
    close(pair[1]);
    close(pipeEnds[1]);
    sockets.push_back(pair[0]);
    children.push_back(child);
    outputs.push_back(fdopen(pipeEnds[0], "r"));
  }
  if (forwarded) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair");
    pid_t forwarder = fork();
    if (forwarder == 0) {
      close(pair[0]);
      floorForwarder(pair[1], sockets);
    }
    close(pair[1]);
    for (int socket : sockets) close(socket);
    sockets = {pair[0]};
    children.push_back(forwarder);
  }
  std::uint64_t startNs = nowNs();
  for (int index = 0; index < frames; ++index) {
    waitUntilDue(startNs, index, pace);
    FloorMessage message{nowNs(), index, static_cast<std::uint8_t>(index == frames - 1)};
    for (int socket : sockets) {
      if (cmio_socket::send(socket, std::as_bytes(std::span(&message, 1)), memory, true) !=
          cmio_socket::Outcome::done) {
        throw std::runtime_error("sendmsg");
      }
    }
  }
  Outcome outcome;
  for (FILE* output : outputs) {
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, output)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      takeReport(line, outcome, nullptr);
    }
    std::fclose(output);
  }
  outcome.framesPerSecond /= receivers;
  for (pid_t child : children) waitpid(child, nullptr, 0);
  for (int socket : sockets) close(socket);
  close(memory);
  return outcome;
}

void olderFloors(int receivers) {
  std::string n = std::to_string(receivers);
  for (bool forwarded : {false, true}) {
    std::string prefix = forwarded ? "xproc_no_release_floor_" : "xproc_no_relay_floor_";
    Outcome paced = floorRelay(receivers, 60, kLatencyFrames, forwarded);
    figures[prefix + "latency_us_p50_" + n] = percentile(paced.latenciesUs, 0.5);
    figures[prefix + "latency_us_p99_" + n] = percentile(paced.latenciesUs, 0.99);
    figures[prefix + "frames_per_s_" + n] =
        floorRelay(receivers, 0, kRateFrames, forwarded).framesPerSecond;
  }
}

int orchestrate() {
  // The older floors first, while this process has no threads that a fork could catch.
  for (int consumers : {1, 4, 16}) olderFloors(consumers);
  for (int consumers : {1, 4, 16}) inTurns(consumers);
  slowPaceInTurns();
  longRun();
  printFigures(figures);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string role = args.empty() ? "" : args[0];
  if (role == "consumer") return consumerMain();
  if (role == "host" && args.size() == 3) return hostMain(std::stoi(args[1]), std::stoi(args[2]));
  try {
    if (role == "floor-relay" && args.size() == 4)
      return fair_floor::relayMain(args[1], std::stoi(args[2]), fair_floor::interfaceNamed(args[3]));
    if (role == "floor-host" && args.size() == 5) {
      return fair_floor::hostMain(args[1], std::stoi(args[2]), std::stoi(args[3]),
                                  fair_floor::interfaceNamed(args[4]));
    }
    if (role == "floor-consumer" && args.size() == 2) return fair_floor::consumerMain(args[1]);
    if (!role.empty()) {
      std::fprintf(stderr,
                   "usage: xproc_bench [consumer | host PACE FRAMES | floor-relay PATH N INTERFACE |"
                   " floor-host PATH PACE FRAMES INTERFACE | floor-consumer PATH]\n");
      return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    return orchestrate();
  } catch (const std::exception& problem) {
    std::fprintf(stderr, "xproc_bench %s: %s\n", role.c_str(), problem.what());
    return 1;
  }
}
