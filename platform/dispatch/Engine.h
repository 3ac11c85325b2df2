#pragma once

#include <cstdint>

#include "dispatch/dispatch.h"

namespace dispatch_detail {

// Orders pending work by deadline, then by posting order.
struct DeadlineKey {
  std::uint64_t deadline;
  std::uint64_t sequence;
  bool operator<(const DeadlineKey& other) const {
    return deadline != other.deadline ? deadline < other.deadline : sequence < other.sequence;
  }
};

// Where queued work runs: real threads, or the virtual clock of a test.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::uint64_t now() const = 0;
  // Runs `block` on `queue` after the work already posted there.
  virtual void post(Ref<DispatchQueue> queue, dispatch_block_t block) = 0;
  // Runs `block` at `deadline` or later: on `queue`, or on the engine's own timer context
  // when `queue` is empty (it must then be brief and only post).
  virtual void postAt(std::uint64_t deadline, Ref<DispatchQueue> queue, dispatch_block_t block) = 0;
};

Engine& currentEngine();

// For a thread outside the engine that takes in work from elsewhere (a socket's messages)
// and would hand every item to a worker: while this lives, the queues that the thread's
// posts make ready wait for it, and it runs them itself when this ends, in the order it
// posted, so a frame's road needs no wake-up; past a couple of queues at once (a fan-out),
// the rest go to the workers as other posts do. Should it not come to them in time (what it
// runs meanwhile waits, for the posted work perhaps, or runs long), a worker is woken for
// them. Does nothing in virtual time, on an engine thread, or inside another one.
class RunPostsHere {
 public:
  RunPostsHere();
  ~RunPostsHere();
  RunPostsHere(const RunPostsHere&) = delete;
  RunPostsHere& operator=(const RunPostsHere&) = delete;

 private:
  bool active_;
};
// Returns the virtual engine that was installed before, if any.
Engine* installVirtualEngine(Engine* engine);

// The queue whose work the calling thread runs, if any.
DispatchQueue* currentQueue();
// Marks the calling thread as running `queue`'s work for the scope of this object.
class RunningOn {
 public:
  explicit RunningOn(DispatchQueue* queue);
  ~RunningOn();
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;

 private:
  DispatchQueue* previous_;
};

}  // namespace dispatch_detail
