/*
 * Takes apart, builds and checks the signature trailer at the end of an executable. Reading starts
 * from the footer and works backwards: readAttachedSignature finds the image size and both
 * identifiers, computeDigest hashes exactly these with the image, and verify checks the signature
 * against that digest. encodeTrailer is the writing side and must keep the same layout. File reads
 * name their offset, so the descriptor's own position is neither used nor moved.
 */
#include "Security/CodeSignature.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace code_signature {
namespace {

constexpr char kFooterMagic[8] = {'V', 'E', 'L', 'M', 'S', 'I', 'G', '1'};
constexpr std::size_t kReadChunk = 1 << 20;

// Reads exactly `size` bytes at `offset`. A regular file gives all it has at once, so a
// shorter read means that the file ends (or was cut) before; failing then is safe.
bool readExactly(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

std::uint32_t readLittleEndian32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Lowest byte first: 258 in 4 bytes becomes 2, 1, 0, 0.
void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int index = 0; index < bytes; ++index)
    out.push_back(static_cast<char>(value >> (8 * index)));
}

// The length goes in first, so that "ab" with "c" and "a" with "bc" give different digests.
void hashText(crypto_generichash_state& state, std::string_view text) {
  std::string length;
  appendLittleEndian(length, text.size(), 4);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(length.data()),
                            length.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size());
}

}  // namespace

bool initializeCrypto() {
  // sodium_init gives 1 when the library was already started, which counts as ready. A static
  // local is initialized once even if threads race here, and a failure is kept too: there is no
  // second try.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool isValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= kMaximumIdentifierLength &&
         std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
         });
}

bool isElfFile(int fd) {
  unsigned char magic[4];
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
  return readExactly(fd, magic, sizeof magic, 0) && std::memcmp(magic,
                                                                "\x7f"
                                                                "ELF",
                                                                4) == 0;
}

OSStatus readAttachedSignature(int fd, std::uint64_t fileSize, AttachedSignature& signature) {
  unsigned char footer[kFooterSize];
  // Checked before the subtraction below, which is unsigned and would wrap for a shorter file.
  if (fileSize < kFooterSize) return errSecCSUnsigned;
  if (!readExactly(fd, footer, kFooterSize, fileSize - kFooterSize))
    return errSecCSStaticCodeNotFound;
  if (std::memcmp(footer, kFooterMagic, sizeof kFooterMagic) != 0) return errSecCSUnsigned;

  std::uint64_t identifierLength = readLittleEndian32(footer + 8);
  std::uint64_t teamLength = readLittleEndian32(footer + 12);
  // Bounds the buffer below to 510 bytes, whatever the footer claims.
  if (identifierLength > kMaximumIdentifierLength || teamLength > kMaximumIdentifierLength)
    return errSecCSBadObjectFormat;
  // With identifiers of 11 and 10 bytes the trailer takes 11 + 10 + 64 + 16 = 101 bytes, so a file
  // of 1101 bytes has an image of 1000.
  std::uint64_t trailerSize = identifierLength + teamLength + kSignatureSize + kFooterSize;
  if (trailerSize > fileSize) return errSecCSBadObjectFormat;

  std::uint64_t imageSize = fileSize - trailerSize;
  std::vector<char> identifiers(identifierLength + teamLength);
  if (!readExactly(fd, identifiers.data(), identifiers.size(), imageSize) ||
      !readExactly(fd, signature.signature.data(), kSignatureSize, imageSize + identifiers.size()))
    return errSecCSStaticCodeNotFound;
  // From the reads above on, the result may be partly filled although an error follows; its
  // content counts only with noErr.
  signature.imageSize = imageSize;
  signature.identifier.assign(identifiers.data(), identifierLength);
  signature.teamIdentifier.assign(identifiers.data() + identifierLength, teamLength);
  // Also refuses lengths of zero, which the checks above let through.
  if (!isValidIdentifier(signature.identifier) || !isValidIdentifier(signature.teamIdentifier))
    return errSecCSBadObjectFormat;
  return noErr;
}

OSStatus computeDigest(int fd, const AttachedSignature& signature, Digest& digest) {
  if (!initializeCrypto()) return errSecCSSignatureFailed;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kDigestSize);
  std::string size;
  appendLittleEndian(size, signature.imageSize, 8);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(size.data()),
                            size.size());

  // An image of 2.5 MiB is read as 1, 1 and 0.5 MiB; an empty one skips the loop.
  std::vector<unsigned char> chunk(std::min<std::uint64_t>(kReadChunk, signature.imageSize));
  for (std::uint64_t offset = 0; offset < signature.imageSize;) {
    std::size_t count = std::min<std::uint64_t>(chunk.size(), signature.imageSize - offset);
    if (!readExactly(fd, chunk.data(), count, offset)) return errSecCSStaticCodeNotFound;
    crypto_generichash_update(&state, chunk.data(), count);
    offset += count;
  }
  hashText(state, signature.identifier);
  hashText(state, signature.teamIdentifier);
  crypto_generichash_final(&state, digest.data(), digest.size());
  return noErr;
}

std::string encodeTrailer(const AttachedSignature& signature) {
  std::string trailer = signature.identifier + signature.teamIdentifier;
  trailer.append(reinterpret_cast<const char*>(signature.signature.data()), kSignatureSize);
  trailer.append(kFooterMagic, sizeof kFooterMagic);
  appendLittleEndian(trailer, signature.identifier.size(), 4);
  appendLittleEndian(trailer, signature.teamIdentifier.size(), 4);
  return trailer;
}

// False also when libsodium cannot start, so that failure does not pass for a valid signature.
bool verify(const Digest& digest, const Signature& signature, const PublicKey& publicKey) {
  return initializeCrypto() && crypto_sign_verify_detached(signature.data(), digest.data(),
                                                           digest.size(), publicKey.data()) == 0;
}

}  // namespace code_signature
