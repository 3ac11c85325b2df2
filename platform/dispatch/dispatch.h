#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/NSObject.h"
#include "System/time.h"
#include "dispatch/DispatchBlock.h"

// Serial queues, delayed work and timer sources. Work runs either on real threads or,
// while a dispatch_testing::VirtualTime exists, on the test's thread in virtual time;
// the calls below behave the same in both.

using dispatch_block_t = DispatchBlock;

// Times are uptime nanoseconds (CLOCK_UPTIME_RAW).
using dispatch_time_t = std::uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr std::uint64_t NSEC_PER_SEC = 1'000'000'000ull;
inline constexpr std::uint64_t NSEC_PER_MSEC = 1'000'000ull;
inline constexpr std::uint64_t NSEC_PER_USEC = 1'000ull;

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t deltaNs);

enum dispatch_qos_class_t : unsigned {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
};

struct dispatch_queue_attr_t {
  dispatch_qos_class_t qosClass;
  int relativePriority;
};
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL{QOS_CLASS_UNSPECIFIED, 0};
constexpr dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t,
                                                                        dispatch_qos_class_t qos,
                                                                        int relativePriority) {
  return {qos, relativePriority};
}

// A serial queue: one item at a time, in posting order. What a post and its worker touch
// sits on the reference count's cache line and the next one, so that a hand-off between
// two threads moves as few lines as it can.
class alignas(64) DispatchQueue final : public NSObject {
 public:
  DispatchQueue(std::string label, dispatch_queue_attr_t attributes)
      : label_(std::move(label)), attributes_(attributes) {}

  const std::string& label() const { return label_; }
  dispatch_qos_class_t qosClass() const { return attributes_.qosClass; }
  int relativePriority() const { return attributes_.relativePriority; }

  // ---- For the real-time engine (RealTimeEngine.cpp) -------------------------------

  // Appends a block; true when the queue was idle, so that it now needs a worker.
  bool enqueue(dispatch_block_t block);
  // Takes the next block; false, and the queue idle again, when there is none.
  bool takeNext(dispatch_block_t& block);

 private:
  std::mutex lock_;
  // A ring that grows and never shrinks, so a busy queue allocates nothing per item.
  std::unique_ptr<dispatch_block_t[]> items_;
  std::uint32_t capacity_ = 0;
  std::uint32_t head_ = 0;
  std::uint32_t count_ = 0;
  bool scheduled_ = false;

 public:
  // Links the queue into one of the engine's ready lists; used under that list's lock.
  DispatchQueue* nextReady = nullptr;

 private:
  std::string label_;
  dispatch_queue_attr_t attributes_;
};

using dispatch_queue_t = Ref<DispatchQueue>;

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attributes);
const char* dispatch_queue_get_label(const dispatch_queue_t& queue);
dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue,
                                                  int* relativePriority);

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block);
// Runs the block on the queue after everything posted before it and waits for it.
// Must not be called from that queue, nor in virtual time (it ends the process there).
void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block);

// Ends the process unless the caller runs on `queue`.
void dispatch_assert_queue(const dispatch_queue_t& queue);

// ---- Timer sources -------------------------------------------------------------------

enum class dispatch_source_type_t { timer };
inline constexpr dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = dispatch_source_type_t::timer;

// A timer source; use the dispatch_source_* calls below.
class DispatchSource final : public NSObject {
 public:
  explicit DispatchSource(Ref<DispatchQueue> target);

  void setTimer(dispatch_time_t start, std::uint64_t intervalNs, std::uint64_t leewayNs);
  void setEventHandler(dispatch_block_t handler);
  void resume();
  void cancel();
  bool isCancelled() const;
  // Events are delivered on time; the leeway only records how late they may be.
  std::uint64_t leewayNs() const;

 private:
  void armLocked(std::uint64_t deadline);
  void fire(std::uint64_t generation);
  void deliver();

  mutable std::mutex lock_;
  Ref<DispatchQueue> target_;
  std::shared_ptr<const dispatch_block_t> handler_;
  dispatch_time_t start_ = DISPATCH_TIME_FOREVER;
  std::uint64_t intervalNs_ = 0;
  std::uint64_t leewayNs_ = 0;
  std::uint64_t generation_ = 0;  // a new schedule retires the deadlines of the old one
  bool resumed_ = false;
  bool cancelled_ = false;
  bool eventPending_ = false;
};
using dispatch_source_t = Ref<DispatchSource>;

// Created suspended: events start after dispatch_resume. Fires at start, start +
// interval, start + 2 × interval, ... on the target queue; a late handler does not shift
// the schedule and missed fires coalesce into one event. A resumed source is kept alive
// by the system until it is cancelled; after cancel no event is delivered. Timers take
// no handle, and this stand-in offers none of the flags: either makes the call return
// nothing, as an invalid handle or mask does on the platform.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle,
                                         std::uintptr_t mask, const dispatch_queue_t& queue);
void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start,
                               std::uint64_t intervalNs, std::uint64_t leewayNs);
void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_resume(const dispatch_source_t& source);
void dispatch_source_cancel(const dispatch_source_t& source);
long dispatch_source_testcancel(const dispatch_source_t& source);
