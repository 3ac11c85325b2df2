#pragma once

#include <string>
#include <vector>

// The app sandbox, applied by the process to itself: files only beneath the paths of a
// profile, no network sockets but Unix-domain ones, no programs run, no tracing of or
// signals to other processes, no mounts, no kernel modules, no changes to any file's mode,
// owner, times or extended attributes, no new namespaces, no keyrings. It binds every
// thread, those already running included, for the rest of the process; nothing lifts it.

struct SandboxProfile {
  std::vector<std::string> readablePaths;  // read, list and map as code beneath these
  std::vector<std::string> writablePaths;  // also write, create and remove beneath these
};

// What is in force.
struct SandboxConfinement {
  int landlockABI = 0;       // file confinement's kernel interface version; 0: none
  bool systemCalls = false;  // the system-call filter is loaded

  bool any() const { return landlockABI > 0 || systemCalls; }
  // For people: "files (Landlock ABI 7), system calls (seccomp)", or "none".
  std::string description() const;
};

// Confines the process. A path of the profile that does not exist is skipped. What the
// kernel cannot confine is said once on standard error and the rest still applies; a
// thread that cannot be confined ends the process, which must not serve half confined.
SandboxConfinement sandbox_enter(const SandboxProfile& profile);

// What sandbox_enter put in force; nothing before it ran.
SandboxConfinement sandbox_confinement();
