/*
 * Reads one process's memory footprint by running a short Node script as a child and collecting
 * what it prints. The script loads the addon from the given folder and writes its answer to a
 * pipe, and its exit status tells a failed load from a failed reading. A failure comes back as no
 * number and a sentence for the user. The call blocks until Node has ended.
 */
#include "MemtallyFootprint.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "CommandLine.h"

extern char** environ;

namespace {

// Prints the footprint, "null" when it cannot be read, or the first line of the reason the
// addon did not load (exit status 3); Node's own stack trace never reaches the user.
constexpr const char* kScript =
    "let memtally;"
    "try { memtally = require(process.argv[1]); }"
    "catch (error) { process.stdout.write(String(error.message).split('\\n')[0]); process.exit(3); "
    "}"
    "process.stdout.write(String(memtally.physFootprint(Number(process.argv[2]))));";

}  // namespace

bool isMemtallyPackage(const std::string& directory, std::string& problem) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(std::filesystem::path(directory) / "package.json", ignored))
    return true;
  problem = "no package in " + directory + "; give the folder of native/memtally";
  return false;
}

Footprint readFootprint(const std::string& memtallyDirectory, pid_t pid) {
  int output[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
  // its standard output.
  if (pipe2(output, O_CLOEXEC) != 0) return {std::nullopt, "cannot start Node: no pipe"};
  int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (quiet >= 0) posix_spawn_file_actions_adddup2(&actions, quiet, STDERR_FILENO);
  std::string script = kScript;
  std::string pidText = std::to_string(pid);
  std::string directory = std::filesystem::absolute(memtallyDirectory).string();
  std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>("-e"), script.data(),
                          directory.data(),          pidText.data(),          nullptr};
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the writing end must go, or the read loop below would wait forever for
  // the end of the output.
  close(output[1]);
  if (quiet >= 0) close(quiet);
  std::string answer;
  int status = 0;
  // Reads to the end before waiting, so that the child cannot block on a full pipe while this
  // process waits for it.
  if (spawned == 0) {
    char chunk[256];
    ssize_t got = 0;
    while ((got = read(output[0], chunk, sizeof chunk)) > 0)
      answer.append(chunk, static_cast<std::size_t>(got));
    waitpid(child, &status, 0);
  }
  close(output[0]);
  if (spawned != 0) return {std::nullopt, "Node is not installed; run tools/bootstrap"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    return {std::nullopt,
            "memtally does not load from " + memtallyDirectory + " (" + answer +
                "); build it with: npm --prefix native/memtally ci && npm --prefix native/memtally "
                "run build"};
  }
  std::optional<std::uint64_t> bytes =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 ? parseUnsigned(answer) : std::nullopt;
  // The script's "null" is no number, and a footprint of 0 counts as unread too.
  if (!bytes || *bytes == 0)
    return {std::nullopt, "memtally cannot read the footprint of process " + pidText};
  return {bytes, {}};
}
