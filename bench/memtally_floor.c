/* The floor for memtally's benchmark: reading /proc/PID/status whole, with
 * one read and nothing else, as often as possible for the given number of seconds.
 * Usage: memtally_floor PID SECONDS; prints the calls per second. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PID SECONDS\n", argv[0]);
    return 2;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/status", argv[1]);
  const double seconds = atof(argv[2]);
  char buffer[4096];
  long calls = 0;
  const double start = now_seconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 256; i++, calls++) {
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        perror(path);
        return 1;
      }
      /* One read holds the whole file, about 1.5 KB. */
      if (read(fd, buffer, sizeof buffer) <= 0) {
        perror(path);
        return 1;
      }
      close(fd);
    }
    elapsed = now_seconds() - start;
  } while (elapsed < seconds);
  printf("%f\n", (double)calls / elapsed);
  return 0;
}
