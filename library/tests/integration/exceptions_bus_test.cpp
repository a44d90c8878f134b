// The exception, self-protection and by-pid exports, called from a C program that
// links the built library, against the real daemon on a private system bus in the
// sandbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "effects.hpp"
#include "sleeper.hpp"

namespace {

namespace sb = pexar::sandbox;

// Both come from build definitions: a directory of seed files copied into place by SetUp, and the
// path of the C program that each call runs.
const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kCall = PEXAR_EXCEPTION_CALL;

const std::string kDefaultScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kSelfProtectScene = "/etc/pexar-scene/scene/pexar-self-protect.json";
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";
// The policy generated from the default scene; tests look in it for the declaration of an
// exception variable.
const std::string kDefaultPolicy = "/etc/zorv/policy/wyb-defender.json.policy";
// The audit log is tab-separated, one record per line, and is parsed by audits().
const std::string kAuditLog = "/run/zorv-standin/state/audit.log";
// A line "* * 1" makes the permission query grant every module and "* * 0" makes it refuse, after
// which any change answers -4.
const std::string kPermissions = "/run/zorv-standin/state/tdv_permissions";

// A missing file reads as "<missing>", so a comparison fails with visible text.
std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using pexar::testing::ended_pid;
using pexar::testing::Sleeper;

// Each test starts from fresh copies of the global, default and self-protect scenes, a caller
// policy and an empty config, with every permission granted.
class ExceptionsOnBus : public pexar::effects::ReportingDaemonTest {
 protected:
  // All files are written before the base setup runs, so they are in place by then.
  void SetUp() override {
    sb::write_file("/etc/pexar-scene/scene/pexar-global.json", file(kData + "/pexar-global.json"));
    sb::write_file(kDefaultScene, file(kData + "/exceptions/wyb-defender.json"));
    sb::write_file(kSelfProtectScene, file(kData + "/exceptions/pexar-self-protect.json"));
    // The C program is an unlisted caller: it works on the default scene once the
    // permission query grants the module.
    sb::write_file(kCallerPolicy, file(kData + "/policy_caller.json"));
    // An empty object as the config file.
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    sb::write_file(kPermissions, "* * 1\n");
    DaemonOnBusTest::SetUp();
  }

  // Runs the C program once and answers the number on its first line.
  int call(const std::vector<std::string>& args, const sb::RunOptions& options = {}) {
    return code_of(kCall, args, options);
  }

  // The audit records written so far, as "<level> <operation> <object>".
  std::vector<std::string> audits() {
    // Only the first three fields are kept; a line "1\tAdd\tfilectl\sexception\t..." becomes "1
    // Add filectl\sexception", where the level is 1 for a change made and 3 for one refused by the
    // edit.
    std::vector<std::string> out;
    std::string log = sb::read_file(kAuditLog).value_or("");
    for (std::size_t at = 0; at < log.size();) {
      const auto end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      // A last line without a line feed is still read, because a missing line feed moves the
      // position to the end; a trailing line feed ends the loop with no empty record.
      at = end == std::string::npos ? log.size() : end + 1;
      const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
      out.push_back(line.substr(0, t1) + " " + line.substr(t1 + 1, t2 - t1 - 1) + " " +
                    line.substr(t2 + 1, t3 - t2 - 1));
    }
    return out;
  }
};

TEST_F(ExceptionsOnBus, FileExceptionsEveryShape) {
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "0", "/usr/bin/editor"}), 0) << last_.err;
  // The scene now holds the exception variable, and the policy declares it with the file
  // permissions for /etc/hosts.
  EXPECT_TRUE(contains(file(kDefaultScene), "\"name\": \"filectl_2f6574632f686f737473\"")) << file(kDefaultScene);
  EXPECT_TRUE(contains(file(kDefaultPolicy), "$filectl_2f6574632f686f737473 \"/etc/hosts\" file {read,write,open,"))
      << file(kDefaultPolicy);
  // The same value again is a duplicate: -2.
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "0", "/usr/bin/editor"}), -2);
  // Type 2: a missing directory names everything below it.
  EXPECT_EQ(call({"filectl_exception_multi_add", "2", "/opt/secret", "0", "a", "NULL", "b", "a"}), 0);
  // "/opt/secret/" with a trailing slash names the same resource as the "/opt/secret" added above,
  // so only "b" remains.
  EXPECT_EQ(call({"filectl_exception_multi_remove", "2", "/opt/secret/", "0", "a", "zz"}), 0);
  EXPECT_EQ(call({"filectl_exception_get_policy"}), 2);
  EXPECT_EQ(records(), "/etc/hosts = /usr/bin/editor\n/opt/secret/* = b\n");

  // Refusals before the edit, and the edit's own.
  const std::string before = file(kDefaultScene);
  // The resource type 5 and the value type 5 lie outside the accepted range and are refused before
  // any edit, so they add no audit record.
  EXPECT_EQ(call({"filectl_exception_add", "5", "/etc/hosts", "0", "x"}), -1);
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "5", "x"}), -1);
  // Type 0 passes the argument checks but is refused by the edit, so a level-3 record is written.
  EXPECT_EQ(call({"filectl_exception_add", "0", "/etc/hosts", "0", "x"}), -1);
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/passwd", "0", "x"}), -3);
  EXPECT_TRUE(logged("/etc/passwd not in file_protect_list"));
  // A value of type 1 naming a missing path answers 1 and changes nothing.
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "1", "/no/such/path"}), 1);
  EXPECT_EQ(call({"filectl_exception_add", "1", "NULL", "0", "x"}), -1);
  EXPECT_EQ(call({"filectl_exception_clear_resource_policy", "0", "/nothing"}), -3);
  EXPECT_EQ(file(kDefaultScene), before);

  EXPECT_EQ(call({"filectl_exception_remove", "1", "/etc/hosts", "0", "/usr/bin/editor"}), 0);
  EXPECT_EQ(call({"filectl_exception_clear_resource_policy", "2", "/opt/secret"}), 0);
  // With no exception left, the getter answers -7 and prints "NULL".
  EXPECT_EQ(call({"filectl_exception_get_policy"}), -7);
  EXPECT_EQ(records(), "NULL\n");
  EXPECT_TRUE(logged("get exception data error Error: no exception data"));
  EXPECT_FALSE(contains(file(kDefaultPolicy), "$filectl_"));

  // Every edit that ran is audited (resource type 0 is refused by the edit), the
  // range and argument refusals are not.
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          "1 Add filectl\\sexception", "3 Add filectl\\sexception", "1 Add filectl\\sexception",
                          "1 Remove filectl\\sexception", "3 Add filectl\\sexception", "3 Add filectl\\sexception",
                          "3 Add filectl\\sexception", "3 Remove filectl\\sexception", "1 Remove filectl\\sexception",
                          "1 Remove filectl\\sexception"}));
}

// The audit checks that close this test show that an edit by resource is not audited, while an
// edit by pid or a clear is.
TEST_F(ExceptionsOnBus, TaskExceptionsByResourceAndByPid) {
  Sleeper sleeper;
  const std::string dead = ended_pid();
  EXPECT_EQ(call({"taskctl_exception_add", "1", "/usr/bin/sleep", "0", "/usr/bin/killer"}), 0) << last_.err;
  // The exception list here holds paths, so a value of type 3 is refused by the edit.
  EXPECT_EQ(call({"taskctl_exception_add", "3", "/usr/bin/sleep", "0", "x"}), -3);  // a path list
  // "/usr/bin/killer" is already stored; the call still answers 0 and adds only "/usr/bin/a".
  EXPECT_EQ(call({"taskctl_exception_multi_add_by_pid", sleeper.pid(), "0", "/usr/bin/a", "/usr/bin/killer"}), 0);
  EXPECT_EQ(call({"taskctl_exception_remove_by_pid", sleeper.pid(), "0", "/usr/bin/killer"}), 0);
  EXPECT_EQ(call({"taskctl_exception_get_policy"}), 1);
  EXPECT_EQ(records(), "/usr/bin/sleep = /usr/bin/a\n");
  EXPECT_TRUE(contains(file(kDefaultPolicy), "$taskctl_2f7573722f62696e2f736c656570 \"/usr/bin/sleep\" process {kill}"))
      << file(kDefaultPolicy);

  // A process that has ended: -100, nothing changed, nothing logged or audited.
  const std::string before = file(kDefaultScene);
  const auto audited = audits().size();
  EXPECT_EQ(call({"taskctl_exception_add_by_pid", dead, "0", "/usr/bin/b"}), -100);
  EXPECT_EQ(call({"taskctl_exception_clear_resource_policy_by_pid", dead}), -100);
  // Pid 0 is treated like an ended process: -100.
  EXPECT_EQ(call({"taskctl_exception_multi_remove_by_pid", "0", "0", "/usr/bin/a"}), -100);
  // A live pid with value type 7 is refused as out of range: -1, not audited.
  EXPECT_EQ(call({"taskctl_exception_add_by_pid", sleeper.pid(), "7", "/usr/bin/b"}), -1);
  EXPECT_EQ(file(kDefaultScene), before);
  EXPECT_EQ(audits().size(), audited);

  EXPECT_EQ(call({"taskctl_exception_clear_resource_policy_by_pid", sleeper.pid()}), 0);
  // The clear by pid above removed the exception, so nothing is left to clear: -3.
  EXPECT_EQ(call({"taskctl_exception_clear_resource_policy", "/usr/bin/sleep"}), -3);
  // The edits by resource send no audit record; those by pid and the clears do.
  EXPECT_EQ(audits(), (std::vector<std::string>{"1 Add taskctl\\sexception", "1 Remove taskctl\\sexception",
                                                "1 Remove taskctl\\sexception", "3 Remove taskctl\\sexception"}));
}

TEST_F(ExceptionsOnBus, TaskProtectionByPid) {
  Sleeper first, second;
  const std::string dead = ended_pid();
  // Returns the scene text from the list name up to its first closing bracket.
  auto tasks = [&] {
    const std::string scene = file(kDefaultScene);
    const auto at = scene.find("\"task_protect_list\"");
    return scene.substr(at, scene.find(']', at) - at);
  };
  const std::string initial = tasks();
  EXPECT_EQ(call({"taskctl_remove_by_pid", first.pid()}), 0) << last_.err;
  EXPECT_FALSE(contains(tasks(), "/usr/bin/sleep"));
  EXPECT_EQ(call({"taskctl_remove_by_pid", first.pid()}), -3);
  // Both sleepers run /usr/bin/sleep, so it is added once and the list is as it was at the start.
  EXPECT_EQ(call({"taskctl_multi_add_by_pid", first.pid(), second.pid()}), 0);  // one program, added once
  EXPECT_EQ(tasks(), initial);
  EXPECT_EQ(call({"taskctl_add_by_pid", second.pid()}), -2);

  const std::string before = file(kDefaultScene);
  EXPECT_EQ(call({"taskctl_multi_remove_by_pid", first.pid(), dead}), -100);
  EXPECT_EQ(call({"taskctl_add_by_pid", dead}), -100);
  EXPECT_EQ(call({"taskctl_multi_add_by_pid"}), -1);
  EXPECT_EQ(file(kDefaultScene), before);
  // Of all the calls in this test, only the multi add is audited; the single forms and the
  // refusals write nothing.
  EXPECT_EQ(audits(), std::vector<std::string>{"1 Add taskctl"});  // the multi form only
}

TEST_F(ExceptionsOnBus, AuthorisationComesBeforeTheRanges) {
  sb::write_file(kPermissions, "* * 0\n");
  const std::string before = file(kDefaultScene);
  // The value type 9 is out of range, yet the answer is -4 rather than -1: the permission is
  // checked first.
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "9", "x"}), -4);
  EXPECT_TRUE(logged("tdv_permission_check: false"));
  EXPECT_EQ(call({"taskctl_exception_clear_resource_policy", "/usr/bin/sleep"}), -4);
  EXPECT_EQ(call({"taskctl_add_by_pid", "1"}), -4);
  // Another user than root is refused by the authorisation test.
  sb::write_file(kPermissions, "* * 1\n");
  sb::RunOptions user;
  user.uid = 1000;
  // Root is required even when the permission query grants the module.
  EXPECT_EQ(call({"taskctl_exception_multi_add", "1", "/usr/bin/sleep", "0", "x"}, user), -4);
  EXPECT_EQ(file(kDefaultScene), before);
  EXPECT_TRUE(audits().empty());
}

TEST_F(ExceptionsOnBus, SelfProtectionListsOfTheFixedScene) {
  const std::string scene_before = file(kDefaultScene);
  EXPECT_EQ(call({"filectl_self_protect_exception_add", "1", "relative/tool"}), 0) << last_.err;
  EXPECT_EQ(call({"kmodctl_self_protect_exception_add", "3", "pkg-k"}), 0);
  // The seeded self-protect scene already lists this path: -2.
  EXPECT_EQ(call({"taskctl_self_protect_exception_add", "1", "/usr/bin/taskctl-tool"}), -2);
  EXPECT_EQ(call({"taskctl_self_protect_exception_remove", "1", "/usr/bin/taskctl-tool"}), 0);
  // Removing a package that is not listed: -3, audited at level 3.
  EXPECT_EQ(call({"filectl_self_protect_exception_remove", "3", "pkg-absent"}), -3);
  const std::string self = file(kSelfProtectScene);
  EXPECT_TRUE(contains(self, "\"relative/tool\"")) << self;  // stored as given
  EXPECT_TRUE(contains(self, "\"pkg-k\""));
  EXPECT_FALSE(contains(self, "/usr/bin/taskctl-tool"));
  EXPECT_TRUE(sb::read_file("/etc/zorv/policy/pexar-self-protect.json.policy").has_value());
  EXPECT_EQ(file(kDefaultScene), scene_before);  // the caller's own scene is not touched

  // Types other than 1 and 3, after the right to change the module was checked.
  for (const auto& f : {"filectl_self_protect_exception_add", "kmodctl_self_protect_exception_remove",
                        "taskctl_self_protect_exception_add"}) {
    // Each of these is refused with -1 and writes no audit record, so the count stays at 5.
    EXPECT_EQ(call({f, "2", "x"}), -1) << f;
    EXPECT_EQ(call({f, "7", "x"}), -1) << f;
    EXPECT_EQ(call({f, "1", "NULL"}), -1) << f;
  }
  EXPECT_EQ(call({"kmodctl_self_protect_exception_add", "-1", "x"}), -1);
  EXPECT_EQ(audits(), (std::vector<std::string>{"1 Add filectl\\sexception", "1 Add kmodctl\\sexception",
                                                "3 Add taskctl\\sexception", "1 Remove taskctl\\sexception",
                                                "3 Remove filectl\\sexception"}));

  // Every module asks for the right to change it: an unauthorised caller or one the
  // permission query refuses changes nothing.
  sb::RunOptions user;
  user.uid = 1000;
  for (const auto& f : {"filectl_self_protect_exception_add", "kmodctl_self_protect_exception_add",
                        "taskctl_self_protect_exception_add"}) {
    // A caller with uid 1000 is refused for every module before the value is looked at.
    EXPECT_EQ(call({f, "3", "pkg-evil"}, user), -4) << f;
  }
  sb::write_file(kPermissions, "* * 0\n");
  EXPECT_EQ(call({"kmodctl_self_protect_exception_add", "3", "pkg-evil"}), -4);
  // Type 2 would be refused with -1, but the refused permission decides first.
  EXPECT_EQ(call({"taskctl_self_protect_exception_add", "2", "pkg-evil"}), -4);
  EXPECT_FALSE(contains(file(kSelfProtectScene), "pkg-evil"));
  EXPECT_EQ(audits().size(), 5u);
}

}  // namespace
