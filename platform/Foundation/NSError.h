#pragma once

#include <string>

#include "Foundation/NSObject.h"

// A platform error: where it came from, its code, and a text meant for people.
class NSError final : public NSObject {
 public:
  NSError(std::string domain, long code, std::string localizedDescription)
      : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& localizedDescription() const { return localizedDescription_; }

 private:
  std::string domain_;
  long code_;
  std::string localizedDescription_;
};
