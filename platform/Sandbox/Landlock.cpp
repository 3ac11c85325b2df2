#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "Sandbox/SandboxLayers.h"

namespace sandbox_detail {
namespace {

// Rights and attributes of the later Landlock ABIs, which the system's header may
// predate; the values are the kernel's.
constexpr std::uint64_t kAccessFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kAccessFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kAccessFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kAccessNetBindTcp = 1ULL << 0;   // ABI 4
constexpr std::uint64_t kAccessNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kAccessFsTruncate |
                                      kAccessFsIoctlDev;
constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;

std::uint64_t handledFsRights(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;  // ABI 1: execute through make-symlink
  if (abi >= 2) rights |= kAccessFsRefer;
  if (abi >= 3) rights |= kAccessFsTruncate;
  if (abi >= 5) rights |= kAccessFsIoctlDev;
  return rights;
}

std::size_t attributesSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttributes);
  if (abi >= 4) return offsetof(RulesetAttributes, scoped);
  return offsetof(RulesetAttributes, handledAccessNet);
}

void addPathRule(int rulesetFd, const std::string& path, std::uint64_t rights) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // nothing there to allow
  struct stat status {};
  if (fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{rights, fd};
  syscall(SYS_landlock_add_rule, rulesetFd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
}

// Landlock binds the thread that asks and the threads it starts later, not the threads
// already running. Each of those is asked, by a signal, to restrict itself.
constexpr int kMaxThreads = 4096;
std::atomic<int> signalledRulesetFd{-1};
std::atomic<pid_t> confinedThreads[kMaxThreads];
std::atomic<int> confinedCount{0};
std::atomic<int> failedCount{0};

void confineThisThread(int) {
  int savedErrno = errno;
  int rulesetFd = signalledRulesetFd.load();
  bool confined = syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  syscall(SYS_landlock_restrict_self, rulesetFd, 0) == 0;
  int slot = confined ? confinedCount.fetch_add(1) : kMaxThreads;
  if (slot < kMaxThreads) {
    confinedThreads[slot].store(static_cast<pid_t>(syscall(SYS_gettid)));
  } else {
    failedCount.fetch_add(1);
  }
  errno = savedErrno;
}

bool hasConfirmed(pid_t tid) {
  int count = confinedCount.load();
  for (int i = 0; i < count && i < kMaxThreads; ++i) {
    if (confinedThreads[i].load() == tid) return true;
  }
  return false;
}

std::set<pid_t> otherThreads() {
  std::set<pid_t> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return threads;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  while (dirent* entry = readdir(tasks)) {
    pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0 && tid != self) threads.insert(tid);
  }
  closedir(tasks);
  return threads;
}

// ThreadSanitizer's runtime keeps a thread of its own, which blocks every signal and runs
// none of the program's code; only builds made for testing have it. It starts with the
// first other thread, so one made and joined before main shows which it is.
#if defined(__SANITIZE_THREAD__)
const std::set<pid_t>& sanitizerRuntimeThreads() {
  static const std::set<pid_t> threads = [] {
    std::thread([] {}).join();
    return otherThreads();
  }();
  return threads;
}
[[maybe_unused]] __attribute__((constructor)) void noteSanitizerRuntimeThreads() {
  sanitizerRuntimeThreads();
}
bool isSanitizerRuntimeThread(pid_t tid) {
  return sanitizerRuntimeThreads().count(tid) > 0;
}
#else
bool isSanitizerRuntimeThread(pid_t) {
  return false;
}
#endif

[[noreturn]] void failClosed(const char* what) {
  std::fprintf(stderr, "sandbox: %s; the process ends rather than run half confined\n", what);
  std::abort();
}

// Confines every other thread, then this one. A thread that starts meanwhile comes from a
// thread either confined already (and so is confined) or still listed; the listing is
// repeated until every thread in it is confined.
void restrictAllThreads(int rulesetFd) {
  int signal = SIGRTMIN;
  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = confineThisThread;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  sigaction(signal, &handler, &previous);
  signalledRulesetFd.store(rulesetFd);

  using Clock = std::chrono::steady_clock;
  std::set<pid_t> asked;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (failedCount.load() > 0) failClosed("a thread could not be confined");
    bool settled = true;
    for (pid_t tid : otherThreads()) {
      if (isSanitizerRuntimeThread(tid) || hasConfirmed(tid)) continue;
      settled = false;
      // A thread that ended meanwhile drops out of the next listing.
      if (!asked.count(tid) && syscall(SYS_tgkill, getpid(), tid, signal) == 0) asked.insert(tid);
    }
    if (settled) break;
    if (Clock::now() > deadline)
      failClosed("a thread did not answer the request to confine itself");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sigaction(signal, &previous, nullptr);

  // sandbox_enter has set no-new-privileges for this thread already.
  if (syscall(SYS_landlock_restrict_self, rulesetFd, 0) != 0) {
    failClosed("the calling thread could not be confined");
  }
}

}  // namespace

int confineFiles(const SandboxProfile& profile, std::string* failure) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi <= 0) {
    *failure = "this kernel has no Landlock";
    return 0;
  }
  RulesetAttributes attributes{handledFsRights(static_cast<int>(abi)), 0, 0};
  if (abi >= 4) attributes.handledAccessNet = kAccessNetBindTcp | kAccessNetConnectTcp;
  // Abstract Unix sockets have no path to allow or deny: without this, any of them (a
  // display server's, a bus's) could still be reached. Signals go only to processes in
  // the same sandbox, not to the user's others.
  if (abi >= 6) attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  int rulesetFd = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attributes, attributesSize(static_cast<int>(abi)), 0));
  if (rulesetFd < 0) {
    *failure = "the kernel refused the Landlock rule set";
    return 0;
  }
  for (const std::string& path : profile.readablePaths) addPathRule(rulesetFd, path, kReadRights);
  for (const std::string& path : profile.writablePaths)
    addPathRule(rulesetFd, path, attributes.handledAccessFs);
  restrictAllThreads(rulesetFd);
  close(rulesetFd);
  return static_cast<int>(abi);
}

}  // namespace sandbox_detail
