// SavePolicy and SaveConvertPolicy against the real policy directory and the
// interpreter stand-in, inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <pexar/bus/payloads.hpp>
#include <pexar/scene/scene_json.hpp>

#include <pexar/daemon/interpreter.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "direct_call.hpp"

namespace pexar::daemon::testing {
namespace {

namespace stdfs = std::filesystem;

// The policy file most tests save; SetUp removes it, so each test starts without it unless the
// test writes it.
const std::string kTarget = "/etc/zorv/policy/wyb-defender.json.policy";
// The default scene policy file; SetUp writes it, and PathChoice removes it to show a save
// recreating it and compiling in full.
const std::string kDefaultPolicy = "/etc/zorv/policy/for_scene.policy";
// The self-protect policy file; SetUp writes it so no save rebuilds it, and the rebuild test
// removes it.
const std::string kSelfProtect = "/etc/zorv/policy/pexar-self-protect.json.policy";
// Scene JSON from which a missing self-protect policy is rebuilt.
const std::string kSelfProtectScene = "/etc/pexar-scene/scene/pexar-self-protect.json";

using bus::DynVar;
using bus::SectionChanged;

// Fixture that resets the side files, the target, the framework status and the interpreter journal
// before each test, and wraps SavePolicy either with raw payload bytes or with encoded change
// lists.
class PolicySaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The side files exist, so only the save itself reaches the interpreter.
    sb::write_file(kDefaultPolicy, "default");
    sb::write_file(kSelfProtect, "self");
    ::unlink(kTarget.c_str());
    // With status "1" a save to an existing target takes the incremental path; PathChoice shows
    // "0" switching to compileInitPolicy.
    set_status("1");
    reset_standins();
  }

  // Raw form: path, policy text, dynamic-variable payload and section-change payload pass as
  // given, so tests can send bytes that do not decode.
  static ReplyValue save(const std::string& path, std::string_view text, const bus::Bytes& dyn,
                         const bus::Bytes& sections) {
    return call("SavePolicy", {path, bytes_of(text), dyn, sections});
  }
  // Encoded form for kTarget: the bus encoders build both payloads, so a test lists (scene,
  // variable, value) and (scene, section) tuples.
  static ReplyValue save(std::string_view text, const std::vector<DynVar>& dyn,
                         const std::vector<SectionChanged>& sections) {
    return save(kTarget, text, bus::encode_dyn_vars(dyn), bus::encode_section_changes(sections));
  }
};

// With no target file yet the save compiles the whole policy and sends it; once the file exists,
// the same save applies each variable, compiles each named section in list order, then sends once.
TEST_F(PolicySaveTest, FirstSaveCompilesEverythingThenAChangeIsApplied) {
  // First save: the payloads are not even decoded.
  EXPECT_EQ(code_of(save(kTarget, "first", bytes_of("junk"), bytes_of("junk"))), 0);
  EXPECT_EQ(sb::read_file(kTarget), "first");
  // The journal is compared as an ordered vector, so both which functions ran and their sequence
  // are pinned.
  EXPECT_EQ(calls_of("libzorvinterpreter"), (std::vector<std::string>{"compilePolicy", "sendPolicy"}));

  // Cleared so the next expectation sees only the second save's calls.
  sb::clear_journal();
  EXPECT_EQ(code_of(save("second", {{"wyb_defender", "devctl", true}, {"wyb_defender", "kidctl", false}},
                         {{"wyb_defender", "wyb_defender_devctl"}, {"wyb_defender", "wyb_defender_kidctl"}})),
            0);
  EXPECT_EQ(sb::read_file(kTarget), "second");
  // Booleans reach the interpreter as 1 and 0, variables are applied before sections are compiled,
  // and sendPolicy runs once after every compile.
  EXPECT_EQ(calls_of("libzorvinterpreter"), (std::vector<std::string>{
                                                "modifyDynamicVariable wyb_defender devctl 1",
                                                "modifyDynamicVariable wyb_defender kidctl 0",
                                                "compileSectionPolicy wyb_defender wyb_defender_devctl",
                                                "compileSectionPolicy wyb_defender wyb_defender_kidctl",
                                                "sendPolicy",
                                            }));
}

// Three routes of a save to an existing target: variables only, the initial compile under status
// "0", and a full compile when the default scene policy is missing.
TEST_F(PolicySaveTest, PathChoice) {
  sb::write_file(kTarget, "old");
  // No changed section: the variables alone, nothing sent.
  EXPECT_EQ(code_of(save("v", {{"s", "a", true}, {"s", "b", true}}, {})), 0);
  // An empty section list still applies both variables but compiles no section and sends nothing.
  EXPECT_EQ(calls_of("libzorvinterpreter"),
            (std::vector<std::string>{"modifyDynamicVariable s a 1", "modifyDynamicVariable s b 1"}));
  // Framework status 0: the initial compile of the whole set.
  set_status("0");
  sb::clear_journal();
  EXPECT_EQ(code_of(save("w", {{"s", "a", true}}, {{"s", "x"}})), 0);
  // Under status "0" neither list is applied on its own; the single compileInitPolicy call takes
  // the place of all of them.
  EXPECT_EQ(calls_of("libzorvinterpreter"), std::vector<std::string>{"compileInitPolicy"});
  // A missing default scene policy is written and compiled with the save, once.
  set_status("1");
  ::unlink(kDefaultPolicy.c_str());
  sb::clear_journal();
  EXPECT_EQ(code_of(save("x", {{"s", "a", true}}, {{"s", "x"}})), 0);
  EXPECT_TRUE(sb::read_file(kDefaultPolicy).has_value());
  // The full compile runs although the target existed and the status is "1", because the default
  // file had to be written.
  EXPECT_EQ(calls_of("libzorvinterpreter"), (std::vector<std::string>{"compilePolicy", "sendPolicy"}));
}

// A failure in any one step still lets the later steps run, turns the reply into 2 and writes
// audit records of the kind named in the case.
TEST_F(PolicySaveTest, FailedInterpreterCallsDoNotStopTheChangeAndReplyTwo) {
  struct Case {
    const char* function;
    std::vector<int> results;
    const char* audit;
  };
  // Audit fields are tab-separated, and spaces inside a field are written as \s.
  const std::vector<Case> cases = {
      {"modifyDynamicVariable", {5, 0}, "3\tSave\tzorv\\sdynamic\\svariable\tdynamic\\svariables\\sfailed"},
      {"compileSectionPolicy", {-1}, "3\tCompile\tzorv\\ssection\\spolicy\tsection\\schanges\\sdata\\sfailed"},
      {"sendPolicy", {7}, "3\tSend\tzorv\\ssection\\spolicy\tsection\\spolicy\\sfailed"},
  };
  // An existing target puts every case on the incremental path, so all five calls are expected
  // each time.
  sb::write_file(kTarget, "old");
  for (const auto& c : cases) {
    ::unlink("/run/zorv-standin/state/audit.log");
    sb::script_result(c.function, c.results);
    sb::clear_journal();
    EXPECT_EQ(code_of(save("new", {{"s", "a", true}, {"s", "b", false}}, {{"s", "x"}, {"s", "y"}})), 2)
        << c.function;
    EXPECT_EQ(calls_of("libzorvinterpreter"),
              (std::vector<std::string>{"modifyDynamicVariable s a 1", "modifyDynamicVariable s b 0",
                                        "compileSectionPolicy s x", "compileSectionPolicy s y", "sendPolicy"}))
        << c.function;
    // Checked first because the loop below passes without checking anything on an empty log.
    EXPECT_FALSE(audit_records().empty()) << c.function;
    for (const auto& record : audit_records()) EXPECT_EQ(record, c.audit) << c.function;
    // Restores a success result so the next case fails only in its own function.
    sb::script_result(c.function, {0});
  }
}

// A malformed payload is refused with a code by fault (5 variables, 6 sections, 4 a NUL in a
// string), leaves the target's old text, calls no interpreter function and writes exactly one
// audit record.
TEST_F(PolicySaveTest, BadChangeListsAreRefusedBeforeAnythingChanges) {
  const bus::Bytes good_dyn = bus::encode_dyn_vars({{"s", "a", true}});
  const bus::Bytes good_sections = bus::encode_section_changes({{"s", "x"}});
  bus::Bytes truncated = good_dyn;
  truncated.pop_back();
  // The last byte of a one-variable encoding is its value, so setting it to 2 gives a value
  // neither 0 nor 1.
  bus::Bytes bad_bool = good_dyn;
  bad_bool.back() = 2;
  bus::Bytes bad_sections = good_sections;
  // Three bytes short of a valid section encoding, so it no longer decodes.
  bad_sections.resize(bad_sections.size() - 3);
  struct Case {
    const char* what;
    bus::Bytes dyn, sections;
    int reply;
    const char* audit;
  };
  // Several NUL cases put the bad string in a later entry, so every entry is checked, not just the
  // first; the section string faults are audited as Compile, not Save.
  const std::vector<Case> cases = {
      {"empty variables", {}, good_sections, 5, "Save\tzorv\\sdynamic\\svariable\tinvalid\\sdynamic\\svariables\\sdata"},
      {"truncated variables", truncated, good_sections, 5,
       "Save\tzorv\\sdynamic\\svariable\tinvalid\\sdynamic\\svariables\\sdata"},
      {"value neither 0 nor 1", bad_bool, good_sections, 5,
       "Save\tzorv\\sdynamic\\svariable\tinvalid\\sdynamic\\svariables\\sdata"},
      {"truncated sections", good_dyn, bad_sections, 6,
       "Save\tzorv\\ssection\\spolicy\tinvalid\\ssection\\schanges\\sdata"},
      {"empty sections", good_dyn, {}, 6, "Save\tzorv\\ssection\\spolicy\tinvalid\\ssection\\schanges\\sdata"},
      {"NUL in a later variable's name", bus::encode_dyn_vars({{"s", "a", true}, {"s", std::string("b\0c", 3), true}}),
       good_sections, 4, "Save\tzorv\\sdynamic\\svariable\tinvalid\\sname\\sstring\\sformat"},
      {"NUL in a variable's scene", bus::encode_dyn_vars({{std::string("s\0", 2), "a", true}}), good_sections, 4,
       "Save\tzorv\\sdynamic\\svariable\tinvalid\\sscene\\sstring\\sformat"},
      {"NUL in a section's scene", good_dyn, bus::encode_section_changes({{std::string("\0s", 2), "x"}}), 4,
       "Compile\tzorv\\ssection\\spolicy\tinvalid\\ssection\\sscene\\sstring\\sformat"},
      {"NUL in a section's name", good_dyn, bus::encode_section_changes({{"s", "x"}, {"s", std::string("y\0", 2)}}),
       4, "Compile\tzorv\\ssection\\spolicy\tinvalid\\ssection\\sname\\sstring\\sformat"},
  };
  for (const auto& c : cases) {
    // Rewritten each case so the refusal can be checked against a known old text on the
    // incremental path.
    sb::write_file(kTarget, "old");
    ::unlink("/run/zorv-standin/state/audit.log");
    sb::clear_journal();
    EXPECT_EQ(code_of(save(kTarget, "new", c.dyn, c.sections)), c.reply) << c.what;
    EXPECT_EQ(sb::read_file(kTarget), "old") << c.what;
    EXPECT_TRUE(calls_of("libzorvinterpreter").empty()) << c.what;
    // Every refusal record begins with the same "3\t" field, added here to each case's text.
    EXPECT_EQ(audit_records(), std::vector<std::string>{"3\t" + std::string(c.audit)}) << c.what;
  }
}

// Both save methods refuse paths outside the policy directory, links, traversal, missing parents
// and a name-less path with 4, an sm policy with 3 and a directory with 1, writing nothing and
// calling no interpreter function.
TEST_F(PolicySaveTest, WriteTargetChecks) {
  stdfs::create_directories("/etc/zorv/policy-other");
  stdfs::create_directories("/etc/zorv/policy/dir");
  sb::write_file("/etc/zorv/elsewhere", "keep");
  ::symlink("/etc/zorv/elsewhere", "/etc/zorv/policy/link.policy");
  struct Case {
    std::string path;
    int reply;
  };
  const std::vector<Case> cases = {
      {"/etc/zorv/policy-other/a.policy", 4},   // passes the byte prefix, not the directory test
      {"/etc/zorv/policy/..", 4},               // no file name
      {"/etc/zorv/policy/missing/a.policy", 4}, // parent does not exist
      {"/etc/pexar-scene/a.policy", 4},
      {"/etc/zorv/policy/link.policy", 4},      // a symbolic link
      {"/etc/zorv/policy/dir/../../x.policy", 4},
      {"/etc/zorv/policy/sm.json.policy", 3},   // sm policy: the test program is no sm caller
      {"/etc/zorv/policy/dir", 1},              // a directory cannot be replaced by a file
  };
  // One case list for both methods; SaveConvertPolicy takes a compile flag where SavePolicy takes
  // the two change lists.
  for (const std::string method : {"SavePolicy", "SaveConvertPolicy"}) {
    for (const auto& c : cases) {
      sb::clear_journal();
      ReplyValue r = method == "SavePolicy" ? call(method, {c.path, bytes_of("x"), bus::encode_dyn_vars({}),
                                                            bus::encode_section_changes({})})
                                            : call(method, {c.path, bytes_of("x"), true});
      EXPECT_EQ(code_of(r), c.reply) << method << " " << c.path;
      EXPECT_TRUE(calls_of("libzorvinterpreter").empty()) << method << " " << c.path;
    }
  }
  // The link was not followed: the file it points to keeps its text.
  EXPECT_EQ(sb::read_file("/etc/zorv/elsewhere"), "keep");
  EXPECT_FALSE(stdfs::exists("/etc/zorv/policy/sm.json.policy"));
  EXPECT_FALSE(stdfs::exists("/etc/zorv/policy-other/a.policy"));
  // The dir/../../x.policy case would resolve here; its absence shows the path was refused, not
  // normalised and written.
  EXPECT_FALSE(stdfs::exists("/etc/zorv/x.policy"));
}

// SaveConvertPolicy writes the text whatever the flag; only true compiles and sends it, and a
// failing send gives 2 with the new text already written.
TEST_F(PolicySaveTest, ConvertedPolicyCompilesOnlyWhenAsked) {
  // Empty text is accepted and written as an empty file.
  EXPECT_EQ(code_of(call("SaveConvertPolicy", {kTarget, bytes_of(""), false})), 0);
  EXPECT_EQ(sb::read_file(kTarget), "");
  EXPECT_TRUE(calls_of("libzorvinterpreter").empty());

  EXPECT_EQ(code_of(call("SaveConvertPolicy", {kTarget, bytes_of("text"), true})), 0);
  EXPECT_EQ(sb::read_file(kTarget), "text");
  EXPECT_EQ(calls_of("libzorvinterpreter"), (std::vector<std::string>{"compilePolicy", "sendPolicy"}));

  sb::script_result("sendPolicy", {1});
  sb::clear_journal();
  // With sendPolicy returning 1 the reply is 2, yet the file already holds the new text.
  EXPECT_EQ(code_of(call("SaveConvertPolicy", {kTarget, bytes_of("again"), true})), 2);
  EXPECT_EQ(sb::read_file(kTarget), "again");
}

// When the self-protect policy file is gone, either save method rebuilds it from its scene JSON
// before saving the target.
TEST_F(PolicySaveTest, MissingSelfProtectPolicyIsRebuiltFirst) {
  scene::Policy self;
  self.scene = "pexar_self_protect";
  self.enabled = true;
  auto json = scene::write_policy_json(self);
  ASSERT_TRUE(json);
  sb::write_file(kSelfProtectScene, *json);
  for (const std::string method : {"SavePolicy", "SaveConvertPolicy"}) {
    ::unlink(kSelfProtect.c_str());
    ReplyValue r = method == "SavePolicy" ? call(method, {kTarget, bytes_of("x"), bus::encode_dyn_vars({}),
                                                          bus::encode_section_changes({})})
                                          : call(method, {kTarget, bytes_of("x"), false});
    EXPECT_EQ(code_of(r), 0) << method;
    auto rebuilt = sb::read_file(kSelfProtect);
    ASSERT_TRUE(rebuilt) << method;
    // Only the scene name is looked for, not the rebuilt file's exact form.
    EXPECT_NE(rebuilt->find("pexar_self_protect"), std::string::npos) << *rebuilt;
  }
  // Saving the self-protect policy itself writes the given text, nothing rebuilt.
  ::unlink(kSelfProtect.c_str());
  EXPECT_EQ(code_of(call("SaveConvertPolicy", {kSelfProtect, bytes_of("given"), false})), 0);
  EXPECT_EQ(sb::read_file(kSelfProtect), "given");
}

// An interpreter call that never returns (the stand-in reading its scripted
// result from a pipe nobody writes) fails after its wait instead of holding the
// caller, and the function is not called again until that call has returned.
TEST(InterpreterCalls, ACallThatNeverReturnsFailsAfterItsWait) {
  reset_standins();
  // compileInitPolicy is made to block until release_result supplies its answer.
  block_result("compileInitPolicy");
  sb::SyslogCatcher log;
  // The 50 ms wait runs out and kCallDidNotReturn comes back while the blocked call keeps running
  // on its own thread.
  EXPECT_EQ(interpreter::compile_init_policy(std::chrono::milliseconds(50)), interpreter::kCallDidNotReturn);
  // Refused at once because the first call has not returned; no new call starts, so the journal
  // holds a single entry.
  EXPECT_EQ(interpreter::compile_init_policy(std::chrono::milliseconds(50)), interpreter::kCallDidNotReturn);
  // The call left behind writes its journal line on its own thread, which may
  // not have begun within the wait; the second call was refused without a thread.
  sb::await_journal("libzorvinterpreter compileInitPolicy");
  EXPECT_EQ(calls_of("libzorvinterpreter"), std::vector<std::string>{"compileInitPolicy"});
  // Both syslog lines must appear: one for the expired wait, naming its 50 ms, and one for the
  // refusal.
  bool waited = false, refused = false;
  for (const auto& l : log.lines()) {
    waited = waited || l.message == "policy interpreter: compileInitPolicy did not return within 50 ms; the call is "
                                    "refused and left to end by itself";
    refused = refused || l.message == "policy interpreter: compileInitPolicy has not returned from an earlier call; "
                                      "the call is refused";
  }
  EXPECT_TRUE(waited);
  EXPECT_TRUE(refused);

  // After release the blocked call finishes in the background; until it does, new calls still get
  // kCallDidNotReturn.
  release_result("compileInitPolicy", "0\n");  // the call returns
  int again = interpreter::kCallDidNotReturn;
  // Polls up to 20000 times, sleeping 1 ms after each refusal, so about 20 s at most before giving
  // up.
  for (int i = 0; i < 20000 && again == interpreter::kCallDidNotReturn; ++i) {
    again = interpreter::compile_init_policy();
    if (again == interpreter::kCallDidNotReturn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A new call ran and returned 0, so the function is callable again once the earlier call has
  // returned.
  EXPECT_EQ(again, 0);
}

}  // namespace
}  // namespace pexar::daemon::testing
