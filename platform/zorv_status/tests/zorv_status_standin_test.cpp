#include <gtest/gtest.h>

#include "pexar/sandbox/testkit.hpp"
#include "zorv_status.h"

namespace sb = pexar::sandbox;

TEST(ZorvStatusStandin, StatusFollowsTheSettersAndTheFrameworkFile) {
  // There is no state yet, so the first read falls through to the framework file.
  sb::write_file("/sys/kernel/security/zorv/status", "2\n");
  EXPECT_EQ(zorv_get_status(), 2);
  EXPECT_EQ(zorv_set_status_temporary(1), 0);
  EXPECT_EQ(zorv_get_status(), 1);
  EXPECT_EQ(sb::read_file("/sys/kernel/security/zorv/status"), "1\n");
  EXPECT_EQ(zorv_set_status_permanent(-7), 0);
  // The state file holds no trailing newline, unlike the mirrored status file.
  EXPECT_EQ(sb::read_file("/run/zorv-standin/state/zorv_status.permanent"), "-7");
  EXPECT_EQ(zorv_get_status(), -7);
  EXPECT_EQ(sb::journal(), (std::vector<std::string>{
                               "libzorv_status zorv_get_status",
                               "libzorv_status zorv_set_status_temporary 1",
                               "libzorv_status zorv_get_status",
                               "libzorv_status zorv_set_status_permanent -7",
                               "libzorv_status zorv_get_status"}));
}

TEST(ZorvStatusStandin, ScriptedResultsReplaceTheEffect) {
  sb::script_result("zorv_set_status_permanent", {13});
  sb::script_result("zorv_get_status", {-2});
  EXPECT_EQ(zorv_set_status_permanent(1), 13);
  // The scripted 13 skipped the setter, so the status file was not rewritten.
  EXPECT_EQ(sb::read_file("/sys/kernel/security/zorv/status"), "0");
  EXPECT_EQ(zorv_get_status(), -2);
}
