#include "support/PrivateRuntimeDir.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace test_support {

PrivateRuntimeDir::PrivateRuntimeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velm-test-XXXXXX").string();
  // mkdtemp makes the directory with mode 0700 and a name nobody could have taken before.
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
