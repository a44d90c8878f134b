// The daemon core against its real fixed paths, inside the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pexar/daemon/config.hpp"
#include "pexar/daemon/namespaces.hpp"
#include "pexar/daemon/policy.hpp"
#include "pexar/sandbox/testkit.hpp"

namespace sb = pexar::sandbox;
namespace stdfs = std::filesystem;
using namespace pexar::daemon;

namespace {
// Fixed paths that the daemon code reads and writes; the tests reach the same files through the
// sandbox helpers.
const std::string kConfig = "/etc/pexar-scene/config.json";
const std::string kStatus = "/sys/kernel/security/zorv/status";
const std::string kAudit = "/run/zorv-standin/state/audit.log";
}  // namespace

// With no file, load_config fails with a fixed message. Saving drops the unknown key "x", writes
// absent fields as null, and keeps the file's existing 0600 mode.
TEST(ConfigFile, LoadSaveRoundTripKeepsAbsentFieldsAndTheFileMode) {
  auto missing = load_config();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to load config from file");

  sb::write_file(kConfig, "{\"box_enabled\": true, \"x\": [1]}");
  ASSERT_EQ(::chmod(kConfig.c_str(), 0600), 0);
  auto config = load_config();
  ASSERT_TRUE(config);
  config->initialized = false;
  ASSERT_TRUE(save_config(*config));
  EXPECT_EQ(sb::read_file(kConfig),
            "{\n  \"version\": null,\n  \"initialized\": false,\n  \"sync_pexar_utils\": null,\n"
            "  \"box_enabled\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(kConfig.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that exists but does not parse gives a different message from a missing file.
  sb::write_file(kConfig, "{\"initialized\": 1}");
  auto bad = load_config();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "falied to deserialize config data");
}

// Loading follows the link, but the target's text "keep" is not JSON, so it fails. save_config
// refuses a symbolic link, names the path in short_form, and neither writes through the link nor
// replaces it.
TEST(ConfigFile, SaveRefusesASymbolicLinkAndLeavesItsTargetAlone) {
  sb::write_file("/etc/pexar-scene/elsewhere.json", "keep");
  stdfs::create_symlink("/etc/pexar-scene/elsewhere.json", kConfig);
  auto loaded = load_config();  // loading follows the link
  EXPECT_FALSE(loaded);
  auto r = save_config(Config{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "security check failed for config file");
  EXPECT_EQ(r.error().short_form(),
            "security check failed for config file: Security check failed: path is a symlink: " +
                kConfig);
  EXPECT_EQ(sb::read_file("/etc/pexar-scene/elsewhere.json"), "keep");
  EXPECT_TRUE(stdfs::is_symlink(kConfig));
}

// ConfigBoxState goes through the config file: with no file, get and set both fail and no file is
// created. With the array form, an absent box_enabled reads as false, and set changes only that
// field, keeping version 7 and initialized true.
TEST(ConfigFile, BoxStateIsTheStoredBoxEnabled) {
  ConfigBoxState box;
  EXPECT_FALSE(box.get_box_recorded_status());
  EXPECT_FALSE(box.set_box_recorded_status(true)) << "the daemon never creates the file";
  EXPECT_FALSE(stdfs::exists(kConfig));
  sb::write_file(kConfig, "[7, true, null, null]");
  EXPECT_EQ(*box.get_box_recorded_status(), false);
  ASSERT_TRUE(box.set_box_recorded_status(true));
  EXPECT_EQ(*box.get_box_recorded_status(), true);
  EXPECT_EQ(*load_config(), (Config{7u, true, std::nullopt, true}));
}

// The status file decides which calls are made: "1", "1" plus one newline, or "-1" leads to
// compilePolicy then sendPolicy, while "0", empty text, "1" plus two newlines, or a missing file
// leads to compileInitPolicy alone. Every case returns Success, and the sandbox journal lists the
// library calls in order.
TEST(CompileAndSend, FollowsTheFrameworkStatus) {
  struct Case {
    std::string status;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"0", {"libzorvinterpreter compileInitPolicy"}},
      {"", {"libzorvinterpreter compileInitPolicy"}},
      {"1\n\n", {"libzorvinterpreter compileInitPolicy"}},
      {"1", {"libzorvinterpreter compilePolicy", "libzorvinterpreter sendPolicy"}},
      {"1\n", {"libzorvinterpreter compilePolicy", "libzorvinterpreter sendPolicy"}},
      {"-1", {"libzorvinterpreter compilePolicy", "libzorvinterpreter sendPolicy"}},
  };
  for (const auto& c : cases) {
    sb::write_file(kStatus, c.status);
    sb::clear_journal();
    EXPECT_EQ(compile_and_send_policy(), ReplyCode::Success) << c.status;
    EXPECT_EQ(sb::journal(), c.calls) << "status text: " << c.status;
  }
  stdfs::remove(kStatus);
  sb::clear_journal();
  compile_and_send_policy();
  EXPECT_EQ(sb::journal(), std::vector<std::string>{"libzorvinterpreter compileInitPolicy"});
  EXPECT_FALSE(sb::read_file(kAudit)) << "no audit record on success";
}

// Each scripted list is used one value per call. compileInitPolicy returns 5; then compilePolicy
// returns -1; the next compilePolicy gets 0 and succeeds, so only sendPolicy fails, with 9. Each
// failure returns SyncCommandError and adds one pexar_log record and one syslog line that shows
// its return value.
TEST(CompileAndSend, EachFailureIsLoggedAuditedAndGivesTwo) {
  sb::SyslogCatcher syslog;
  sb::script_result("compileInitPolicy", {5});
  EXPECT_EQ(compile_and_send_policy(), ReplyCode::SyncCommandError);

  sb::write_file(kStatus, "1\n");
  sb::script_result("compilePolicy", {-1, 0});
  EXPECT_EQ(compile_and_send_policy(), ReplyCode::SyncCommandError);
  sb::script_result("sendPolicy", {9});
  EXPECT_EQ(compile_and_send_policy(), ReplyCode::SyncCommandError);

  EXPECT_EQ(sb::journal(), (std::vector<std::string>{
                               "libzorvinterpreter compileInitPolicy",
                               "libpexar_log pexar_log_v2_for_scene 3 Compile zorv\\spolicy "
                               "init\\spolicy\\scompile\\spolicy\\sfailed",
                               "libzorvinterpreter compilePolicy",
                               "libpexar_log pexar_log_v2_for_scene 3 Compile zorv\\spolicy "
                               "compile\\spolicy\\sfaile",
                               "libzorvinterpreter compilePolicy",
                               "libzorvinterpreter sendPolicy",
                               "libpexar_log pexar_log_v2_for_scene 3 Send zorv\\spolicy "
                               "sync\\spolicy\\sfailed"}));
  const auto& lines = syslog.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "init policy compile policy failed ret:5");
  EXPECT_EQ(lines[0].severity, 3);
  EXPECT_EQ(lines[1].message, "compile policy ret:-1");
  EXPECT_EQ(lines[1].severity, 3);
  EXPECT_EQ(lines[2].message, "send policy ret:9");
  EXPECT_EQ(lines[2].severity, 6) << "a failed send is logged at level 1";
}

// write_default_scene_policy writes kDefaultScenePolicy and runs compileInitPolicy only when the
// file is absent. A file that is already there, even an empty one, is left alone and nothing is
// compiled.
TEST(DefaultScenePolicy, WrittenOnceThenLeftAlone) {
  const std::string path = "/etc/zorv/policy/for_scene.policy";
  EXPECT_EQ(write_default_scene_policy(), DefaultPolicyOutcome::WrittenAndSent);
  EXPECT_EQ(sb::read_file(path), std::string(kDefaultScenePolicy));
  EXPECT_EQ(sb::journal(), std::vector<std::string>{"libzorvinterpreter compileInitPolicy"});
  sb::write_file(path, "");
  EXPECT_EQ(write_default_scene_policy(), DefaultPolicyOutcome::AlreadyThere);
  EXPECT_EQ(sb::read_file(path), "");
  EXPECT_EQ(sb::journal().size(), 1u);
}

// A failed compile after the write gives Failed. So does a failed write once the policy directory
// is removed, and in that case no compile is attempted.
TEST(DefaultScenePolicy, FailuresGiveTwo) {
  sb::script_result("compileInitPolicy", {1});
  EXPECT_EQ(write_default_scene_policy(), DefaultPolicyOutcome::Failed);
  stdfs::remove_all("/etc/zorv/policy");
  sb::clear_journal();
  EXPECT_EQ(write_default_scene_policy(), DefaultPolicyOutcome::Failed);
  EXPECT_TRUE(sb::journal().empty()) << "nothing compiled after a failed write";
}

// system_namespaces stays null until it is set. read_system_namespaces takes process 1's pid, mnt
// and user namespace links, and set_system_namespaces keeps only the first value, so the second
// call changes nothing.
TEST(SystemNamespacesRecord, ReadsProcessOneAndKeepsTheFirstValue) {
  EXPECT_EQ(system_namespaces(), nullptr);
  auto ns = read_system_namespaces();
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->pid_ns, stdfs::read_symlink("/proc/1/ns/pid").string());
  EXPECT_EQ(ns->mnt_ns.rfind("mnt:[", 0), 0u);
  EXPECT_EQ(ns->user_ns, stdfs::read_symlink("/proc/1/ns/user").string());
  set_system_namespaces(*ns);
  set_system_namespaces({"pid:[1]", "mnt:[1]", "user:[1]"});
  ASSERT_NE(system_namespaces(), nullptr);
  EXPECT_EQ(system_namespaces()->pid_ns, ns->pid_ns);
}
