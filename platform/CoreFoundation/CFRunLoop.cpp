/*
 * Models the main run loop as a wait on one condition variable: it dispatches no work and only
 * blocks until a stop is requested.
 */
#include <condition_variable>
#include <mutex>

#include "CoreFoundation/CoreFoundation.h"

struct CFRunLoop {
  std::mutex lock;
  std::condition_variable stopped;
  bool stopRequested = false;
  bool waiting = false;
};

CFRunLoopRef CFRunLoopGetMain() {
  static CFRunLoop mainLoop;
  return &mainLoop;
}

void CFRunLoopRun() {
  CFRunLoop* loop = CFRunLoopGetMain();
  std::unique_lock guard(loop->lock);
  loop->waiting = true;
  loop->stopped.wait(guard, [loop] { return loop->stopRequested; });
  loop->waiting = false;
  // Consumes the request, so the next run blocks again. A stop made before any run stays pending
  // and makes that run return at once.
  loop->stopRequested = false;
}

bool CFRunLoopIsWaiting(CFRunLoopRef loop) {
  std::lock_guard guard(loop->lock);
  return loop->waiting;
}

void CFRunLoopStop(CFRunLoopRef loop) {
  {
    std::lock_guard guard(loop->lock);
    loop->stopRequested = true;
  }
  loop->stopped.notify_all();
}
