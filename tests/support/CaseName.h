#pragma once

#include <string>

#include <gtest/gtest.h>

// Names each case of a parameterised test after its `name` member, so that test lists read
// the same on every build:
//   INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, testing::Values(...), caseName);
inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };
