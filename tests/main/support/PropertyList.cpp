/*
 * Reads an XML property list into PropertyListValue with a small recursive-descent parser.
 * document() steps over the prolog and the plist tag, value() reads one element and calls itself
 * for the contents of arrays and dictionaries, and textUntil() extracts and decodes text. They
 * share one cursor, position_, which only moves forward. A failure at any depth is an empty
 * optional that each caller passes up, so no partial result comes out.
 */
#include "main/support/PropertyList.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace camera_testing {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<PropertyListValue> document() {
    skipMisc();
    if (skip("<?xml")) skipPast("?>");
    skipMisc();
    if (skip("<!DOCTYPE")) skipPast(">");
    skipMisc();
    // Skipping to the ">" passes over attributes such as the version without checking them.
    if (!skip("<plist") || !skipPast(">")) return std::nullopt;
    std::optional<PropertyListValue> root = value();
    skipMisc();
    if (!root || !skip("</plist>")) return std::nullopt;
    skipMisc();
    // Only whitespace and comments may follow the closing tag; anything else rejects the document.
    if (position_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  std::optional<PropertyListValue> value() {
    skipMisc();
    if (skip("<true/>")) return PropertyListValue{true};
    if (skip("<false/>")) return PropertyListValue{false};
    if (skip("<string/>")) return PropertyListValue{std::string()};
    if (skip("<string>")) {
      std::optional<std::string> text = textUntil("</string>");
      if (!text) return std::nullopt;
      return PropertyListValue{*text};
    }
    if (skip("<integer>")) {
      std::optional<std::string> text = textUntil("</integer>");
      long long number = 0;
      if (!text || std::from_chars(text->data(), text->data() + text->size(), number).ptr != text->data() + text->size()) {
        return std::nullopt;
      }
      return PropertyListValue{number};
    }
    if (skip("<array/>")) return PropertyListValue{PropertyListValue::Array{}};
    if (skip("<array>")) {
      PropertyListValue::Array items;
      // Blanks and comments are skipped before each test for the closing tag, so they may stand
      // before it too. If the text runs out, value() fails and ends the loop.
      for (skipMisc(); !skip("</array>"); skipMisc()) {
        std::optional<PropertyListValue> item = value();
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return PropertyListValue{std::move(items)};
    }
    if (skip("<dict/>")) return PropertyListValue{PropertyListValue::Dictionary{}};
    if (skip("<dict>")) {
      PropertyListValue::Dictionary entries;
      for (skipMisc(); !skip("</dict>"); skipMisc()) {
        if (!skip("<key>")) return std::nullopt;
        std::optional<std::string> key = textUntil("</key>");
        if (!key) return std::nullopt;
        // Checked before the key is moved into `entries`. The value is still parsed, but a second
        // "a" key then rejects the whole document.
        bool repeated = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == *key; });
        std::optional<PropertyListValue> item = value();
        if (repeated || !item) return std::nullopt;
        entries.emplace_back(std::move(*key), std::move(*item));
      }
      return PropertyListValue{std::move(entries)};
    }
    return std::nullopt;
  }

  // The character data up to `end`, with the five predefined entities decoded.
  std::optional<std::string> textUntil(std::string_view end) {
    std::size_t found = text_.find(end, position_);
    if (found == std::string_view::npos) return std::nullopt;
    std::string_view raw = text_.substr(position_, found - position_);
    position_ = found + end.size();
    // A "<" before the closing tag means a nested element, comment or CDATA section, none of which
    // is accepted inside text.
    if (raw.find('<') != std::string_view::npos) return std::nullopt;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string decoded;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '&') {
        decoded += raw[i++];
        continue;
      }
      auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                 [&](const auto& candidate) { return raw.substr(i).starts_with(candidate.first); });
      // A bare "&" or a numeric reference such as "&#65;" ends up here and is refused.
      if (entity == std::end(kEntities)) return std::nullopt;
      decoded += entity->second;
      // Moves past the whole entity so that its output is not decoded again: "&amp;lt;" yields
      // "&", then "lt;" is copied, giving "&lt;".
      i += entity->first.size();
    }
    return decoded;
  }

  void skipMisc() {
    for (;;) {
      while (position_ < text_.size() && std::string_view(" \t\r\n").find(text_[position_]) != std::string_view::npos) {
        ++position_;
      }
      if (!skip("<!--")) return;
      // An unterminated comment puts the cursor at the end of the text, where the next round finds
      // nothing and returns.
      skipPast("-->");
    }
  }

  bool skip(std::string_view expected) {
    // A mismatch leaves the cursor in place, which lets value() try one tag after another.
    if (!text_.substr(position_).starts_with(expected)) return false;
    position_ += expected.size();
    return true;
  }

  bool skipPast(std::string_view end) {
    std::size_t found = text_.find(end, position_);
    if (found == std::string_view::npos) {
      position_ = text_.size();
      return false;
    }
    position_ = found + end.size();
    return true;
  }

  // A view, so the text must outlive the parser. Parsed values hold their own strings.
  std::string_view text_;
  // Never exceeds text_.size(), as substr requires.
  std::size_t position_ = 0;
};

}  // namespace

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  const Dictionary* entries = dictionary();
  if (!entries) return nullptr;
  auto found = std::find_if(entries->begin(), entries->end(), [key](const auto& entry) { return entry.first == key; });
  // Points into this value, so it is valid only while the dictionary is neither changed nor
  // destroyed.
  return found == entries->end() ? nullptr : &found->second;
}

std::optional<PropertyListValue> parsePropertyList(std::string_view text) { return Parser(text).document(); }

std::optional<PropertyListValue> readPropertyList(const std::string& path) {
  std::ifstream file(path);
  // A file that cannot be opened gives the same empty result as a malformed one.
  if (!file) return std::nullopt;
  std::stringstream contents;
  contents << file.rdbuf();
  return parsePropertyList(contents.str());
}

}  // namespace camera_testing
