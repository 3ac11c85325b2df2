#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// How long the thread that relays a host's frames may keep its CPU while a task waits there.
//
// Linux puts a process that a socket write wakes on the writer's CPU when nothing else runs
// there, and the woken process takes that CPU at once. A thread that writes a frame to
// several consumers in a row would so wait for the first consumer to be done before it wakes
// the next. With the shortest slice the kernel grants, it keeps its CPU until its writes are
// done: the first consumer starts once it sleeps, and the others, woken while the first one
// waits, start on CPUs of their own. A frame for one consumer keeps the usual slice, so that
// the consumer starts at once.
namespace cmio_fan_out_slice {

inline constexpr std::uint64_t kSliceNs = 100'000;

// A thread's scheduling as the kernel keeps it: its struct sched_attr, whose header
// clashes with the C library's.
struct ThreadScheduling {
  std::uint32_t size = sizeof(ThreadScheduling);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;  // a fair thread's slice; 0 when set: the kernel's own
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
  std::uint32_t utilizationMin = 0;
  std::uint32_t utilizationMax = 0;
};

std::optional<ThreadScheduling> schedulingOfThisThread();

// After this thread sent a frame to `consumers` consumers; none leaves the slice as it is.
// Only the slice changes, not the thread's policy or nice value; where the kernel has no
// slices of a thread's own, nothing does.
void fitThisThread(std::size_t consumers);

}  // namespace cmio_fan_out_slice
