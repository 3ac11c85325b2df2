#pragma once

#include <vector>

#include "CoreFoundation/CoreFoundation.h"

using CFIndex = long;

// An immutable array of objects; it holds a reference to each of them.
class CFArray final : public NSObject {
 public:
  explicit CFArray(std::vector<Ref<NSObject>> values) : values_(std::move(values)) {}
  const std::vector<Ref<NSObject>>& values() const { return values_; }

 private:
  std::vector<Ref<NSObject>> values_;
};

using CFArrayRef = CFArray*;

// The new array is the caller's to release.
inline CFArrayRef CFArrayCreate(CFAllocatorRef, NSObject* const* values, CFIndex count) {
  std::vector<Ref<NSObject>> held;
  for (CFIndex i = 0; i < count; ++i) held.push_back(Ref<NSObject>::retain(values[i]));
  return make<CFArray>(std::move(held)).leakRef();
}

inline CFIndex CFArrayGetCount(CFArrayRef array) {
  return static_cast<CFIndex>(array->values().size());
}
inline NSObject* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  return array->values()[static_cast<std::size_t>(index)].get();
}
