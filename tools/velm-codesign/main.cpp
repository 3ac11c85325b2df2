// velm-codesign: attaches the team's signature to an ELF executable, or checks one.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Security/CodeSignature.h"
#include "Security/Security.h"

namespace {

// For a file or key that fails although the command line was right; callers can tell it from
// kUsageError by the exit status.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: velm-codesign --key KEY_FILE --identifier IDENTIFIER [--team TEAM_ID] FILE\n"
    "       velm-codesign --verify FILE [--identifier IDENTIFIER]\n"
    "\n"
    "Signs the ELF executable FILE in place with the Ed25519 private key in KEY_FILE (the\n"
    "seed as 64 hex digits), as IDENTIFIER of team TEAM_ID (default " VELM_TEAM_ID
    "); a signature\n"
    "it already carries is replaced. --verify checks FILE against the team's public key and\n"
    "prints its signing identifier; with --identifier, it checks that the file proves that\n"
    "one and prints nothing.\n"
    "Exit status: 0 done, 1 the file or key failed, 2 wrong usage.\n";

// Returns the exit status rather than exiting, so that callers can write `return usageError(...)`
// and their destructors still run. failure() works the same way but leaves out the usage text.
int usageError(const std::string& message) {
  std::fprintf(stderr, "velm-codesign: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "velm-codesign: %s\n", message.c_str());
  return kFailure;
}

// Reads errno, so it has to be called before anything else that may change it.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Holds the expanded secret key, which libsodium makes of the seed followed by the public key. The
// destructor wipes it on every return from sign(), with sodium_memzero because the compiler may
// drop a plain memset of memory about to go away.
struct SigningKey {
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  ~SigningKey() { sodium_memzero(secret, sizeof secret); }
};

// Reads a key file: the 32-byte seed as hex, with surrounding white space allowed.
std::optional<std::string> readSigningKey(const std::string& path, SigningKey& key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("cannot read key file " + path);
  // Room for the 64 digits with white space around them, such as the newline an editor adds.
  char text[256];
  ssize_t count = read(fd, text, sizeof text);
  // close() may change errno, so the value left by read() is kept for the message.
  int readError = errno;
  close(fd);
  if (count < 0) {
    errno = readError;
    return systemError("cannot read key file " + path);
  }
  // A view into `text` rather than a string, so that trimming makes no further copy of the key
  // that would need wiping.
  std::string_view hex(text, static_cast<std::size_t>(count));
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front())))
    hex.remove_prefix(1);

  unsigned char seed[crypto_sign_SEEDBYTES];
  std::size_t length = 0;
  const char* end = nullptr;
  // As `end` is passed, sodium_hex2bin stops at a character that is not a hex digit without
  // reporting an error. The decoded length is what reveals it: 62 digits followed by "zz" have the
  // right size of 64 but give 31 bytes, not 32.
  bool decoded =
      hex.size() == 2 * sizeof seed &&
      sodium_hex2bin(seed, sizeof seed, hex.data(), hex.size(), nullptr, &length, &end) == 0 &&
      length == sizeof seed;
  // Comes before the check of `decoded`, so the text is wiped whether or not it held a key.
  sodium_memzero(text, sizeof text);
  if (!decoded) return "key file " + path + " holds no signing key (expected 64 hex digits)";
  // The function has to be given a place for the public key, though only the secret half is used
  // here.
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(publicKey, key.secret, seed);
  sodium_memzero(seed, sizeof seed);
  return std::nullopt;
}

// write() may take only part of the data, so this repeats from where it stopped. An interrupted
// call is tried again; a result of 0 counts as failure, since repeating it might never end.
bool writeAll(int fd, const void* data, std::size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t count = write(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Writes the image of `source` and then `trailer` to a new file beside `path` with the
// same mode, and moves it over `path`, so that an interrupted signing leaves the old file.
std::optional<std::string> replaceFile(const std::string& path, int source, std::uint64_t imageSize,
                                       const std::string& trailer, mode_t mode) {
  // Being in the same folder keeps the file on the same file system, without which rename() could
  // not replace the old one in a single step. mkstemp() writes the chosen name over the X's, so
  // `temporary` then holds the real path.
  std::string temporary = path + ".velm-codesign-XXXXXX";
  int out = mkstemp(temporary.data());
  if (out < 0) return systemError("cannot write beside " + path);
  std::vector<char> chunk(1 << 20);
  // mkstemp() creates the file readable and writable by its owner only. The mask drops the file
  // type from the mode: 0100755 becomes 0755.
  bool written = fchmod(out, mode & 07777) == 0;
  // Copies at most 1 MiB at a time and stops at `imageSize`, so an old trailer after it is left
  // behind. An image of 2.5 MiB takes reads of 1, 1 and 0.5 MiB when none falls short. Reading
  // nothing before the end means the source is shorter than expected, and counts as a failure.
  for (std::uint64_t offset = 0; written && offset < imageSize;) {
    std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), imageSize - offset));
    ssize_t count = pread(source, chunk.data(), wanted, static_cast<off_t>(offset));
    written = count > 0 && writeAll(out, chunk.data(), static_cast<std::size_t>(count));
    offset += count > 0 ? static_cast<std::uint64_t>(count) : 0;
  }
  // The data is forced to disk before the rename, so that after a crash the path does not name a
  // file whose contents were never stored.
  written = written && writeAll(out, trailer.data(), trailer.size()) && fsync(out) == 0;
  // close() stands first so that it runs even when writing has failed; its own error counts too,
  // as some file systems report a failed write only then.
  written = close(out) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    // Built before unlink(), which may set errno itself.
    std::string message = systemError("cannot write " + path);
    unlink(temporary.c_str());
    return message;
  }
  return std::nullopt;
}

// Works in a fixed order: the key, the ELF check, the extent of the image, the digest, the
// signature over it, and last the new file. The original is opened only for reading, and a failure
// before the final rename leaves it as it was.
int sign(const std::string& path, const std::string& keyPath, const std::string& identifier,
         const std::string& team) {
  SigningKey key;
  if (auto error = readSigningKey(keyPath, key)) return failure(*error);

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(systemError("cannot read " + path));
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !code_signature::isElfFile(fd)) {
    close(fd);
    return failure(path + " is not an ELF executable");
  }

  // Signing again replaces the signature, so the image is what came before it.
  code_signature::AttachedSignature signature;
  // Without a signature that can be read, the whole file is the image. With a 200-byte trailer on
  // a 5000-byte image, the file has 5200 bytes but only the first 5000 are signed and copied
  // again.
  std::uint64_t fileSize = static_cast<std::uint64_t>(status.st_size);
  if (code_signature::readAttachedSignature(fd, fileSize, signature) != noErr)
    signature.imageSize = fileSize;
  // Both names are set before computeDigest() is handed the structure, and the signature is filled
  // in from its result. encodeTrailer() comes last because it needs all of them.
  signature.identifier = identifier;
  signature.teamIdentifier = team;

  code_signature::Digest digest{};
  if (code_signature::computeDigest(fd, signature, digest) != noErr) {
    close(fd);
    return failure(systemError("cannot read " + path));
  }
  // The length pointer may be null because an Ed25519 signature always has 64 bytes.
  crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(),
                       key.secret);
  // `fd` must stay open until this returns, since the image is copied from it; it still refers to
  // the old file after the rename.
  auto error = replaceFile(path, fd, signature.imageSize, code_signature::encodeTrailer(signature),
                           status.st_mode);
  close(fd);
  return error ? failure(*error) : 0;
}

// Checks the file through the Security calls and turns their status into a message and an exit
// status. Given an expected identifier it prints nothing on success, so a script can use the exit
// status alone.
int verify(const std::string& path, const std::optional<std::string>& expectedIdentifier) {
  SecStaticCodeRef opened = nullptr;
  if (SecStaticCodeCreateWithPath(path.c_str(), &opened) != noErr)
    return failure(systemError("cannot read " + path));
  Ref<SecStaticCode> code = Ref<SecStaticCode>::adopt(opened);
  SecCodeSigningInformation information;
  OSStatus status = SecStaticCodeCheckValidity(code.get());
  // Asked only once the signature has proved valid, so the identifier printed or compared is never
  // one from a file that failed the check. An error here goes through the same switch.
  if (status == noErr) status = SecCodeCopySigningInformation(code.get(), &information);
  switch (status) {
    case noErr:
      if (!expectedIdentifier) {
        std::printf("%s\n", information.identifier.c_str());
        return 0;
      }
      if (information.identifier == *expectedIdentifier) return 0;
      return failure(path + " is signed as " + information.identifier + ", not " +
                     *expectedIdentifier);
    case errSecCSUnsigned:
      return failure(path + " is not signed");
    case errSecCSBadObjectFormat:
      return failure(path + " is not an ELF executable or its signature is malformed");
    case errSecCSSignatureFailed:
      return failure(path + ": the signature does not match the file or is not by the team's key");
    case errSecCSReqFailed:
      return failure(path + " is signed for another team than " VELM_TEAM_ID);
    default:
      return failure("cannot read " + path + " to its end as a regular file");
  }
}

}  // namespace

// Gathers the options first and acts only when the whole command line has been read, so their
// order does not matter. If an option is repeated, the last value counts; a second file is
// refused.
int main(int argc, char** argv) {
  // Comes before anything that uses libsodium, whose functions expect it to be initialized.
  if (!code_signature::initializeCrypto()) return failure("libsodium cannot start");
  std::optional<std::string> key, identifier, team, verifyPath, file;
  for (int index = 1; index < argc; ++index) {
    std::string_view argument = argv[index];
    // Takes the next argument whatever it looks like and moves `index` past it, so the loop does
    // not read it again as an option or a file: `--key --team` names a key file "--team".
    auto value = [&](std::optional<std::string>& into) {
      if (index + 1 >= argc) return false;
      into = argv[++index];
      return true;
    };
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--key") {
      if (!value(key)) return usageError("--key needs a file");
    } else if (argument == "--identifier") {
      if (!value(identifier)) return usageError("--identifier needs a value");
    } else if (argument == "--team") {
      if (!value(team)) return usageError("--team needs a value");
    } else if (argument == "--verify") {
      if (!value(verifyPath)) return usageError("--verify needs a file");
    } else if (argument.starts_with("-") && argument != "-") {
      return usageError("unknown option " + std::string(argument));
    } else if (file) {
      return usageError("one file at a time");
    } else {
      file = std::string(argument);
    }
  }

  // The file to check is the value of --verify itself, so a separate file argument is one too
  // many, just like the options meant for signing.
  if (verifyPath) {
    if (key || team || file) return usageError("--verify takes only the file and --identifier");
    return verify(*verifyPath, identifier);
  }
  if (!file) return usageError("missing the file to sign");
  if (!key) return usageError("missing --key, the private key file to sign with");
  if (!identifier)
    return usageError("missing --identifier, the signing identifier (e.g. com.example.app)");
  if (!code_signature::isValidIdentifier(*identifier))
    return usageError("identifier '" + *identifier +
                      "' must be 1 to 255 letters, digits, '.', '-' or '_'");
  // The default goes through the same check as a team given on the command line.
  std::string teamIdentifier = team.value_or(VELM_TEAM_ID);
  if (!code_signature::isValidIdentifier(teamIdentifier))
    return usageError("team identifier '" + teamIdentifier +
                      "' must be 1 to 255 letters, digits, '.', '-' or '_'");
  return sign(*file, *key, *identifier, teamIdentifier);
}
