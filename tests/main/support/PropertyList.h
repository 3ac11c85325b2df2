#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace camera_testing {

// A value of an XML property list, as the packaging files use them: dictionaries,
// arrays, strings, integers and Booleans.
struct PropertyListValue {
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::vector<std::pair<std::string, PropertyListValue>>;  // in file order
  std::variant<bool, long long, std::string, Array, Dictionary> value;

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const bool* boolean() const { return std::get_if<bool>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  // The value under `key` of a dictionary; nothing for another kind or a missing key.
  const PropertyListValue* find(std::string_view key) const;
};

// Nothing when the text is not a well-formed XML property list of those kinds, or when a
// dictionary repeats a key.
std::optional<PropertyListValue> parsePropertyList(std::string_view text);
std::optional<PropertyListValue> readPropertyList(const std::string& path);

}  // namespace camera_testing
