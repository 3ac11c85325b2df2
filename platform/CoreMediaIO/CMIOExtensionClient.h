#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreMedia/CoreMedia.h"
#include "Foundation/Foundation.h"

// What proves a client's signing identifier; absent when unsigned.
using CMIOSigningIDProof = std::function<std::optional<std::string>()>;

// A process connected to a provider, as the extension sees it.
class CMIOExtensionClient final : public NSObject {
 public:
  CMIOExtensionClient(Ref<NSUUID> clientID, pid_t pid, std::optional<std::string> signingID)
      : clientID_(std::move(clientID)), pid_(pid), signingID_(std::move(signingID)) {}
  // The signing identifier is what `proof` proves when the extension first asks for it, on
  // the thread that asks: reading a program takes time, and most clients are never asked.
  CMIOExtensionClient(Ref<NSUUID> clientID, pid_t pid, CMIOSigningIDProof proof)
      : clientID_(std::move(clientID)), pid_(pid), proof_(std::move(proof)) {}

  NSUUID* clientID() const { return clientID_.get(); }
  pid_t pid() const { return pid_; }
  // The code-signing identifier of the client's executable; absent when unsigned.
  const std::optional<std::string>& signingID() const {
    std::call_once(proven_, [this] {
      if (proof_) signingID_ = proof_();
      proof_ = nullptr;
    });
    return signingID_;
  }

 private:
  Ref<NSUUID> clientID_;
  pid_t pid_;
  mutable std::once_flag proven_;
  mutable CMIOSigningIDProof proof_;
  mutable std::optional<std::string> signingID_;
};

// One format a stream offers.
class CMIOExtensionStreamFormat final : public NSObject {
 public:
  // `validFrameDurations` absent means any duration within [min, max].
  CMIOExtensionStreamFormat(Ref<CMFormatDescription> formatDescription, CMTime maxFrameDuration,
                            CMTime minFrameDuration,
                            std::optional<std::vector<CMTime>> validFrameDurations)
      : formatDescription_(std::move(formatDescription)),
        maxFrameDuration_(maxFrameDuration),
        minFrameDuration_(minFrameDuration),
        validFrameDurations_(std::move(validFrameDurations)) {}

  CMFormatDescription* formatDescription() const { return formatDescription_.get(); }
  CMTime maxFrameDuration() const { return maxFrameDuration_; }
  CMTime minFrameDuration() const { return minFrameDuration_; }
  const std::optional<std::vector<CMTime>>& validFrameDurations() const { return validFrameDurations_; }

 private:
  Ref<CMFormatDescription> formatDescription_;
  CMTime maxFrameDuration_;
  CMTime minFrameDuration_;
  std::optional<std::vector<CMTime>> validFrameDurations_;
};

// Published on an input stream for each buffer the extension has output: which buffer,
// and when.
class CMIOExtensionScheduledOutput final : public NSObject {
 public:
  CMIOExtensionScheduledOutput(std::uint64_t sequenceNumber, std::uint64_t hostTimeInNanoseconds)
      : sequenceNumber_(sequenceNumber), hostTimeInNanoseconds_(hostTimeInNanoseconds) {}

  std::uint64_t sequenceNumber() const { return sequenceNumber_; }
  std::uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

 private:
  std::uint64_t sequenceNumber_;
  std::uint64_t hostTimeInNanoseconds_;
};
