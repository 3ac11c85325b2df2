#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Lets the callbacks of one streaming session through until the session ends. Work already
// posted to the client's queue may run after that; it passes the gate first and does
// nothing once the gate is shut. Shutting waits for callbacks that are inside on other
// threads, so that none runs once it has returned; a callback that shuts its own gate is
// not waited for.
class CMIOCallbackGate {
 public:
  // Runs `callback` unless the gate is shut.
  template <class Callback>
  void pass(Callback&& callback) {
    if (!enter()) return;
    callback();
    leave();
  }
  void shut();

 private:
  bool enter();
  void leave();

  std::mutex lock_;
  std::condition_variable left_;
  bool open_ = true;
  std::vector<std::thread::id> inside_;  // the threads running a callback, one entry each
};
