/*
 * Gives a raw descriptor one owner at a time: moving leaves -1 behind, and declaring the moves
 * rules out copies that would close the same number again.
 */
#pragma once

#ifndef VELM_LINKS_CMIO_WIRE
#error "the wire and the client transport: a program that reaches the camera across processes links VelmCMIOWire"
#endif

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it when it goes.
class CMIOFileDescriptor {
 public:
  CMIOFileDescriptor() = default;
  // A failed call's -1 may be passed straight in; the object is then empty.
  explicit CMIOFileDescriptor(int fd) : fd_(fd) {}
  CMIOFileDescriptor(CMIOFileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CMIOFileDescriptor& operator=(CMIOFileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~CMIOFileDescriptor() { reset(); }

  int get() const { return fd_; }
  // Descriptor 0 is valid, so only negatives count as empty.
  explicit operator bool() const { return fd_ >= 0; }
  // From here on the caller must close it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
