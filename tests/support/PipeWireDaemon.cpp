/*
 * Starts a PipeWire daemon inside a test's runtime directory and talks to it through the command
 * line tools. Queries and links go through runTool, which gives each tool the same environment as
 * the daemon, so that both meet at the same socket. The constructor, waitForNode and link poll,
 * since a daemon, node or port appears some time after the process behind it starts. A failed tool
 * run counts as "not yet" there and is repeated until the deadline.
 */
#include "support/PipeWireDaemon.h"

#include <signal.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = 50ms;
// A tool talks to a local daemon; longer than this and something hangs.
constexpr auto kToolDeadline = std::chrono::seconds(30);

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `key = "value"` lines of pw-cli info; "*" marks what changed and leads some lines.
std::map<std::string, std::string> propertiesListed(const std::string& listing) {
  std::map<std::string, std::string> properties;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // For `* node.name = "cam"` the key runs from 2 to `equals` at 11. The value starts 4 further
    // on, and its length is 19 - 11 - 5 = 3, which leaves out the closing quote.
    std::size_t equals = line.find(" = \"");
    if (equals == std::string::npos || line.back() != '"') continue;
    std::size_t keyStart = line.find_first_not_of("*\t ");
    properties[line.substr(keyStart, equals - keyStart)] =
        line.substr(equals + 4, line.size() - equals - 5);
  }
  return properties;
}

}  // namespace

PipeWireDaemon::PipeWireDaemon(std::filesystem::path runtimeDir,
                               std::map<std::string, std::string> sessionEnvironment)
    : runtimeDir_(std::move(runtimeDir)), sessionEnvironment_(std::move(sessionEnvironment)) {
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pipewire"},
      ChildProcess::Options{environment(), runtimeDir_ / "pipewire.out",
                            runtimeDir_ / "pipewire.log"});
  // A started process does not accept clients at once, so ask for object 0, the core, until it is
  // described. If this throws, the daemon_ member is still destroyed.
  auto deadline = Clock::now() + kGenerousDeadline;
  while (!contains(runTool({"pw-cli", "info", "0"}).value_or(""), "PipeWire:Interface:Core")) {
    if (Clock::now() > deadline) throw std::runtime_error("the PipeWire daemon did not come up");
    std::this_thread::sleep_for(kPollInterval);
  }
}

PipeWireDaemon::~PipeWireDaemon() = default;

std::map<std::string, std::string> PipeWireDaemon::environmentFor(
    const std::filesystem::path& runtimeDir) {
  // The daemon writes its state and reads its drop-in configuration under these; keep
  // both inside the test's directory.
  return {{"XDG_RUNTIME_DIR", runtimeDir.string()},
          {"XDG_CONFIG_HOME", (runtimeDir / "config").string()},
          {"XDG_STATE_HOME", (runtimeDir / "state").string()},
          {"PIPEWIRE_REMOTE", "pipewire-0"}};
}

std::map<std::string, std::string> PipeWireDaemon::environment() const {
  std::map<std::string, std::string> environment = environmentFor(runtimeDir_);
  // insert keeps keys that exist, so the session cannot redirect the runtime directory or the
  // socket name.
  environment.insert(sessionEnvironment_.begin(), sessionEnvironment_.end());
  return environment;
}

std::optional<std::string> PipeWireDaemon::runTool(std::vector<std::string> argv) const {
  ChildProcess tool(std::move(argv),
                    ChildProcess::Options{environment(), std::nullopt, std::nullopt});
  // Read to the end before waiting: a tool blocked on a full pipe would never exit. Each of the
  // two waits has the whole kToolDeadline.
  std::optional<std::string> output =
      tool.readAll(ChildProcess::Stream::standardOutput, kToolDeadline);
  std::optional<ExitStatus> status = tool.waitForExit(kToolDeadline);
  if (!output || !status || status->code != 0) return std::nullopt;
  return output;
}

std::optional<std::map<std::string, std::string>> PipeWireDaemon::waitForNode(
    const std::string& nodeName, std::chrono::milliseconds deadline) const {
  auto giveUpAt = Clock::now() + deadline;
  for (;;) {
    std::map<std::string, std::string> properties =
        propertiesListed(runTool({"pw-cli", "info", nodeName}).value_or(""));
    // Looked up before the clock is checked, so even a zero deadline gets one try.
    if (properties["node.name"] == nodeName) return properties;
    if (Clock::now() > giveUpAt) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool PipeWireDaemon::nodeIsAbsent(const std::string& nodeName) const {
  // One look without waiting; a run that yields no output counts as absent.
  return !propertiesListed(runTool({"pw-cli", "info", nodeName}).value_or(""))
              .contains("node.name");
}

bool PipeWireDaemon::link(const std::string& outputPort, const std::string& inputPort) const {
  auto deadline = Clock::now() + kGenerousDeadline;
  for (;;) {
    std::string outputs = runTool({"pw-link", "--output"}).value_or("");
    std::string inputs = runTool({"pw-link", "--input"}).value_or("");
    // The newline keeps a port such as "in_1" from matching "in_10". A pw-link that succeeds
    // without printing still returns an engaged optional, which counts as true; one that fails is
    // tried again.
    if (contains(outputs, outputPort + "\n") && contains(inputs, inputPort + "\n") &&
        runTool({"pw-link", outputPort, inputPort})) {
      return true;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void PipeWireDaemon::kill() {
  // The signal goes to the whole group, so the daemon's children in it end too. daemon_ stays set
  // for the destructor.
  daemon_->sendSignalToGroup(SIGKILL);
  daemon_->reap();
}

}  // namespace test_support
