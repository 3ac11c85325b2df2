#pragma once

#include <filesystem>

namespace test_support {

// A fresh directory only this user may enter (mode 0700), for XDG_RUNTIME_DIR and for
// files a test makes; it is removed with everything in it at the end.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
