/*
 * Tests parse_zorv_status, which reads a decimal int32 with an optional sign and at most one
 * trailing line feed and returns 0 for any other text, and checks the size and first line of
 * kDefaultScenePolicy.
 */
#include "pexar/daemon/policy.hpp"

#include <gtest/gtest.h>

TEST(ZorvStatusText, BareNumbersWithAtMostOneTrailingLineFeed) {
  struct Case {
    std::string text;
    std::int32_t status;
  };
  // A failed parse and the text "0" both give 0, leading zeros are accepted, and the case with the
  // embedded NUL shows the full string length is checked.
  const Case cases[] = {
      {"1", 1},           {"1\n", 1},      {"-1", -1},         {"+7", 7},
      {"+7\n", 7},        {"0", 0},        {"", 0},            {"\n", 0},
      {"1\n\n", 0},       {" 1", 0},       {"1 ", 0},          {"1\r\n", 0},
      {"+-1", 0},         {"-", 0},        {"+", 0},           {"0x10", 0},
      {"2147483647", 2147483647},          {"-2147483648", -2147483647 - 1},
      {"2147483648", 0},  {"-2147483649", 0}, {"99999999999999999999999", 0},
      {std::string("1\0", 2), 0},          {"007", 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pexar::daemon::parse_zorv_status(c.text), c.status) << "text: " << c.text;
}

TEST(DefaultScenePolicy, HasItsFixedSize) {
  EXPECT_EQ(pexar::daemon::kDefaultScenePolicy.size(), 296u);
  EXPECT_EQ(pexar::daemon::kDefaultScenePolicy.substr(0, 27), "\nstring name=defaultpolicy\n");
}
