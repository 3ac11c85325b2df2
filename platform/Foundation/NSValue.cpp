/*
 * Converts boxed integers to either signedness and finds dictionary entries by key.
 */
#include "Foundation/NSValue.h"

std::int64_t NSNumber::longLongValue() const {
  return std::visit([](auto v) { return static_cast<std::int64_t>(v); }, value_);
}

std::uint64_t NSNumber::unsignedLongLongValue() const {
  // A negative value wraps: -1 reads as 2^64 - 1.
  return std::visit([](auto v) { return static_cast<std::uint64_t>(v); }, value_);
}

NSObject* NSDictionary::objectForKey(std::string_view key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second.get();
}
