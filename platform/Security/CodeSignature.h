#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Security/SecBase.h"

// The signature attached to an executable file, as the signer writes it and SecStaticCode
// reads it. After the program's own bytes (the image) come
//   identifier · team identifier · Ed25519 signature (64 bytes) · footer (16 bytes)
// and the footer is "VELMSIG1", the identifier's length and the team identifier's length,
// each a little-endian 32-bit number. The loader reads only the image, so the file still
// runs, and a copy of the file carries its signature along.
//
// The signature is made over a BLAKE2b digest of the image's size, the image and both
// identifiers (each after its length), so that no byte of the file but the signature's
// own can change without breaking it.
namespace code_signature {

inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kFooterSize = 16;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kDigestSize = 64;
inline constexpr std::size_t kMaximumIdentifierLength = 255;

using Signature = std::array<unsigned char, kSignatureSize>;
using PublicKey = std::array<unsigned char, kPublicKeySize>;
using Digest = std::array<unsigned char, kDigestSize>;

struct AttachedSignature {
  std::uint64_t imageSize = 0;
  std::string identifier;
  std::string teamIdentifier;
  Signature signature{};
};

// Makes libsodium ready (once per process; any thread). False when it cannot start.
bool initializeCrypto();

// Non-empty, at most kMaximumIdentifierLength bytes of letters, digits, '.', '-' and '_'.
bool isValidIdentifier(std::string_view identifier);

// Whether the file begins as an ELF file does.
bool isElfFile(int fd);

// Reads the signature at the end of `fd`, a file of `fileSize` bytes. errSecCSUnsigned
// when there is none, errSecCSBadObjectFormat when its footer is there but the rest does
// not add up, errSecCSStaticCodeNotFound when the file cannot be read.
OSStatus readAttachedSignature(int fd, std::uint64_t fileSize, AttachedSignature& signature);

// The digest that the signature covers: the first `imageSize` bytes of `fd` with the
// identifiers of `signature`, read in one pass. errSecCSStaticCodeNotFound when the file
// cannot be read that far.
OSStatus computeDigest(int fd, const AttachedSignature& signature, Digest& digest);

// The bytes to append to the image: identifiers, signature and footer.
std::string encodeTrailer(const AttachedSignature& signature);

// Whether `signature` is the team's (holder of `publicKey`) signature over `digest`.
bool verify(const Digest& digest, const Signature& signature, const PublicKey& publicKey);

}  // namespace code_signature
