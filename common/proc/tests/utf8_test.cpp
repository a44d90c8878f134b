#include <gtest/gtest.h>

#include "pexar/proc/utf8.hpp"

using pexar::proc::is_valid_utf8;
using pexar::proc::utf8_lossy;

TEST(Utf8, ValidationRejectsEveryKindOfMalformedSequence) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("/usr/bin/ferun"));
  EXPECT_TRUE(is_valid_utf8("不改变，\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("/a\xFF" "b"), "/a" + r + "b");
  // A truncated three-byte sequence counts once; a lone continuation byte once each.
  EXPECT_EQ(utf8_lossy("\xE4\xB8" "x"), r + "x");
  EXPECT_EQ(utf8_lossy("\x80\x80"), r + r);
  // A surrogate lead stops after its first byte.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(utf8_lossy("场\xF0\x9F"), "场" + r);
}
