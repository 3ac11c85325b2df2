/*
 * Checks that a DispatchBlock still runs its callable after being copied and moved, and releases
 * what it captured when the last holder goes. The same steps run with a small and a large capture;
 * a separate test covers building from std::function and nullptr.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "dispatch/DispatchBlock.h"
#include "support/LifetimeCounter.h"

namespace {

// A block that captures one counted object and `padding` bytes, and counts its calls.
struct Capture {
  const char* name;
  DispatchBlock (*make)(Ref<CountedObject> object, int* calls);
};

template <std::size_t padding>
DispatchBlock capturing(Ref<CountedObject> object, int* calls) {
  // Zeroed, so each call adds exactly 1 + 0 to the count.
  std::array<char, padding> bytes{};
  return [object, calls, bytes] { *calls += 1 + bytes[0]; };
}

class DispatchBlockTest : public ::testing::TestWithParam<Capture> {};

TEST_P(DispatchBlockTest, CopiesAndMovesRunTheSameWorkAndReleaseItOnce) {
  ASSERT_EQ(CountedObject::alive().load(), 0);
  int calls = 0;
  {
    DispatchBlock block = GetParam().make(make<CountedObject>(), &calls);
    ASSERT_TRUE(block);
    block();
    DispatchBlock copy = block;
    copy();
    DispatchBlock moved = std::move(block);
    EXPECT_FALSE(block);  // NOLINT: a moved-from block is empty
    moved();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(CountedObject::alive().load(), 1);
    copy = nullptr;
    EXPECT_FALSE(copy);
    // `moved` still holds the capture, so clearing the copy frees nothing.
    EXPECT_EQ(CountedObject::alive().load(), 1);
  }
  EXPECT_EQ(CountedObject::alive().load(), 0);
}

// Padding of kInlineBytes fills the inline space by itself, so the object and counter beside it
// push the capture past it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DispatchBlockTest,
    ::testing::Values(Capture{"Inline", capturing<8>},
                      Capture{"OnTheHeap", capturing<DispatchBlock::kInlineBytes>}),
    [](const ::testing::TestParamInfo<Capture>& param) { return std::string(param.param.name); });

TEST(DispatchBlockConversionTest, AnEmptyFunctionMakesAnEmptyBlock) {
  // Wrapped like any other callable, an empty std::function would give a block that tests true and
  // throws when called.
  EXPECT_FALSE(DispatchBlock(std::function<void()>{}));
  EXPECT_FALSE(DispatchBlock(nullptr));
  int calls = 0;
  DispatchBlock wrapped(std::function<void()>([&calls] { ++calls; }));
  ASSERT_TRUE(wrapped);
  wrapped();
  EXPECT_EQ(calls, 1);
}

}  // namespace
