#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreFoundation/CoreFoundation.h"
#include "Security/SecBase.h"

// Code on disk: an executable file, held open, and what its signature proves once checked.
class SecStaticCode final : public NSObject {
 public:
  // Takes ownership of `fd`.
  explicit SecStaticCode(int fd);
  ~SecStaticCode() override;

  int fileDescriptor() const { return fd_; }
  const std::optional<SecCodeSigningInformation>& validatedInformation() const {
    return validated_;
  }
  void setValidatedInformation(SecCodeSigningInformation information) {
    validated_ = std::move(information);
  }

 private:
  int fd_;
  std::optional<SecCodeSigningInformation> validated_;
};

using SecStaticCodeRef = SecStaticCode*;

// Opens the file at `path`. errSecCSStaticCodeNotFound when it cannot be opened for reading.
OSStatus SecStaticCodeCreateWithPath(const char* path, SecStaticCodeRef* staticCode);

// The largest file a validity check reads: far more than any program of ours, and read
// in well under a second. A larger one (a program padded with a hole, say) would keep
// whoever waits for the check waiting for minutes.
inline constexpr std::uint64_t kSecStaticCodeMaxCheckedSize = 512ull << 20;

// Reads and hashes the whole file once and checks the signature attached to it against the
// team's public key and team identifier. noErr, errSecCSUnsigned, errSecCSBadObjectFormat
// (not an ELF file, or a malformed signature), errSecCSSignatureFailed (a byte changed, or
// another key), errSecCSReqFailed (another team), errSecCSStaticCodeNotFound (unreadable),
// errSecCSTooBig (larger than kSecStaticCodeMaxCheckedSize, and not read).
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode);

// The identifiers that the last successful validity check proved; errSecCSUnsigned when
// the code was never found valid, since only a checked signature says who signed.
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef staticCode,
                                       SecCodeSigningInformation* information);
