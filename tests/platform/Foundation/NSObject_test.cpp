/*
 * Exercises strong and weak references, with CountedObject's count of live objects showing when an
 * object dies. Each test drops, moves or hands out references, then compares that count and what
 * the weak references yield. The count outlives a single test, so every test must bring it back to
 * zero, which the fixture checks on teardown.
 */
#include "Foundation/NSObject.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/LifetimeCounter.h"

namespace {

// Hands out a weak reference to itself while it is being constructed.
class SelfObserving final : public CountedObject {
 public:
  SelfObserving() : self(this) {}
  WeakRef<SelfObserving> self;
};

class NSObjectTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(CountedObject::alive().load(), 0) << "an object leaked"; }
};

TEST_F(NSObjectTest, LastStrongReferenceDestroysTheObjectOnce) {
  Ref<CountedObject> first = make<CountedObject>();
  EXPECT_EQ(CountedObject::alive().load(), 1);
  Ref<CountedObject> copy = first;
  // The move transfers a reference while the copy added one, so two remain, held by `copy` and
  // `moved`.
  Ref<CountedObject> moved = std::move(first);
  EXPECT_FALSE(first);
  copy = nullptr;
  EXPECT_EQ(CountedObject::alive().load(), 1);
  moved = nullptr;
  EXPECT_EQ(CountedObject::alive().load(), 0);
}

TEST_F(NSObjectTest, AdoptTakesTheCreateReferenceAndRetainAddsOne) {
  auto* raw = new CountedObject;  // +1, as a Create function returns it
  {
    // The count goes from 1 to 2 here. At the closing brace `owner` goes first and gives back the
    // creation reference, then `borrowed` drops the last one.
    Ref<CountedObject> borrowed = Ref<CountedObject>::retain(raw);
    Ref<CountedObject> owner = Ref<CountedObject>::adopt(raw);
  }
  EXPECT_EQ(CountedObject::alive().load(), 0);
}

TEST_F(NSObjectTest, LeakRefHandsTheReferenceOut) {
  Ref<CountedObject> owner = make<CountedObject>();
  CountedObject* raw = owner.leakRef();
  EXPECT_FALSE(owner);
  EXPECT_EQ(CountedObject::alive().load(), 1);
  // No Ref owns the object any more, so without this call it would leak.
  raw->release();
}

TEST_F(NSObjectTest, WeakReferenceEmptiesWhenTheObjectDies) {
  Ref<SelfObserving> object = make<SelfObserving>();
  // Copied out because the member `self` dies with the object.
  WeakRef<SelfObserving> weak = object->self;
  EXPECT_EQ(weak.get(), object);
  EXPECT_EQ(object->self.get().get(), object.get());
  object = nullptr;
  EXPECT_EQ(weak.get(), nullptr);
  EXPECT_EQ(CountedObject::alive().load(), 0);
}

TEST_F(NSObjectTest, UpgradedWeakReferenceKeepsTheObjectAlive) {
  Ref<CountedObject> object = make<CountedObject>();
  WeakRef<CountedObject> weak(object.get());
  Ref<CountedObject> upgraded = weak.get();
  object = nullptr;
  EXPECT_EQ(CountedObject::alive().load(), 1);
  EXPECT_EQ(weak.get(), upgraded);
  upgraded = nullptr;
  EXPECT_EQ(weak.get(), nullptr);
}

// Many threads upgrade weak references while another drops the last strong one: each
// upgrade yields a live object or nothing, never a freed one (the sanitizers check).
TEST_F(NSObjectTest, UpgradeRacesWithTheLastRelease) {
  constexpr int kRounds = 200;
  constexpr int kReaders = 6;
  for (int round = 0; round < kRounds; ++round) {
    Ref<CountedObject> object = make<CountedObject>();
    WeakRef<CountedObject> weak(object.get());
    std::atomic<bool> go{false};
    std::atomic<int> sawGone{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        // Readers spin until all of them have been created, so that their upgrades overlap the
        // release below.
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
          WeakRef<CountedObject> copy = weak;
          if (Ref<CountedObject> strong = copy.get()) {
            ASSERT_GE(CountedObject::alive().load(), 1);
          } else {
            sawGone.fetch_add(1);
          }
        }
      });
    }
    go.store(true);
    object = nullptr;
    // A reader's upgrade may hold the last strong reference, so the object is certain to be gone
    // only after the joins.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_EQ(CountedObject::alive().load(), 0);
  }
}

}  // namespace
