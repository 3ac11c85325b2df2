// Runs a program on a kernel that looks as if it had no Landlock, as older ones do: every
// Landlock call answers ENOSYS.
//
//   without_landlock PROGRAM [ARGUMENT...]
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_landlock PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  for (int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule),
                   SCMP_SYS(landlock_restrict_self)}) {
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
    std::perror("without_landlock: cannot install the filter");
    return 1;
  }
  seccomp_release(filter);
  execvp(argv[1], argv + 1);
  std::perror("without_landlock: cannot run the program");
  return 1;
}
