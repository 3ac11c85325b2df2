// Runs a program on a kernel that refuses one layer of the sandbox, as older or differently
// configured ones do:
//   no-landlock            every Landlock call answers ENOSYS, as before Linux 5.13
//   landlock-refuses-rules Landlock says its version but refuses to make a rule set
//   seccomp-refused        no system-call filter can be loaded
//
//   refusing_kernel WHAT PROGRAM [ARGUMENT...]
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: refusing_kernel no-landlock|landlock-refuses-rules|seccomp-refused "
                 "PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  bool built = filter != nullptr;
  if (std::strcmp(argv[1], "no-landlock") == 0) {
    for (int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule),
                     SCMP_SYS(landlock_restrict_self)}) {
      built = built && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0) == 0;
    }
  } else if (std::strcmp(argv[1], "landlock-refuses-rules") == 0) {
    // Asking for the version passes a flag; making a rule set passes none.
    const scmp_arg_cmp makesARuleSet{2, SCMP_CMP_EQ, 0, 0};
    built = built && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL),
                                      SCMP_SYS(landlock_create_ruleset), 1, makesARuleSet) == 0;
  } else if (std::strcmp(argv[1], "seccomp-refused") == 0) {
    const scmp_arg_cmp setsAFilter{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0};
    built = built &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(seccomp), 0) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1, setsAFilter) == 0;
  } else {
    std::fprintf(stderr, "refusing_kernel: what is %s?\n", argv[1]);
    return 2;
  }
  if (!built || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
    std::perror("refusing_kernel: cannot install the filter");
    return 1;
  }
  seccomp_release(filter);
  execvp(argv[2], argv + 2);
  std::perror("refusing_kernel: cannot run the program");
  return 1;
}
