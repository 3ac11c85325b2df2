#include "proc_pid_rusage_linux.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// Everything stays on the stack: one buffer, which holds the whole file in the
// usual case (about 1.5 KB), and the few fields that the footprint and the
// permission rule need.
constexpr std::size_t kBufferSize = 4096;

struct Field {
  bool seen = false;
  uint64_t value = 0;
};

struct ProcessStatus {
  Field tgid;
  Field effectiveUid;
  Field rssAnonKb;
  Field swapKb;

  bool complete() const { return tgid.seen && effectiveUid.seen && rssAnonKb.seen && swapKb.seen; }
};

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Reads the decimal number after any blanks and moves `text` past it.
Field TakeNumber(std::string_view& text) {
  text = SkipBlanks(text);
  Field field;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), field.value);
  field.seen = error == std::errc{};
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return field;
}

// A key is a literal of a few bytes: compared in place rather than by a library call on
// each of the many lines that share its first letter.
template <std::size_t N>
bool TakeKey(std::string_view& line, const char (&key)[N]) {
  constexpr std::size_t kLength = N - 1;
  if (line.size() < kLength || std::memcmp(line.data(), key, kLength) != 0) return false;
  line.remove_prefix(kLength);
  return true;
}

void ReadLine(std::string_view line, ProcessStatus& status) {
  // Most of the fifty-odd lines are told apart by their first letter alone.
  switch (line.empty() ? '\0' : line.front()) {
    case 'T':
      if (TakeKey(line, "Tgid:")) status.tgid = TakeNumber(line);
      break;
    case 'U':
      // Real, effective, saved set and file system uid, in that order.
      if (TakeKey(line, "Uid:") && TakeNumber(line).seen) status.effectiveUid = TakeNumber(line);
      break;
    case 'R':
      if (TakeKey(line, "RssAnon:")) status.rssAnonKb = TakeNumber(line);
      break;
    case 'V':
      if (TakeKey(line, "VmSwap:")) status.swapKb = TakeNumber(line);
      break;
  }
}

// Returns false with errno set when the file cannot be read.
bool ReadStatus(int pid, ProcessStatus& status) {
  // "/proc/<pid>/status"; an int takes at most 11 characters.
  constexpr std::string_view kPrefix = "/proc/";
  constexpr std::string_view kLeaf = "/status";
  constexpr std::size_t kPidDigits = 11;
  char path[kPrefix.size() + kPidDigits + kLeaf.size() + 1];
  char* cursor = path + kPrefix.copy(path, kPrefix.size());
  cursor = std::to_chars(cursor, cursor + kPidDigits, pid).ptr;
  cursor += kLeaf.copy(cursor, kLeaf.size());
  *cursor = '\0';

  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) errno = ESRCH;
    return false;
  }
  char buffer[kBufferSize];
  std::size_t kept = 0;  // an unfinished line, moved to the front of the buffer
  while (!status.complete()) {
    const ssize_t count = read(fd, buffer + kept, sizeof buffer - kept);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int readError = errno;
      close(fd);
      errno = readError;
      return false;
    }
    if (count == 0) break;
    std::string_view text(buffer, kept + static_cast<std::size_t>(count));
    for (std::size_t end; !status.complete() && (end = text.find('\n')) != text.npos;) {
      ReadLine(text.substr(0, end), status);
      text.remove_prefix(end + 1);
    }
    // Only a long Groups list outgrows the buffer. Nothing in it is needed, and
    // its rest, all digits, matches no key.
    kept = text.size() == sizeof buffer ? 0 : text.size();
    std::memmove(buffer, text.data(), kept);
  }
  close(fd);
  return true;
}

int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int proc_pid_rusage(int pid, int flavor, rusage_info_t* buffer) {
  if (flavor != RUSAGE_INFO_V2) return Fail(EINVAL);
  if (pid <= 0) return Fail(ESRCH);
  ProcessStatus status;
  if (!ReadStatus(pid, status)) return -1;
  // /proc also answers for thread ids, which do not name a process.
  if (!status.tgid.seen || status.tgid.value != static_cast<uint64_t>(pid)) return Fail(ESRCH);
  if (!status.effectiveUid.seen) return Fail(ESRCH);
  const uid_t caller = geteuid();
  if (caller != 0 && caller != status.effectiveUid.value) return Fail(EPERM);
  // Zombies and kernel threads have no memory map, so neither line is there.
  if (!status.rssAnonKb.seen || !status.swapKb.seen) return Fail(ESRCH);
  uint64_t kilobytes = 0;
  uint64_t bytes = 0;
  if (__builtin_add_overflow(status.rssAnonKb.value, status.swapKb.value, &kilobytes) ||
      __builtin_mul_overflow(kilobytes, uint64_t{1024}, &bytes)) {
    return Fail(EOVERFLOW);
  }
  auto* const info = reinterpret_cast<rusage_info_v2*>(buffer);
  *info = rusage_info_v2{};
  info->ri_phys_footprint = bytes;
  return 0;
}
