/*
 * Counts two kinds of call in separate relaxed atomics: no increment is lost between threads, but
 * a snapshot taken during calls may pair counts from different moments.
 */
#include "testing/SystemCallCounts.h"

#include <atomic>

namespace platform_testing {
namespace {

std::atomic<std::uint64_t> memfdCreateCalls{0};
std::atomic<std::uint64_t> mmapCalls{0};

}  // namespace

SystemCallCounts systemCallCounts() {
  return {memfdCreateCalls.load(std::memory_order_relaxed),
          mmapCalls.load(std::memory_order_relaxed)};
}

void countMemfdCreate() {
  memfdCreateCalls.fetch_add(1, std::memory_order_relaxed);
}
void countMmap() {
  mmapCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace platform_testing
