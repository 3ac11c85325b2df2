/*
 * Makes random 128-bit identifiers and converts them to and from dashed hexadecimal text. Parsing
 * and printing share one layout, so printed text parses back to equal bytes.
 */
#include "Foundation/NSUUID.h"

#include <random>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

NSUUID::NSUUID() : bytes_() {
  // Each thread seeds its own generator, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  for (std::size_t i = 0; i < bytes_.size(); i += 8) {
    std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0f) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

Ref<NSUUID> NSUUID::fromString(std::string_view text) {
  if (text.size() != 36) return nullptr;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    // Digit groups have even lengths, so a pair starts at 34 at the latest and i + 1 stays in
    // range; exactly 16 bytes get filled.
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return nullptr;
    bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return make<NSUUID>(bytes);
}

std::string NSUUID::UUIDString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Byte indexes, not text positions: dashes before bytes 4, 6, 8 and 10 land at 8, 13, 18 and
    // 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return text;
}
