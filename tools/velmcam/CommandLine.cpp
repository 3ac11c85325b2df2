/*
 * Walks a subcommand's arguments and turns them into typed, range-checked values. The caller
 * repeats next() and offers the current argument to the option methods in turn; each returns false
 * if the option is not its own and true once it has dealt with it, even when the value was bad. A
 * bad value goes to fail(), which prints the problem and the usage and sets `failed_`, after which
 * next() returns false. The end of the loop therefore does not mean success by itself.
 */
#include "CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdio>

// The whole text must be digits: from_chars stops at the first other character, so "64x" ends
// early and is refused, as are "-1", " 5" and a number beyond 64 bits.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// from_chars also reads "inf" and "nan", hence the check for a finite value; a NaN would otherwise
// slip through the range test in number(), as every comparison with it is false.
std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool CommandLine::next() {
  if (failed_ || position_ >= arguments_.size()) return false;
  current_ = arguments_[position_++];
  return true;
}

bool CommandLine::isHelp() const { return current_ == "--help" || current_ == "-h"; }

int CommandLine::showHelp() const {
  std::fputs(usage_, stdout);
  return 0;
}

int CommandLine::reject() {
  fail("unknown option");
  return 2;
}

// The views need not end in a null byte, so their lengths are passed to printf. The result is
// always true, which lets an option method `return fail(...)`: the option was recognized, only its
// value was wrong.
bool CommandLine::fail(std::string_view problem) {
  std::fprintf(stderr, "velmcam %.*s: %.*s: %.*s\n\n", static_cast<int>(command_.size()), command_.data(),
               static_cast<int>(current_.size()), current_.data(), static_cast<int>(problem.size()), problem.data());
  std::fputs(usage_, stderr);
  failed_ = true;
  return true;
}

// Takes the next argument even if it starts with a dash, so `--feed -1` is reported as out of
// range and not as an unknown option.
std::optional<std::string_view> CommandLine::takeValue() {
  if (position_ >= arguments_.size()) {
    fail("needs a value");
    return std::nullopt;
  }
  return arguments_[position_++];
}

bool CommandLine::flag(std::string_view name, bool& value) {
  if (current_ != name) return false;
  value = true;
  return true;
}

bool CommandLine::text(std::string_view name, std::string& value) {
  if (current_ != name) return false;
  if (std::optional<std::string_view> given = takeValue()) value = *given;
  return true;
}

// `value` changes only when the number is within `least` and `most`, both included, so a default
// set by the caller survives an error.
bool CommandLine::number(std::string_view name, double& value, double least, double most) {
  if (current_ != name) return false;
  std::optional<std::string_view> given = takeValue();
  if (!given) return true;
  std::optional<double> number = parseNumber(*given);
  if (!number || *number < least || *number > most) {
    char problem[80];
    std::snprintf(problem, sizeof problem, "needs a number from %g to %g", least, most);
    return fail(problem);
  }
  value = *number;
  return true;
}

bool CommandLine::count(std::string_view name, std::uint64_t& value, std::uint64_t least,
                        std::uint64_t most) {
  if (current_ != name) return false;
  std::optional<std::string_view> given = takeValue();
  if (!given) return true;
  std::optional<std::uint64_t> number = parseUnsigned(*given);
  if (!number || *number < least || *number > most) {
    // The longest message has 26 + 20 + 4 + 20 = 70 characters, with two 20-digit numbers, and
    // fits.
    char problem[80];
    std::snprintf(problem, sizeof problem, "needs a whole number from %llu to %llu",
                  static_cast<unsigned long long>(least), static_cast<unsigned long long>(most));
    return fail(problem);
  }
  value = *number;
  return true;
}

// `length` carries over between calls, which is how the conflict is seen: in `--seconds 1 --frames
// 3` the first call sets one field and the second finds both set. After a bad value the test of
// `failed_` prevents a second message.
bool CommandLine::runLength(RunLength& length) {
  double seconds = 0;
  std::uint64_t frames = 0;
  if (number("--seconds", seconds, 0.1, 86400)) {
    length.seconds = seconds;
  } else if (count("--frames", frames, 1, 10'000'000)) {
    length.frames = frames;
  } else {
    return false;
  }
  if (!failed_ && length.seconds && length.frames) fail("give --seconds or --frames, not both");
  return true;
}

// Splits at the first 'x' and needs a whole number on both sides: "1280" has no 'x', and "64x36x2"
// leaves "36x2", which parseUnsigned() refuses. Width and height are stored only when both are
// right.
bool CommandLine::size(std::string_view name, std::int64_t& width, std::int64_t& height) {
  if (current_ != name) return false;
  std::optional<std::string_view> given = takeValue();
  if (!given) return true;
  std::size_t x = given->find('x');
  std::optional<std::uint64_t> w = x == std::string_view::npos ? std::nullopt : parseUnsigned(given->substr(0, x));
  std::optional<std::uint64_t> h = x == std::string_view::npos ? std::nullopt : parseUnsigned(given->substr(x + 1));
  constexpr std::uint64_t kLargest = 16384;
  if (!w || !h || *w == 0 || *h == 0 || *w > kLargest || *h > kLargest) {
    return fail("needs WIDTHxHEIGHT, each from 1 to 16384");
  }
  width = static_cast<std::int64_t>(*w);
  height = static_cast<std::int64_t>(*h);
  return true;
}
