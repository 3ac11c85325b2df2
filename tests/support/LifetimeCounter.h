#pragma once

#include <atomic>

#include "Foundation/NSObject.h"

// An object that counts how many of its kind are alive, to prove that what a test
// creates is released exactly once.
class CountedObject : public NSObject {
 public:
  static std::atomic<int>& alive() {
    static std::atomic<int> count{0};
    return count;
  }
  CountedObject() { alive().fetch_add(1); }
  ~CountedObject() override { alive().fetch_sub(1); }
};
