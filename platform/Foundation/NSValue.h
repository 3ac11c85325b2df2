#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "Foundation/NSObject.h"

// A boxed integer that remembers whether it was made from a signed or an unsigned value.
class NSNumber final : public NSObject {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t>;

  static Ref<NSNumber> numberWithLongLong(std::int64_t value) { return make<NSNumber>(Value(value)); }
  static Ref<NSNumber> numberWithUnsignedInt(std::uint32_t value) {
    return make<NSNumber>(Value(std::uint64_t{value}));
  }
  static Ref<NSNumber> numberWithUnsignedLongLong(std::uint64_t value) { return make<NSNumber>(Value(value)); }

  explicit NSNumber(Value value) : value_(value) {}

  std::int64_t longLongValue() const;
  std::uint64_t unsignedLongLongValue() const;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

class NSString final : public NSObject {
 public:
  explicit NSString(std::string text) : text_(std::move(text)) {}
  const std::string& string() const { return text_; }

 private:
  std::string text_;
};

// An immutable map from text keys to objects, as property and attribute dictionaries use.
class NSDictionary final : public NSObject {
 public:
  using Storage = std::map<std::string, Ref<NSObject>, std::less<>>;

  NSDictionary() = default;
  explicit NSDictionary(Storage entries) : entries_(std::move(entries)) {}

  // The value for `key`, or nothing.
  NSObject* objectForKey(std::string_view key) const;
  template <class T>
  T* objectForKeyAs(std::string_view key) const {
    return dynamic_cast<T*>(objectForKey(key));
  }
  std::size_t count() const { return entries_.size(); }
  const Storage& entries() const { return entries_; }

 private:
  Storage entries_;
};
