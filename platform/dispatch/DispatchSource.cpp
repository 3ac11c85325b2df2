/*
 * Runs a timer's handler on its target queue, once or repeatedly. The engine calls fire() at a
 * deadline; it posts deliver() to the queue and arms the next deadline, and deliver() runs the
 * handler. `lock_` guards the state these share but is not held while the handler runs. The timer
 * may be set before or after resuming; cancelling is final.
 */
#include <memory>

#include "dispatch/Engine.h"

using dispatch_detail::currentEngine;

DispatchSource::DispatchSource(dispatch_queue_t target) : target_(std::move(target)) {}

void DispatchSource::setTimer(dispatch_time_t start, std::uint64_t intervalNs, std::uint64_t leewayNs) {
  std::lock_guard guard(lock_);
  // Now is turned into a fixed instant because later deadlines are counted from `start_`.
  start_ = start == DISPATCH_TIME_NOW ? currentEngine().now() : start;
  intervalNs_ = intervalNs;
  leewayNs_ = leewayNs;
  // Work already posted for the old schedule is not withdrawn; the new number makes fire() ignore
  // it.
  ++generation_;
  if (resumed_ && !cancelled_) armLocked(start_);
}

void DispatchSource::setEventHandler(dispatch_block_t handler) {
  // Declared before the guard, so the old handler that the swap leaves here is destroyed after
  // unlocking, and what it captured may call this source.
  auto replacement = std::make_shared<const dispatch_block_t>(std::move(handler));
  std::lock_guard guard(lock_);
  if (!cancelled_) handler_.swap(replacement);
}

void DispatchSource::resume() {
  std::lock_guard guard(lock_);
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  if (start_ != DISPATCH_TIME_FOREVER) armLocked(start_);
}

void DispatchSource::cancel() {
  std::shared_ptr<const dispatch_block_t> released;
  std::lock_guard guard(lock_);
  cancelled_ = true;
  released.swap(handler_);  // destroyed after the lock is let go
}

bool DispatchSource::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

std::uint64_t DispatchSource::leewayNs() const {
  std::lock_guard guard(lock_);
  return leewayNs_;
}

void DispatchSource::armLocked(std::uint64_t deadline) {
  // The caller holds `lock_`. With no queue given, fire() runs on the engine's timer context; the
  // captured reference keeps the source alive until then, even if cancelled.
  currentEngine().postAt(deadline, nullptr,
                         [self = Ref<DispatchSource>::retain(this), generation = generation_] {
                           self->fire(generation);
                         });
}

// At a deadline: queue one event unless one is still waiting (missed fires coalesce),
// then arm the next deadline on the fixed grid start + k × interval.
void DispatchSource::fire(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (cancelled_ || generation != generation_) return;
  if (!eventPending_) {
    eventPending_ = true;
    currentEngine().post(target_, [self = Ref<DispatchSource>::retain(this)] { self->deliver(); });
  }
  if (intervalNs_ == 0 || intervalNs_ == DISPATCH_TIME_FOREVER) return;  // one-shot
  std::uint64_t now = currentEngine().now();
  // Skips missed deadlines: with start 1000, interval 100 and now 1250, 250 / 100 + 1 = 3 gives
  // 1300. Before the start, 0 gives the start itself.
  std::uint64_t elapsedIntervals = now >= start_ ? (now - start_) / intervalNs_ + 1 : 0;
  armLocked(start_ + elapsedIntervals * intervalNs_);
}

void DispatchSource::deliver() {
  std::shared_ptr<const dispatch_block_t> handler;
  {
    std::lock_guard guard(lock_);
    // Cleared before the handler runs, so a deadline that passes meanwhile can queue one more
    // event.
    eventPending_ = false;
    if (cancelled_) return;
    handler = handler_;
  }
  if (handler && *handler) (*handler)();
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t, std::uintptr_t handle,
                                         std::uintptr_t mask, const dispatch_queue_t& queue) {
  if (handle != 0 || mask != 0) return nullptr;
  return make<DispatchSource>(queue);
}

void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start,
                               std::uint64_t intervalNs, std::uint64_t leewayNs) {
  source->setTimer(start, intervalNs, leewayNs);
}

void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  source->setEventHandler(std::move(handler));
}

void dispatch_resume(const dispatch_source_t& source) { source->resume(); }

void dispatch_source_cancel(const dispatch_source_t& source) { source->cancel(); }

long dispatch_source_testcancel(const dispatch_source_t& source) {
  return source->isCancelled() ? 1 : 0;
}
