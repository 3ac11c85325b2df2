/*
 * Turns the arguments into a process id and a memtally directory, then prints one number on
 * standard output, the footprint in bytes. The package and the process are both checked before the
 * reading is tried. Bad arguments and an unusable package return 2, a missing process or a failed
 * reading returns 1, and the reasons go to standard error.
 */
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

#include "CommandLine.h"
#include "Commands.h"
#include "MemtallyFootprint.h"

namespace {

const char* kUsage =
    "usage: velmcam footprint PID [--memtally DIR]\n\n"
    "Prints the physical memory footprint of process PID in bytes, read through the memtally\n"
    "addon from Node, as the editor reads it.\n\n"
    "  --memtally DIR  the memtally package (default: this checkout's)\n";

}  // namespace

int runFootprintCommand(CommandArguments arguments) {
  std::string memtallyDirectory = VELM_MEMTALLY_DIR;
  std::optional<std::uint64_t> pid;
  CommandLine line("footprint", kUsage, arguments);
  while (line.next()) {
    if (line.isHelp()) return line.showHelp();
    if (line.text("--memtally", memtallyDirectory)) continue;
    if (line.current().starts_with("-") || pid) return line.reject();
    pid = parseUnsigned(line.current());
    // The upper bound keeps the later casts to pid_t from changing the number. Zero is refused
    // because kill would take it as the caller's own process group.
    if (!pid || *pid == 0 || *pid > std::numeric_limits<pid_t>::max()) {
      std::fprintf(stderr, "velmcam footprint: %.*s: not a process id, which is a whole number from 1\n\n%s",
                   static_cast<int>(line.current().size()), line.current().data(), kUsage);
      return 2;
    }
  }
  if (line.failed()) return 2;
  if (!pid) {
    std::fprintf(stderr, "velmcam footprint: PID is required\n\n%s", kUsage);
    return 2;
  }
  std::string problem;
  if (!isMemtallyPackage(memtallyDirectory, problem)) {
    std::fprintf(stderr, "velmcam footprint: --memtally: %s\n", problem.c_str());
    return 2;
  }
  // Signal 0 sends nothing and only tests for the process. EPERM means that it exists but may not
  // be signalled, so just ESRCH ends the command here.
  if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
    std::fprintf(stderr, "velmcam footprint: no such process: %llu\n",
                 static_cast<unsigned long long>(*pid));
    return 1;
  }
  Footprint footprint = readFootprint(memtallyDirectory, static_cast<pid_t>(*pid));
  if (!footprint.bytes) {
    std::fprintf(stderr, "velmcam footprint: %s\n", footprint.problem.c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*footprint.bytes));
  return 0;
}
