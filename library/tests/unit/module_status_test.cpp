// The exports of module status, framework status, the sm state, the initial policy
// and the sm callers, on the stand-in services.
#include <gtest/gtest.h>

#include <algorithm>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/module_status.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

using testing::entry;
using testing::FakeServices;

// The default scene file as a std::string, so it can key the fake's scene map and be joined into
// expected call strings such as "SaveJson " + kScene.
const std::string kScene(kDefaultSceneFile);

// Each test gets a fresh FakeServices holding two scenes: the global scene built with false
// (SetterLoadsEachFileOnceOnOneConnection builds it with true for three-administrator mode) and
// the default scene that the module types here resolve to.
class ModuleStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
    s.scenes[kScene] = testing::default_scene();
  }
  // Reads straight from the fake's stored default scene, so a check made after an export sees what
  // that export's SaveJson wrote.
  const scene::Module& module(const std::string& key) { return s.scenes[kScene].modules[key]; }
  FakeServices s;
};

// Type 6 with status 2 leaves devctl enabled with Authorize, marks devctl's dynamic variable, and
// saves both the scene JSON and the compiled policy.
TEST_F(ModuleStatus, SetterWritesTheStatusTableAndReportsTheSwitch) {
  ASSERT_EQ(set_module_status(s, 6, 2), 0);
  EXPECT_TRUE(module("devctl").enabled);
  EXPECT_EQ(module("devctl").interactive, scene::Interactive::Authorize);
  EXPECT_TRUE(s.dyn_var_marked("devctl"));
  EXPECT_TRUE(s.called("SaveJson " + kScene));
  EXPECT_TRUE(s.called("SavePolicy /etc/zorv/policy/wyb-defender.json.policy"));

  // Type 3 is kmodctl: status 3 stores Notice, and status 0 clears enabled, which the JSON getter
  // reads back as 0.
  ASSERT_EQ(set_module_status(s, 3, 3), 0);
  EXPECT_EQ(module("kmodctl").interactive, scene::Interactive::Notice);
  EXPECT_EQ(get_module_status(s, 3), 1);  // notice reads back as 1
  ASSERT_EQ(set_module_status(s, 3, 0), 0);
  EXPECT_FALSE(module("kmodctl").enabled);
  EXPECT_EQ(get_module_status_from_json(s, 3), 0);
}

TEST_F(ModuleStatus, SetterArgumentOrder) {
  // Module type first (for every caller), then the scene file, then the status.
  EXPECT_EQ(set_module_status(s, 14, 1), -1);
  // Types 14 and -1 return -1 before any status check.
  EXPECT_EQ(set_module_status(s, -1, 1), -1);
  // Type 2 takes no alarm status: 2 is refused with -100 and a line naming the three module types
  // that may set it.
  EXPECT_EQ(set_module_status(s, 2, 2), -100);
  EXPECT_EQ(s.syslog(4).back(), "Error: only exectl devctl netctl can set alarm status");
  // Statuses 4 and -1 are out of range for type 2 and give 1 with "status invalid".
  EXPECT_EQ(set_module_status(s, 2, 4), 1);
  EXPECT_EQ(s.syslog(4).back(), "status invalid");
  EXPECT_EQ(set_module_status(s, 2, -1), 1);
  s.egid = 1000;  // not authorised: the status is never looked at
  // The same call that gave 1 now gives -4, so authorisation comes before the status check; type
  // 14 still gives -1, so the type check comes first of all.
  EXPECT_EQ(set_module_status(s, 2, 4), -4);
  EXPECT_EQ(set_module_status(s, 14, 4), -1);
}

TEST_F(ModuleStatus, SetterModuleLookupAndSaveFailures) {
  // Removing the "scripts" submodule makes type 7 fail its lookup with 1.
  s.scenes[kScene].modules["exectl"].modules.erase("scripts");
  EXPECT_EQ(set_module_status(s, 7, 1), 1);
  EXPECT_EQ(s.syslog(4).back(), "error when get module");
  // Removing kidctl makes type 13 fail the same way; its log line differs only by a trailing
  // space.
  s.scenes[kScene].modules.erase("kidctl");
  EXPECT_EQ(set_module_status(s, 13, 1), 1);
  EXPECT_EQ(s.syslog(4).back(), "error when get module ");

  // A SaveJson reply of 3 is a status number, not a transport failure: the setter returns -100 and
  // logs the whole context chain down to "unknown err code 3".
  s.reply("SaveJson", std::int32_t{3});
  EXPECT_EQ(set_module_status(s, 0, 1), -100);
  EXPECT_EQ(s.syslog(4).back(),
            "when updating module status: failed to save policy: when saving json: dbus replied an error message: "
            "unknown err code 3");
}

// The authorisation test and the scene-file choice both read the caller policy
// and the global scene: each is loaded once, and the whole export runs on one
// connection.
TEST_F(ModuleStatus, SetterLoadsEachFileOnceOnOneConnection) {
  s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(true);  // three-administrator mode
  // The caller policy maps the admins scene, for this program, to the default scene.
  s.callers->scene = {entry("admins", {"/usr/bin/some-client"}, kScene)};
  s.scenes[std::string(kGlobalSceneFile)].modules["admctl"].enabled = true;
  ASSERT_EQ(set_module_status(s, 4, 1), 0);  // admctl: the global scene itself
  // Only LoadJson calls are kept, in order: the global scene, then the caller policy, each exactly
  // once although both the authorisation test and the scene choice read them.
  std::vector<std::string> loads;
  for (const auto& call : s.daemon_calls())
    if (call.rfind("LoadJson", 0) == 0) loads.push_back(call);
  EXPECT_EQ(loads, (std::vector<std::string>{"LoadJson " + std::string(kGlobalSceneFile),
                                             "LoadJson /etc/pexar-scene/policy_caller.json"}));
  // Type 4 writes the global policy, so the last daemon call is its SavePolicy.
  EXPECT_EQ(s.daemon_calls().back(), "SavePolicy /etc/zorv/policy/pexar-global.json.policy");
  EXPECT_EQ(s.connections, 1);

  // A file saved in the export is loaded anew by the next export.
  s.events.clear();
  // A fresh export opens a second connection and loads the global scene again, so nothing loaded
  // in one export is reused by the next.
  ASSERT_EQ(get_module_status_from_json(s, 4), 1);
  EXPECT_TRUE(s.called("LoadJson " + std::string(kGlobalSceneFile)));
  EXPECT_EQ(s.connections, 2);
}

TEST_F(ModuleStatus, MultiSetterSavesJsonThenHandsOverTheWholePolicy) {
  // The trailing flag of SaveConvertPolicy follows the arguments: (0, 1, 1) records true, and (0,
  // 0, 2) below records false.
  ASSERT_EQ(set_multi_module_status(s, 0, 1, 1), 0);
  auto calls = s.daemon_calls();
  // The scene, then (after the generator has read the recorded box state) the policy.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "SaveJson " + kScene);
  EXPECT_EQ(calls[calls.size() - 2], "GetBoxRecordedStatus");
  EXPECT_EQ(calls.back(), "SaveConvertPolicy /etc/zorv/policy/wyb-defender.json.policy | true");
  EXPECT_FALSE(s.called("SavePolicy"));  // no change lists are sent
  ASSERT_EQ(set_multi_module_status(s, 0, 0, 2), 0);
  EXPECT_EQ(s.daemon_calls().back(), "SaveConvertPolicy /etc/zorv/policy/wyb-defender.json.policy | false");

  // A transport failure at SaveJson gives 1, where a replied status number gives -100, and the
  // export stops before SaveConvertPolicy.
  s.failures.emplace("SaveJson", Error::foreign("bus gone"));
  s.events.clear();
  EXPECT_EQ(set_multi_module_status(s, 0, 1, 1), 1);
  EXPECT_EQ(s.syslog(4).back(), "save data to json error: failed to save policy: bus gone");
  EXPECT_FALSE(s.called("SaveConvertPolicy"));
}

// A change whose policy step fails (refused, the bus gone, an exception) answers
// its failure and asks nothing more of the daemon: whether its scene save is
// undone is the daemon's decision, made where the saves are serialised. The
// in-memory daemon undoes nothing, so the scene holds the change.
TEST_F(ModuleStatus, AFailedPolicyStepAsksTheDaemonForNothingMore) {
  // Each case plants one fault, runs one change that enables netctl, and names the code it expects
  // and the daemon call that must come last.
  struct Case {
    const char* fault;
    void (*plant)(FakeServices&);
    int (*change)(FakeServices&);
    int code;
    const char* last_call;
  };
  const Case cases[] = {
      {"the policy save refused", [](FakeServices& f) { f.reply("SavePolicy", std::int32_t{4}); },
       [](FakeServices& f) { return set_module_status(f, 1, 1); }, -100,
       "SavePolicy /etc/zorv/policy/wyb-defender.json.policy"},
      {"the bus gone at the policy save",
       [](FakeServices& f) { f.failures.emplace("SavePolicy", Error::foreign("bus gone")); },
       [](FakeServices& f) { return set_module_status(f, 1, 1); }, 1,
       "SavePolicy /etc/zorv/policy/wyb-defender.json.policy"},
      {"an exception in the policy save", [](FakeServices& f) { f.throws.insert("SavePolicy"); },
       [](FakeServices& f) { return set_module_status(f, 1, 1); }, 1,
       "SavePolicy /etc/zorv/policy/wyb-defender.json.policy"},
      {"the whole policy refused", [](FakeServices& f) { f.reply("SaveConvertPolicy", std::int32_t{1}); },
       [](FakeServices& f) { return set_multi_module_status(f, 1, 1, 1); }, -100,
       "SaveConvertPolicy /etc/zorv/policy/wyb-defender.json.policy | true"},
  };
  // Every case gets its own fake, copied from the fixture's scenes, so a fault planted in one case
  // cannot reach the next.
  for (const auto& c : cases) {
    FakeServices f;
    f.scenes = s.scenes;
    // netctl starts disabled, so finding it enabled afterwards shows the single SaveJson was kept.
    ASSERT_FALSE(f.scenes[kScene].modules["netctl"].enabled) << c.fault;
    c.plant(f);
    // Replied refusals give -100; a lost bus or an exception gives 1.
    EXPECT_EQ(c.change(f), c.code) << c.fault;
    EXPECT_EQ(f.daemon_calls().back(), c.last_call) << c.fault;
    EXPECT_EQ(std::ranges::count(f.daemon_calls(), "SaveJson " + kScene), 1) << c.fault;
    EXPECT_TRUE(f.scenes[kScene].modules["netctl"].enabled) << c.fault;
  }
}

TEST_F(ModuleStatus, GettersAndTheFramework) {
  // exectl enabled with Authorize reads back as 2 for type 0.
  s.scenes[kScene].modules["exectl"].enabled = true;
  s.scenes[kScene].modules["exectl"].interactive = scene::Interactive::Authorize;
  EXPECT_EQ(get_module_status(s, 0), 2);
  // With the framework on, an unknown type gives -1; once the framework is off the same type gives
  // 0.
  EXPECT_EQ(get_module_status(s, 14), -1);
  s.framework_status = 0;  // framework off: 0 for any module type
  EXPECT_EQ(get_module_status(s, 0), 0);
  EXPECT_EQ(get_module_status(s, 14), 0);
  EXPECT_TRUE(s.logged("zorv is disable or not support zorv"));
  // A framework query that fails also makes the getter answer 0.
  s.framework_status = Error::foreign("no bus");
  EXPECT_EQ(get_module_status(s, 0), 0);
  EXPECT_EQ(get_module_status_from_json(s, 0), 2);  // no framework test
  // Without the scene file the JSON getter gives -1, and without a caller policy it gives -100.
  s.scenes.erase(kScene);
  EXPECT_EQ(get_module_status_from_json(s, 0), -1);
  s.callers.reset();
  EXPECT_EQ(get_module_status_from_json(s, 0), -100);  // scene file not chosen

  // The framework status passes 2 and 4 through and maps 1, 3 and 0 to 0.
  for (auto [answer, expected] : std::vector<std::pair<int, int>>{{2, 2}, {4, 4}, {1, 0}, {3, 0}, {0, 0}}) {
    s.framework_status = answer;
    EXPECT_EQ(get_framework_status(s), expected);
  }
  s.framework_status = Error::foreign("no bus");
  EXPECT_EQ(get_framework_status(s), 0);
}

TEST_F(ModuleStatus, SmStatus) {
  // get_sm_status asks IsSmEnabled with false and answers 1 or 0; on an error it answers 0 and
  // logs one level-3 line holding the error's context.
  s.sm_enabled = true;
  EXPECT_EQ(get_sm_status(s), 1);
  EXPECT_TRUE(s.called("IsSmEnabled false"));
  s.sm_enabled = false;
  EXPECT_EQ(get_sm_status(s), 0);
  s.sm_enabled = Error::foreign("no bus").context("when calling dbus method");
  EXPECT_EQ(get_sm_status(s), 0);
  EXPECT_EQ(s.syslog(3), std::vector<std::string>{"failed to get sm status: when calling dbus method"});
}

TEST_F(ModuleStatus, FrameworkStatusSetter) {
  // A second argument of 1 picks the permanent call and 2 the temporary one, each sent with the
  // first argument as the status.
  EXPECT_EQ(set_framework_status(s, 2, 1), 0);
  EXPECT_TRUE(s.called("ZorvSetStatusPermanent 2"));
  EXPECT_EQ(set_framework_status(s, 4, 2), 0);
  EXPECT_TRUE(s.called("ZorvSetStatusTemporary 4"));
  s.events.clear();
  // Status 1 and effective time 3 are each rejected with -1 and their own stderr line, and no
  // ZorvSet call is made.
  EXPECT_EQ(set_framework_status(s, 1, 1), -1);
  EXPECT_EQ(set_framework_status(s, 0, 3), -1);
  EXPECT_TRUE(s.called("stderr invalid status parameter\n"));
  EXPECT_TRUE(s.called("stderr invalid effective time  parameter\n"));
  EXPECT_FALSE(s.called("ZorvSet"));
  // A replied code of 3 gives -100; insert_or_assign then turns the same call into a transport
  // failure, which gives 1.
  s.reply("ZorvSetStatusPermanent", std::int32_t{3});
  EXPECT_EQ(set_framework_status(s, 0, 1), -100);
  s.failures.insert_or_assign("ZorvSetStatusPermanent", Error::foreign("no bus"));
  EXPECT_EQ(set_framework_status(s, 0, 1), 1);
  // A non-zero egid is refused with -4 and "permission denied".
  s.egid = 1000;
  EXPECT_EQ(set_framework_status(s, 0, 1), -4);
  EXPECT_EQ(s.syslog(4).back(), "permission denied");
  s.egid = 0;
  s.scenes.erase(std::string(kGlobalSceneFile));  // authorisation fails: refused, error not logged
  const auto lines = s.syslog(4).size();
  EXPECT_EQ(set_framework_status(s, 0, 1), -4);
  // Exactly one level-4 line is added for this refusal.
  EXPECT_EQ(s.syslog(4).size(), lines + 1);
}

TEST_F(ModuleStatus, CompileInitPolicy) {
  // A clean reply gives 0; a replied code of 1 gives -100, with a message ending in "io error".
  EXPECT_EQ(compile_init_policy(s), 0);
  s.reply("CompileInitPolicy", std::int32_t{1});
  EXPECT_EQ(compile_init_policy(s), -100);
  EXPECT_EQ(s.syslog(4).back(), "when call compile_init_policy: dbus replied an error message: io error");
}

// The process runs as the sm authorize tool, with a caller policy of two scenes in which
// sm_enhancement lists two programs.
class SmCallers : public ModuleStatus {
 protected:
  void SetUp() override {
    ModuleStatus::SetUp();
    s.program = std::string(kSmAuthorizeTool);
    s.callers = scene::PolicyPath{{entry("wyb_defender", {"/usr/bin/x"}, kScene),
                                   entry("sm_enhancement", {"/usr/bin/a", "/usr/bin/b"}, "/etc/pexar-scene/scene/sm.json")}};
  }
  // Reads the live program list of sm_enhancement from the fake's caller policy.
  std::vector<std::string> sm_programs() { return s.callers->find("sm_enhancement")->programs; }
};

TEST_F(SmCallers, AddAndRemove) {
  // Adding appends at the end and saves the caller policy through SaveJson; removing deletes just
  // that entry.
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), 0);
  EXPECT_EQ(sm_programs(), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"}));
  EXPECT_TRUE(s.called("SaveJson /etc/pexar-scene/policy_caller.json"));
  EXPECT_EQ(sm_remove_authorized_caller(s, "/usr/bin/a"), 0);
  EXPECT_EQ(sm_programs(), (std::vector<std::string>{"/usr/bin/b", "/usr/bin/c"}));
  s.events.clear();
  // Adding a program already listed, or removing one that is not, answers 0 and saves nothing.
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/b"), 0);      // already listed
  EXPECT_EQ(sm_remove_authorized_caller(s, "/usr/bin/zz"), 0);  // not listed
  EXPECT_FALSE(s.called("SaveJson"));
}

TEST_F(SmCallers, Refusals) {
  // A null path gives -1, and a path holding a 0xff byte gives 1.
  EXPECT_EQ(sm_add_authorized_caller(s, nullptr), -1);
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/\xff"), 1);
  EXPECT_EQ(sm_remove_authorized_caller(s, "/usr/sbin/sm-authorize"), -4);  // never itself
  const auto lines = s.syslog().size();
  s.program = std::string("/usr/bin/some-client");  // any other program, even root
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), -4);
  EXPECT_EQ(sm_remove_authorized_caller(s, "/usr/bin/a"), -4);
  EXPECT_EQ(s.syslog().size(), lines);  // refused without a line
  // A script whose command line names the tool is not the tool.
  s.program = std::string("/usr/bin/python3");
  s.script = std::string(kSmAuthorizeTool);
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), -4);
  s.script.clear();
  // A program path that cannot be resolved is refused with -4 by the host check.
  s.program = Error::message("gone");
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), -4);  // the host check refuses first
  // Past the host check, a program that cannot be read gives -100 after its own line.
  s.events.clear();
  const auto before = s.syslog(4).size();
  // Called directly, the update passes the host check, fails to read the calling program, logs one
  // line, and never loads the caller policy.
  EXPECT_EQ(update_sm_authorized_callers(s, false, "/usr/bin/c"), -100);
  EXPECT_EQ(s.syslog(4).size(), before + 1);
  EXPECT_EQ(s.syslog(4).back(), "failed to check if is sm caller: error when get caller");
  EXPECT_FALSE(s.called("LoadJson /etc/pexar-scene/policy_caller.json"));
}

TEST_F(SmCallers, CallerPolicyFailures) {
  // Popping the last entry removes sm_enhancement, so adding gives 1.
  s.callers->scene.pop_back();
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), 1);
  EXPECT_EQ(s.syslog(4).back(), "scene sm_enhancement not found in caller policy");
  // With no caller policy at all, adding gives -100 and logs two lines, the load failure and then
  // the general error.
  s.callers.reset();
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), -100);
  const auto lines = s.syslog(4);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "failed to load caller policy data for sm: when loading policy");
  EXPECT_EQ(lines.back(), "Error: failed to load caller policy");

  // SetUp restores the scenes, program and caller policy on the same fake before the save failures
  // are tested.
  SetUp();
  s.reply("SaveJson", std::int32_t{3});
  EXPECT_EQ(sm_add_authorized_caller(s, "/usr/bin/c"), -100);
  EXPECT_EQ(s.syslog(4).back(),
            "failed to save caller policy when adding caller: when saveing caller policy: dbus replied an error "
            "message: unknown err code 3");
  // Removing fails the same way as adding, under its own message prefix.
  EXPECT_EQ(sm_remove_authorized_caller(s, "/usr/bin/a"), -100);
  EXPECT_EQ(s.syslog(4).back().rfind("failed to save caller policy when removing caller: ", 0), 0u);
}

}  // namespace
}  // namespace pexar::lib
