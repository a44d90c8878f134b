#include <gtest/gtest.h>

#include "pexar/sandbox/testkit.hpp"
#include "zorvinterpreter.h"

namespace sb = pexar::sandbox;

TEST(InterpreterStandin, JournalsEveryCallAndRecordsWhatWasCompiledAndSent) {
  sb::write_file("/etc/zorv/policy/a.json.policy", "allow a");
  EXPECT_EQ(compilePolicy(), 0);
  // Changed after the compile, so the send can only show "allow a" if it copies the compiled
  // record.
  sb::write_file("/etc/zorv/policy/a.json.policy", "allow b");
  EXPECT_EQ(sendPolicy(), 0);
  EXPECT_EQ(compileSectionPolicy("wyb_defender", "exectl"), 0);
  EXPECT_EQ(modifyDynamicVariable("wyb_defender", "devctl", 1), 0);
  EXPECT_EQ(modifyDynamicVariable("wyb_defender", "devctl", 0), 0);
  EXPECT_EQ(compileInitPolicy(), 0);
  EXPECT_EQ(sb::journal(), (std::vector<std::string>{
                               "libzorvinterpreter compilePolicy",
                               "libzorvinterpreter sendPolicy",
                               "libzorvinterpreter compileSectionPolicy wyb_defender exectl",
                               "libzorvinterpreter modifyDynamicVariable wyb_defender devctl 1",
                               "libzorvinterpreter modifyDynamicVariable wyb_defender devctl 0",
                               "libzorvinterpreter compileInitPolicy"}));
  // The send loaded what the compile saw, not what the file holds now.
  EXPECT_EQ(sb::read_file("/run/zorv-standin/state/interpreter.loaded"),
            "== a.json.policy\nallow a\n");
  // compileInitPolicy at the end recompiled after the change, so the compiled record now holds
  // "allow b".
  EXPECT_EQ(sb::read_file("/run/zorv-standin/state/interpreter.compiled"),
            "== a.json.policy\nallow b\n");
  // The second devctl call replaced the first one's line instead of appending to it.
  EXPECT_EQ(sb::read_file("/run/zorv-standin/state/interpreter.dynvars"),
            "wyb_defender devctl 0\n");
}

TEST(InterpreterStandin, ScriptedFailuresAreReturnedAndChangeNothing) {
  sb::script_result("compilePolicy", {5, 0});
  sb::script_result("modifyDynamicVariable", {-1});
  EXPECT_EQ(compilePolicy(), 5);
  EXPECT_FALSE(sb::read_file("/run/zorv-standin/state/interpreter.compiled"));
  // The scripted 0 is the last line and stays, so both calls succeed.
  EXPECT_EQ(compilePolicy(), 0);
  EXPECT_EQ(compilePolicy(), 0);
  EXPECT_EQ(modifyDynamicVariable("s", "v", 1), -1);
  EXPECT_FALSE(sb::read_file("/run/zorv-standin/state/interpreter.dynvars"));
  EXPECT_EQ(compileSectionPolicy(nullptr, "x"), -1);
  EXPECT_EQ(sb::journal().back(), "libzorvinterpreter compileSectionPolicy (null) x");
}
