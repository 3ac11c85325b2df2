/*
 * Thin entry points over queues and the current engine, which is the real one or a test's virtual
 * clock. Times are absolute nanoseconds on that engine's clock: dispatch_time computes them and
 * dispatch_after passes them on. dispatch_sync is built on dispatch_async and waits for its block
 * to finish.
 */
#include <cstdio>
#include <cstdlib>
#include <future>

#include "dispatch/Engine.h"
#include "dispatch/VirtualTime.h"

using dispatch_detail::currentEngine;

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t deltaNs) {
  if (when == DISPATCH_TIME_FOREVER) return when;
  std::uint64_t base = when == DISPATCH_TIME_NOW ? currentEngine().now() : when;
  if (deltaNs < 0) {
    // Adding 1 before negating keeps the most negative delta from overflowing: -300 gives 299 + 1
    // = 300. A result that would be zero or less becomes 1, as 0 would read as DISPATCH_TIME_NOW.
    auto back = static_cast<std::uint64_t>(-(deltaNs + 1)) + 1;
    return back >= base ? 1 : base - back;
  }
  auto forward = static_cast<std::uint64_t>(deltaNs);
  // Saturates, so a huge delay means never instead of wrapping round to an early time.
  return forward >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + forward;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attributes) {
  return make<DispatchQueue>(label ? label : "", attributes);
}

const char* dispatch_queue_get_label(const dispatch_queue_t& queue) { return queue->label().c_str(); }

dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue,
                                                  int* relativePriority) {
  if (relativePriority) *relativePriority = queue->relativePriority();
  return queue->qosClass();
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  // As on the platform, a missing queue is the caller's bug, found at the post rather than
  // wherever an engine would trip over it later.
  if (!queue) {
    std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: dispatch_async to no queue\n");
    std::abort();
  }
  currentEngine().post(queue, std::move(block));
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
  if (when == DISPATCH_TIME_FOREVER) return;
  currentEngine().postAt(when, queue, std::move(block));
}

void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block) {
  if (dynamic_cast<dispatch_testing::VirtualTime*>(&currentEngine())) {
    // Nothing else would run the queue while this thread waits.
    std::fprintf(stderr, "dispatch_sync cannot wait in virtual time; use VirtualTime::runUntilIdle()\n");
    std::abort();
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Capturing by reference works because this frame waits until the block has run. Called from
  // `queue`'s own work, it would wait forever for a block queued behind the caller.
  dispatch_async(queue, [&block, &done] {
    block();
    done.set_value();
  });
  finished.wait();
}

void dispatch_assert_queue(const dispatch_queue_t& queue) {
  if (dispatch_detail::currentQueue() == queue.get()) return;
  std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: not running on queue '%s'\n",
               queue->label().c_str());
  std::abort();
}
