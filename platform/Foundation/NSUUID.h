#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Foundation/NSObject.h"

class NSUUID final : public NSObject {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A fresh random (version 4) identifier.
  NSUUID();
  explicit NSUUID(const Bytes& bytes) : bytes_(bytes) {}

  // Parses the 36-character "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" form, either case;
  // nothing when the text is not such a UUID.
  static Ref<NSUUID> fromString(std::string_view text);

  // Upper-case canonical text.
  std::string UUIDString() const;
  const Bytes& bytes() const { return bytes_; }
  bool isEqual(const NSUUID& other) const { return bytes_ == other.bytes_; }

 private:
  Bytes bytes_;
};
