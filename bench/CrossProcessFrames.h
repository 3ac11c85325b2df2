#pragma once

// What every process of the cross-process benchmark shares: the frame's size, the clock
// that stamps it, the pace, and what a receiver reports at its end.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cross_process {

inline constexpr std::size_t kWidth = 1920;
inline constexpr std::size_t kHeight = 1080;
inline constexpr std::size_t kFrameBytes = kWidth * kHeight * 4;
// The host's pool, the camera's and the floor's alike: the host has at most this many
// buffers out, each until every consumer has let go of it.
inline constexpr std::size_t kPoolBuffers = 12;
// The first frames of a paced round warm up and are left out of its latencies.
inline constexpr int kLatencyWarmup = 30;

inline std::uint64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Paces frame `index` at `pace` a second from `startNs`; at once when `pace` is 0.
inline void waitUntilDue(std::uint64_t startNs, int index, int pace) {
  if (pace == 0) return;
  std::uint64_t dueNs =
      startNs + static_cast<std::uint64_t>(index) * 1'000'000'000ull / static_cast<unsigned>(pace);
  while (nowNs() < dueNs) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// One line to the orchestrator, whole even when several threads say something.
inline void say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

inline std::string identityText(int fd) {
  struct stat status {};
  fstat(fd, &status);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// What one receiver saw: latencies (µs) of the frames after the warm-up, how many frames
// came and over how long, and which memory files the pixels were in.
struct Receipts {
  std::vector<double> latenciesUs;
  std::uint64_t frames = 0;
  std::uint64_t firstNs = 0;
  std::uint64_t lastNs = 0;
  std::map<std::string, std::uint64_t> identities;

  void record(std::uint64_t at, std::uint64_t sentNs, std::int64_t index,
              const std::string& identity) {
    if (frames++ == 0) firstNs = at;
    lastNs = at;
    if (index >= kLatencyWarmup) latenciesUs.push_back(static_cast<double>(at - sentNs) / 1e3);
    ++identities[identity];
  }
  void print() const {
    std::ostringstream line;
    line << "received " << frames << " " << (lastNs - firstNs);
    say(line.str());
    std::ostringstream latencies;
    latencies << "latencies";
    for (double us : latenciesUs) latencies << " " << us;
    say(latencies.str());
    for (const auto& [identity, count] : identities)
      say("identity " + identity + " " + std::to_string(count));
    say("done");
  }
};

}  // namespace cross_process
