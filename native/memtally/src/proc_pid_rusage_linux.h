// Linux stand-in for the platform's libproc call proc_pid_rusage, with the
// platform's record layout and calling shape so that callers read the same on
// both systems.
#pragma once

#include <cstddef>
#include <cstdint>

struct rusage_info_v2 {
  uint8_t ri_uuid[16];
  uint64_t ri_user_time;
  uint64_t ri_system_time;
  uint64_t ri_pkg_idle_wkups;
  uint64_t ri_interrupt_wkups;
  uint64_t ri_pageins;
  uint64_t ri_wired_size;
  uint64_t ri_resident_size;
  uint64_t ri_phys_footprint;
  uint64_t ri_proc_start_abstime;
  uint64_t ri_proc_exit_abstime;
  uint64_t ri_child_user_time;
  uint64_t ri_child_system_time;
  uint64_t ri_child_pkg_idle_wkups;
  uint64_t ri_child_interrupt_wkups;
  uint64_t ri_child_pageins;
  uint64_t ri_child_elapsed_abstime;
  uint64_t ri_diskio_bytesread;
  uint64_t ri_diskio_byteswritten;
};

static_assert(sizeof(rusage_info_v2) == 160);
static_assert(offsetof(rusage_info_v2, ri_phys_footprint) == 72);

using rusage_info_t = void*;

inline constexpr int RUSAGE_INFO_V2 = 2;

// Supports only RUSAGE_INFO_V2 and fills only ri_phys_footprint (the rest is
// zero): the process's private memory, (RssAnon + VmSwap) x 1024 bytes from
// one read of /proc/PID/status.
//
// As on the platform, the caller may inspect processes whose effective uid
// equals its own effective uid, and any process when its effective uid is 0.
//
// Returns 0, or -1 with errno set: EINVAL for another flavor, EPERM when not
// permitted, ESRCH when there is no such process or it has no memory to
// report (a zombie, a kernel thread, or a thread id that is not a process id).
int proc_pid_rusage(int pid, int flavor, rusage_info_t* buffer);
