#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// Numbers as JSON text: null when there is none, fractions to three places.
inline std::string jsonNumber(std::optional<double> value) {
  if (!value) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *value);
  return text;
}

inline std::string jsonNumber(double value) {
  return jsonNumber(std::optional<double>(value));
}

inline std::string jsonNumber(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : "null";
}
