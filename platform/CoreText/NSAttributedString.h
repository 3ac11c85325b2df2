#pragma once

#include <string>
#include <string_view>

#include "Foundation/NSValue.h"

// Attribute keys: a CTFont and a CGColor.
inline constexpr std::string_view kCTFontAttributeName = "NSFont";
inline constexpr std::string_view kCTForegroundColorAttributeName = "CTForegroundColor";

// A string whose attributes apply to the whole of it (initWithString:attributes:).
class NSAttributedString final : public NSObject {
 public:
  NSAttributedString(std::string string, Ref<NSDictionary> attributes)
      : string_(std::move(string)), attributes_(std::move(attributes)) {}

  const std::string& string() const { return string_; }
  const NSDictionary& attributes() const { return *attributes_; }

 private:
  std::string string_;
  Ref<NSDictionary> attributes_;
};

using CFAttributedStringRef = NSAttributedString*;
