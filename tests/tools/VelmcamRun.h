#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

struct CommandRun {
  int status;
  std::string output;
};

// Runs a shell command line and collects what it prints, standard error included.
inline CommandRun runCommand(const std::string& commandLine) {
  std::string command = commandLine + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  EXPECT_TRUE(pipe);
  if (!pipe) return {-1, {}};
  std::string output;
  char chunk[4096];
  for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, read);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Runs the built velmcam with `arguments` (a shell word list).
inline CommandRun velmcam(const std::string& arguments) {
  return runCommand(std::string(VELMCAM_PATH) + " " + arguments);
}
