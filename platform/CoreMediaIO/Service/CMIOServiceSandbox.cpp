#include "CoreMediaIO/Service/CMIOServiceSandbox.h"

#include <unistd.h>

#include <cstdlib>

#include "CoreText/CTFont.h"

namespace {

std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

SandboxProfile CMIOServiceSandboxProfile(const std::string& socketDirectory) {
  SandboxProfile profile;
  // Fonts, which fontconfig and FreeType open at the first draw.
  profile.readablePaths = CTFontManagerCopyResourcePaths();
  // Libraries that load later (PipeWire's modules, the C library's own), and the loader's cache.
  for (const char* path : {"/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib", "/etc/ld.so.cache"}) {
    profile.readablePaths.emplace_back(path);
  }
  // PipeWire's client configuration, read again whenever it reconnects to a new daemon.
  std::string home = environmentOr("HOME", "/nonexistent");
  for (const std::string& path : {std::string("/usr/share/pipewire"), std::string("/etc/pipewire"),
                                  environmentOr("XDG_CONFIG_HOME", home + "/.config") + "/pipewire",
                                  environmentOr("PIPEWIRE_CONFIG_DIR", "/nonexistent")}) {
    profile.readablePaths.push_back(path);
  }
  // What the process reads of itself, and of the processor count.
  profile.readablePaths.push_back("/proc/" + std::to_string(getpid()));
  profile.readablePaths.emplace_back("/sys/devices/system/cpu");
  // Connecting to a named Unix socket (PipeWire's, among them) is not a file access the
  // kernel confines; making, replacing and removing the service's own socket is.
  profile.writablePaths.push_back(socketDirectory);
  return profile;
}
