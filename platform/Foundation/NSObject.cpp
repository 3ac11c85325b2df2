#include "Foundation/NSObject.h"

using foundation_detail::WeakControlBlock;

NSObject::~NSObject() = default;

void NSObject::release() const noexcept {
  if (strongCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (WeakControlBlock* control = weakControl_.load(std::memory_order_acquire)) {
    {
      std::lock_guard guard(control->lock);
      control->object = nullptr;
    }
    control->dropReference();
  }
  delete this;
}

bool NSObject::tryRetain() const noexcept {
  std::size_t count = strongCount_.load(std::memory_order_relaxed);
  while (count != 0) {
    if (strongCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

WeakControlBlock* NSObject::weakControlBlock() const {
  // Only a holder of a strong reference (or the constructor) gets here, so the object
  // cannot die meanwhile; two threads may race to create the block, and one wins.
  WeakControlBlock* control = weakControl_.load(std::memory_order_acquire);
  if (control) return control;
  auto* fresh = new WeakControlBlock(const_cast<NSObject*>(this));
  if (weakControl_.compare_exchange_strong(control, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  delete fresh;
  return control;
}
