/*
 * Judges an executable on disk by the signature attached to it. The path is opened once and the
 * later steps work on that descriptor, so replacing the file at the path does not switch what is
 * checked. A validity check goes from cheap refusals to hashing and key verification, and its
 * success stores the identifiers that the signing information call hands out.
 */
#include "Security/SecStaticCode.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Security/CodeSignature.h"

namespace {

// The team whose signatures count, fixed by the build (VELM_TEAM_PUBLIC_KEY, VELM_TEAM_ID).
const code_signature::PublicKey& teamPublicKey() {
  static const code_signature::PublicKey key = [] {
    code_signature::PublicKey decoded{};
    std::string_view hex = VELM_TEAM_PUBLIC_KEY;
    std::size_t length = 0;
    // The build checks the text, so a failure here leaves the all-zero key that verifies nothing.
    sodium_hex2bin(decoded.data(), decoded.size(), hex.data(), hex.size(), nullptr, &length,
                   nullptr);
    return decoded;
  }();
  return key;
}

}  // namespace

SecStaticCode::SecStaticCode(int fd) : fd_(fd) {}

SecStaticCode::~SecStaticCode() {
  close(fd_);
}

OSStatus SecStaticCodeCreateWithPath(const char* path, SecStaticCodeRef* staticCode) {
  // On failure `*staticCode` is left untouched; on success the new object owns the descriptor and
  // closes it when destroyed.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errSecCSStaticCodeNotFound;
  *staticCode = new SecStaticCode(fd);
  return noErr;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode) {
  int fd = staticCode->fileDescriptor();
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return errSecCSStaticCodeNotFound;
  // A file of exactly 512 MiB passes and one byte more is refused, before its contents are read.
  if (static_cast<std::uint64_t>(status.st_size) > kSecStaticCodeMaxCheckedSize)
    return errSecCSTooBig;
  if (!code_signature::isElfFile(fd)) return errSecCSBadObjectFormat;

  code_signature::AttachedSignature signature;
  OSStatus found = code_signature::readAttachedSignature(
      fd, static_cast<std::uint64_t>(status.st_size), signature);
  if (found != noErr) return found;
  code_signature::Digest digest{};
  if (OSStatus hashed = code_signature::computeDigest(fd, signature, digest); hashed != noErr)
    return hashed;
  if (!code_signature::verify(digest, signature.signature, teamPublicKey()))
    return errSecCSSignatureFailed;
  // Compared only after the signature verifies, so a badly signed file gives
  // errSecCSSignatureFailed whatever team it names.
  if (signature.teamIdentifier != VELM_TEAM_ID) return errSecCSReqFailed;
  staticCode->setValidatedInformation({signature.identifier, signature.teamIdentifier});
  return noErr;
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef staticCode,
                                       SecCodeSigningInformation* information) {
  if (!staticCode->validatedInformation()) return errSecCSUnsigned;
  *information = *staticCode->validatedInformation();
  return noErr;
}
