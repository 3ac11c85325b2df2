#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"

// How long a streaming command runs: for --seconds S or --frames N, at most one of them;
// until it is stopped when neither is given.
struct RunLength {
  std::optional<double> seconds;
  std::optional<std::uint64_t> frames;
};

// Reads a subcommand's options one at a time:
//
//   CommandLine line("demo", kUsage, arguments);
//   while (line.next()) {
//     if (line.isHelp()) return line.showHelp();
//     if (!(line.text("--out", out) || line.flag("--json", json))) return line.reject();
//   }
//   if (line.failed()) return 2;
//
// A recognised option with a missing or bad value prints why, with the usage, and ends
// the loop with failed() true.
class CommandLine {
 public:
  CommandLine(std::string_view command, const char* usage, CommandArguments arguments)
      : command_(command), usage_(usage), arguments_(arguments) {}

  bool next();
  bool isHelp() const;
  std::string_view current() const { return current_; }
  // Prints the usage on standard output; returns the exit status 0.
  int showHelp() const;
  // Prints that the current option is unknown; returns the exit status 2.
  int reject();
  bool failed() const { return failed_; }

  bool flag(std::string_view name, bool& value);
  bool text(std::string_view name, std::string& value);
  // A number from `least` to `most`.
  bool number(std::string_view name, double& value, double least, double most);
  // A whole number from `least` to `most`.
  bool count(std::string_view name, std::uint64_t& value, std::uint64_t least, std::uint64_t most);
  // --seconds (0.1 to 86400) or --frames (1 to 10000000), not both.
  bool runLength(RunLength& length);
  // WIDTHxHEIGHT, both above 0.
  bool size(std::string_view name, std::int64_t& width, std::int64_t& height);

 private:
  // The value after the current option, or nothing (and failed) when there is none.
  std::optional<std::string_view> takeValue();
  bool fail(std::string_view problem);

  std::string_view command_;
  const char* usage_;
  CommandArguments arguments_;
  std::size_t position_ = 0;
  std::string_view current_;
  bool failed_ = false;
};

std::optional<std::uint64_t> parseUnsigned(std::string_view text);
std::optional<double> parseNumber(std::string_view text);
