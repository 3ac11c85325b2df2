#pragma once

#include <cstdint>
#include <string>

#include "CoreFoundation/CoreFoundation.h"

// Code-signing results, with the platform's values.
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSUnsigned = -67062;
// The running code is not what its signature vouches for: it maps code nobody vetted, or
// something traces it.
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSTooBig = -67004;

// What a valid signature says about its code (the platform's kSecCodeInfoIdentifier and
// kSecCodeInfoTeamIdentifier).
struct SecCodeSigningInformation {
  std::string identifier;
  std::string teamIdentifier;
};

// The executable file a process ran when it was looked at: one file of one file system, as
// it was then (a change to the file in place changes its change time).
struct SecCodeExecutable {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  bool operator==(const SecCodeExecutable&) const = default;
};
