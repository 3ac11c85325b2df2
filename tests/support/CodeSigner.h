#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"

namespace test_support {

struct SignerRun {
  std::optional<ExitStatus> status;
  std::string output;
  std::string errors;
};

// Runs the built velm-codesign (VELM_CODESIGN_PATH) with `arguments` to its end.
inline SignerRun runSigner(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VELM_CODESIGN_PATH);
  ChildProcess signer(std::move(arguments));
  SignerRun run;
  run.output = signer.readAll(ChildProcess::Stream::standardOutput).value_or("");
  run.errors = signer.readAll(ChildProcess::Stream::standardError).value_or("");
  run.status = signer.waitForExit();
  return run;
}

// Copies the signed program at `from` to `to` with a hole of `padding` bytes (which takes no
// disk) between the program and its signature: the copy runs as before, and checking its
// signature would mean reading and hashing the hole.
inline bool copyPaddedBeforeSignature(const std::filesystem::path& from, const std::filesystem::path& to,
                                      std::uint64_t padding) {
  std::string bytes = readFile(from);
  constexpr std::size_t kFooter = 16;  // "VELMSIG1", then the two identifiers' lengths
  constexpr std::size_t kSignature = 64;
  if (bytes.size() < kFooter) return false;
  auto length = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<std::size_t>(value);
  };
  std::size_t trailer = length(bytes.size() - 8) + length(bytes.size() - 4) + kSignature + kFooter;
  if (trailer > bytes.size()) return false;
  std::size_t image = bytes.size() - trailer;
  writeFile(to, bytes.substr(0, image));
  std::filesystem::resize_file(to, image + padding);
  std::ofstream(to, std::ios::binary | std::ios::app) << bytes.substr(image);
  std::filesystem::permissions(to, std::filesystem::status(from).permissions());
  return std::filesystem::file_size(to) == bytes.size() + padding;
}

}  // namespace test_support
