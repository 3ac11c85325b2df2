// A program for the code-signing tests to run, sign and alter: it says it is running and
// waits to be killed.
#include <unistd.h>

#include <cstdio>

int main() {
  std::puts("ready");
  std::fflush(stdout);
  for (;;) pause();
}
