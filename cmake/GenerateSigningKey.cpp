// Makes an Ed25519 key pair: the private key file (the 32-byte seed as hex, readable only
// by its owner) and the public key file (64 hex digits). The build runs it for its
// throwaway pair; a team runs it once, on its signing machine, for the real one.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool writeNewFile(const char* path, const std::string& text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "%s: libsodium cannot start\n", argv[0]);
    return 1;
  }
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(publicKey, secretKey, seed);
  bool written = writeNewFile(argv[1], hex(seed, sizeof seed), 0600) &&
                 writeNewFile(argv[2], hex(publicKey, sizeof publicKey), 0644);
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(secretKey, sizeof secretKey);
  if (!written) {
    std::perror(argv[0]);
    return 1;
  }
  return 0;
}
