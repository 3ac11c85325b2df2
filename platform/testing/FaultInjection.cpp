/*
 * Keeps armed failures in one process-wide multimap under a mutex and republishes its size in an
 * atomic after each change, so that takeFault can return without locking while nothing is armed.
 */
#include "testing/FaultInjection.h"

#include <atomic>
#include <map>
#include <mutex>

namespace platform_testing {
namespace {

struct Faults {
  std::mutex lock;
  // Arming a name twice leaves two entries, so two calls fail; std::less<> lets find take a
  // string_view without building a string.
  std::multimap<std::string, std::string, std::less<>> armed;
  std::atomic<std::size_t> armedCount{0};
};

Faults& faults() {
  static Faults instance;
  return instance;
}

}  // namespace

void failNextCall(std::string_view function, std::string description) {
  Faults& f = faults();
  std::lock_guard guard(f.lock);
  f.armed.emplace(std::string(function), std::move(description));
  f.armedCount.store(f.armed.size(), std::memory_order_release);
}

void clearFaults() {
  Faults& f = faults();
  std::lock_guard guard(f.lock);
  f.armed.clear();
  f.armedCount.store(0, std::memory_order_release);
}

std::optional<std::string> takeFault(std::string_view function) {
  Faults& f = faults();
  if (f.armedCount.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard guard(f.lock);
  auto found = f.armed.find(function);
  if (found == f.armed.end()) return std::nullopt;
  // Moved out first, as erase destroys the entry.
  std::string description = std::move(found->second);
  f.armed.erase(found);
  f.armedCount.store(f.armed.size(), std::memory_order_release);
  return description;
}

}  // namespace platform_testing
