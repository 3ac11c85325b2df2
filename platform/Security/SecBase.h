#pragma once

#include <string>

#include "CoreFoundation/CoreFoundation.h"

// Code-signing results, with the platform's values.
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSTooBig = -67004;

// What a valid signature says about its code (the platform's kSecCodeInfoIdentifier and
// kSecCodeInfoTeamIdentifier).
struct SecCodeSigningInformation {
  std::string identifier;
  std::string teamIdentifier;
};
