/*
 * Brings up a desktop session of real daemons inside one runtime directory: D-Bus, PipeWire,
 * WirePlumber, the permission store and the desktop portal, in that order. Later daemons connect
 * to earlier ones, so the constructor polls those it starts itself with a client request before
 * going on, and throws when one does not answer in time. The environment has to be complete before
 * the first start, as the programs run in it.
 */
#include "support/DesktopSession.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = 50ms;
// Limits one run of a tool, while waitFor() checks its own deadline only between runs. Against a
// 60-second deadline, a tool that hangs is given up at 30 seconds, tried again, given up at about
// 60, and only then does the wait throw.
constexpr auto kToolDeadline = std::chrono::seconds(30);
// The desktop the portal serves, named so that only the backend below claims it.
constexpr const char* kDesktopName = "velm-test";

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The bus address has to match the listen entry in busConfiguration(), or no client finds the bus.
std::map<std::string, std::string> sessionEnvironment(const std::filesystem::path& runtimeDir) {
  return {{"HOME", (runtimeDir / "home").string()},
          {"XDG_DATA_HOME", (runtimeDir / "data").string()},
          {"XDG_CACHE_HOME", (runtimeDir / "cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtimeDir / "bus").string()}};
}

// Nothing is started on the bus behind the session's back: no service files.
std::string busConfiguration(const std::filesystem::path& runtimeDir) {
  // The default policy lets any client own any name, which the store and the portal need to claim
  // theirs.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + (runtimeDir / "bus").string() + "</listen>\n"
         "  <servicedir>" + (runtimeDir / "bus-services").string() + "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The portal offers its Camera portal only while some backend claims the Access portal.
// None runs: with the camera permission granted beforehand, the portal never asks it.
constexpr const char* kAccessBackend =
    "[portal]\n"
    "DBusName=org.freedesktop.impl.portal.desktop.velmtest\n"
    "Interfaces=org.freedesktop.impl.portal.Access\n"
    "UseIn=velm-test\n";

}  // namespace

DesktopSession::DesktopSession(std::filesystem::path runtimeDir)
    : runtimeDir_(std::move(runtimeDir)) {
  for (const char* folder : {"home", "data", "cache", "config", "state", "bus-services", "portals"})
    std::filesystem::create_directories(runtimeDir_ / folder);
  writeText(runtimeDir_ / "bus.conf", busConfiguration(runtimeDir_));
  writeText(runtimeDir_ / "portals" / "velm-test.portal", kAccessBackend);

  std::map<std::string, std::string> session = sessionEnvironment(runtimeDir_);
  environment_ = PipeWireDaemon::environmentFor(runtimeDir_);
  // insert() skips keys that exist, so a value from environmentFor() wins over the session's for
  // the same name.
  environment_.insert(session.begin(), session.end());
  // With --nofork the daemon stays the child held in bus_; a forked one would look as if it had
  // exited.
  bus_ = start("dbus", {"dbus-daemon", "--config-file=" + (runtimeDir_ / "bus.conf").string(),
                       "--nofork", "--nopidfile"});
  // One deadline for all the waits below: if the bus takes 10 seconds, the later steps share the
  // remaining 50.
  auto deadline = Clock::now() + kGenerousDeadline;
  auto waitFor = [&](const char* what, auto condition) {
    while (!condition()) {
      if (Clock::now() > deadline)
        throw std::runtime_error(std::string("the desktop session's ") + what + " did not come up");
      std::this_thread::sleep_for(kPollInterval);
    }
  };
  auto bus = [&] {
    // --print-reply makes dbus-send wait for the answer and fail on an error; without it, sending
    // alone would count as success.
    return std::vector<std::string>{"dbus-send", "--session", "--print-reply"};
  };
  std::vector<std::string> listNames = bus();
  listNames.insert(listNames.end(), {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.ListNames"});
  waitFor("session bus", [&] { return run(listNames); });
  // PipeWire tags the portal's connections by the portal's name on this bus.
  pipeWire_ = std::make_unique<PipeWireDaemon>(runtimeDir_, session);

  wirePlumber_ = start("wireplumber", {"wireplumber"});
  // WirePlumber is a client of the daemon like any other.
  waitFor("WirePlumber", [&] {
    return pipeWire_->runTool({"pw-cli", "ls", "Client"}).value_or("").find("WirePlumber") !=
           std::string::npos;
  });

  permissionStore_ = start("permission-store", {"/usr/libexec/xdg-permission-store", "--replace"});
  // Programs outside a sandbox have the app id "".
  std::vector<std::string> grantCamera = bus();
  grantCamera.insert(grantCamera.end(),
                     {"--dest=org.freedesktop.impl.portal.PermissionStore",
                      "/org/freedesktop/impl/portal/PermissionStore",
                      "org.freedesktop.impl.portal.PermissionStore.SetPermission", "string:devices",
                      "boolean:true", "string:camera", "string:", "array:string:yes"});
  // The grant doubles as the readiness check: it fails until the store is on the bus, and
  // repeating it sets the same value.
  waitFor("permission store", [&] { return run(grantCamera); });

  portal_ = start("portal", {"/usr/libexec/xdg-desktop-portal", "--replace"},
                  {{"XDG_DESKTOP_PORTAL_DIR", (runtimeDir_ / "portals").string()},
                   {"XDG_CURRENT_DESKTOP", kDesktopName}});
  std::vector<std::string> cameraPortal = bus();
  cameraPortal.insert(cameraPortal.end(),
                      {"--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                       "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.portal.Camera",
                       "string:version"});
  // The version can be read only once the portal offers the Camera interface, not merely when it
  // has joined the bus.
  waitFor("Camera portal", [&] { return run(cameraPortal); });
}

DesktopSession::~DesktopSession() = default;

std::vector<std::string> DesktopSession::command(std::vector<std::string> argv) {
  // ChildProcess can add or replace variables but not remove them, so env -u does that. env then
  // executes the program in its own place, so the child's pid and exit status are the program's.
  std::vector<std::string> wrapped{"env"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CORE",
                           "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
    wrapped.insert(wrapped.end(), {"-u", name});
  }
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

ChildProcess::Options DesktopSession::programOptions(
    std::optional<std::filesystem::path> standardOutput,
    std::optional<std::filesystem::path> standardError) const {
  return ChildProcess::Options{environment(), std::move(standardOutput), std::move(standardError)};
}

std::unique_ptr<ChildProcess> DesktopSession::start(const std::string& name,
                                                    std::vector<std::string> argv,
                                                    std::map<std::string, std::string> extra) {
  // Files rather than pipes, because nobody reads a daemon's output here and a full pipe would
  // block it. The name "dbus" gives dbus.out and dbus.log.
  ChildProcess::Options options = programOptions(runtimeDir_ / (name + ".out"),
                                                 runtimeDir_ / (name + ".log"));
  for (auto& [key, value] : extra) options.environment[key] = value;
  return std::make_unique<ChildProcess>(command(std::move(argv)), std::move(options));
}

bool DesktopSession::run(std::vector<std::string> argv) const {
  ChildProcess tool(command(std::move(argv)), programOptions("/dev/null", "/dev/null"));
  std::optional<ExitStatus> status = tool.waitForExit(kToolDeadline);
  // A tool killed by a signal has no code and one past its deadline has no status, so both count
  // as failure. So does a missing program, for which env exits with 127.
  return status && status->code == 0;
}

}  // namespace test_support
