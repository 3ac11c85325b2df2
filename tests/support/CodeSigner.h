#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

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

}  // namespace test_support
