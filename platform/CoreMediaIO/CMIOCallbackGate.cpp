/*
 * Records which threads are inside a callback, so that shutting can wait for the others to finish.
 */
#include "CoreMediaIO/CMIOCallbackGate.h"

#include <algorithm>

bool CMIOCallbackGate::enter() {
  std::lock_guard guard(lock_);
  if (!open_) return false;
  inside_.push_back(std::this_thread::get_id());
  return true;
}

void CMIOCallbackGate::leave() {
  std::lock_guard guard(lock_);
  inside_.erase(std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()));
  left_.notify_all();
}

void CMIOCallbackGate::shut() {
  std::unique_lock guard(lock_);
  // Closed before the wait so that no new callback enters; waiting releases the lock, which lets
  // leave() run.
  open_ = false;
  std::thread::id self = std::this_thread::get_id();
  left_.wait(guard, [&] {
    return std::all_of(inside_.begin(), inside_.end(),
                       [self](std::thread::id inside) { return inside == self; });
  });
}
