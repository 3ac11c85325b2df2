/*
 * Runs the subcommand named by the first argument and returns its result as the exit status. One
 * table drives both the lookup and the usage text, so a new row shows up in both. Usage errors
 * found here exit with 2.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "Commands.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(CommandArguments);
};

constexpr Command kCommands[] = {
    {"placeholder", "write the placeholder picture as a PNG", runPlaceholderCommand},
    {"probe", "print what a camera consumer sees of the camera", runProbeCommand},
    {"feed", "play the host application: send frames to the running camera", runFeedCommand},
    {"record", "watch the running camera as a consumer and say what arrives", runRecordCommand},
    {"demo", "run a whole camera session in this process and write what the consumer saw",
     runDemoCommand},
    {"footprint", "print a process's physical footprint, read through memtally",
     runFootprintCommand},
};

void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: velmcam <command> [options]\n\ncommands:\n");
  for (const Command& command : kCommands) {
    // A string_view need not end in a null, so its length is passed as the precision; names are
    // padded to 12 columns to line up the summaries.
    std::fprintf(out, "  %-12.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fprintf(out, "\n'velmcam <command> --help' describes a command's options.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    // Requested help is normal output with status 0; a missing command is an error.
    printUsage(arguments.empty() ? stderr : stdout);
    return arguments.empty() ? 2 : 0;
  }
  for (const Command& command : kCommands) {
    if (arguments[0] == command.name) {
      // The command name is dropped, so "velmcam probe --help" hands over just "--help".
      return command.run(CommandArguments(arguments).subspan(1));
    }
  }
  std::fprintf(stderr, "velmcam: unknown command '%.*s'\n\n", static_cast<int>(arguments[0].size()),
               arguments[0].data());
  printUsage(stderr);
  return 2;
}
