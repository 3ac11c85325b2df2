// Runs a program as an ordinary user's process would run: without CAP_SYS_RESOURCE and
// CAP_SYS_ADMIN (which a test run as root has, and which lift the kernel's limit on
// descriptors in flight) and with at most LIMIT open files, which is that limit.
//
//   without_resource_capabilities LIMIT PROGRAM [ARGUMENT...]
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: without_resource_capabilities LIMIT PROGRAM [ARGUMENT...]\n");
    return 64;
  }
  rlim_t limit = std::strtoul(argv[1], nullptr, 10);
  rlimit files{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  // Out of the bounding set, so that the program does not get them back as root's.
  for (int capability : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) {
      std::perror("prctl");
      return 1;
    }
  }
  execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
