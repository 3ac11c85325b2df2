/*
 * Builds the command line that runs a program under pw-v4l2 in a private mount namespace, where a
 * shell script first sets up the device entries the program looks for.
 */
#include "support/PipeWireV4L2.h"

#include <unistd.h>

namespace test_support {
namespace {

// Runs in the namespace: $1 is the scratch folder, the rest the program.
constexpr const char* kMakeDevice = R"(set -e
work=$1
shift
mkdir -p "$work"
mount -t tmpfs tmpfs "$work"
mkdir "$work/upper" "$work/work"
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/upper,workdir=$work/work" /dev
mknod /dev/video0 c 81 0
mount -t tmpfs tmpfs /sys/dev/char
mkdir /sys/dev/char/81:0
echo DEVNAME=video0 > /sys/dev/char/81:0/uevent
exec pw-v4l2 "$@"
)";

}  // namespace

bool PipeWireV4L2::available() {
  return geteuid() == 0;
}

std::vector<std::string> PipeWireV4L2::command(const std::filesystem::path& workDir,
                                               std::vector<std::string> argv) {
  // The "sh" after the script becomes $0, so workDir arrives as $1 and, after the script's shift,
  // "$@" is exactly argv. Private propagation keeps the mounts from reaching the parent namespace.
  std::vector<std::string> command{"unshare", "--mount", "--propagation", "private",
                                   "sh",      "-c",      kMakeDevice,     "sh",
                                   workDir.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace test_support
