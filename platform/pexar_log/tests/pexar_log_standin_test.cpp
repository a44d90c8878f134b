/*
 * Checks that audit records and their journal entries stay on one line each: spaces become \s and
 * a newline becomes \n, while an empty operation leaves an empty tab-separated field.
 */
#include <gtest/gtest.h>

#include "pexar/sandbox/testkit.hpp"
#include "pexar_log.h"

namespace sb = pexar::sandbox;

TEST(PexarLogStandin, KeepsEveryRecordOnOneLine) {
  EXPECT_EQ(pexar_log_v2_for_scene(3, "Compile", "zorv policy", "compile policy faile"), 0);
  EXPECT_EQ(pexar_log_v2_for_scene(-1, "", "x", "two\nlines"), 0);
  EXPECT_EQ(sb::read_file("/run/zorv-standin/state/audit.log"),
            "3\tCompile\tzorv\\spolicy\tcompile\\spolicy\\sfaile\n-1\t\tx\ttwo\\nlines\n");
  EXPECT_EQ(sb::journal().front(),
            "libpexar_log pexar_log_v2_for_scene 3 Compile zorv\\spolicy compile\\spolicy\\sfaile");
}
