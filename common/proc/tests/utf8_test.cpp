/*
 * Checks the UTF-8 helpers: validation, lossy conversion with U+FFFD replacements, the position
 * and length of the first fault, and the sequence length at an offset.
 */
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

TEST(Utf8, FaultTellsWhereAndHowManyBytesOrThatTheTextEnded) {
  using pexar::proc::first_utf8_fault;
  struct Case {
    const char* text;
    std::size_t index, length;
  };
  EXPECT_FALSE(first_utf8_fault("场景 \xF0\x9F\x98\x80"));
  // A sequence cut off by the end of the text gives length 0. ED A0 stops after one byte, because
  // A0 is outside ED's second-byte range. "a\xE4\xB8z" gives index 1 and length 2, since the text
  // goes on past the bad prefix.
  for (const Case& c : {Case{"ab\xE4\xB8", 2, 0}, Case{"\xED\xA0\x80", 0, 1}, Case{"a\xE4\xB8z", 1, 2},
                        Case{"\xF0\x9F\x98", 0, 0}, Case{"ok\xFF", 2, 1}}) {
    auto fault = first_utf8_fault(c.text);
    ASSERT_TRUE(fault) << c.text;
    EXPECT_EQ(fault->index, c.index) << c.text;
    EXPECT_EQ(fault->length, c.length) << c.text;
  }
  // The length of one sequence at a position within a longer text.
  EXPECT_EQ(pexar::proc::utf8_sequence_at("a场", 1), 3u);
  EXPECT_EQ(pexar::proc::utf8_sequence_at("a\xC0\xAF", 1), 0u);
}

TEST(Utf8, FaultIsFoundAtAnyOffsetAfterAnAsciiRun) {
  using pexar::proc::first_utf8_fault;
  // Runs of 0 to 23 ASCII bytes place the fault at every offset relative to the eight-byte words
  // the ASCII fast path reads, including its last partial word.
  for (std::size_t run = 0; run < 24; ++run) {
    const std::string ascii(run, 'a');
    auto bad = first_utf8_fault(ascii + "\xFF" + "tail");
    ASSERT_TRUE(bad) << run;
    EXPECT_EQ(bad->index, run);
    auto truncated = first_utf8_fault(ascii + "\xE5\x9C");
    ASSERT_TRUE(truncated) << run;
    EXPECT_EQ(truncated->index, run);
    EXPECT_FALSE(first_utf8_fault(ascii + "\xE5\x9C\xBA" + ascii)) << run;
  }
}
