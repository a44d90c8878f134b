// The undo of a scene save whose own policy save failed: SaveJson and SavePolicy
// called directly, as the library's policy hand-over calls them on one
// connection, against the real files and the interpreter stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/scene_undo.hpp>
#include <pexar/scene/addon_record.hpp>

#include "direct_call.hpp"

namespace pexar::daemon::testing {
namespace {

namespace stdfs = std::filesystem;

const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kPolicy = "/etc/zorv/policy/wyb-defender.json.policy";
const std::string kOtherPolicy = "/etc/zorv/policy/pexar-global.json.policy";
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";
const std::string kDeliver = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";

const std::string kPutBackBoth = "put back " + kScene + " and " + kPolicy +
                                 " as they were before the change whose policy save failed";
const std::string kPutBackScene = "put back " + kScene + " as it was before the change whose policy save failed";
const std::string kReached = "left " + kScene + " as saved: its policy save failed after it had reached the framework";
const std::string kSuperseded = "left " + kScene +
                                " as it is: another save of it or of its policy file came after the change whose "
                                "policy save failed";
const std::string kNoSceneSave =
    "left the scene of " + kPolicy + " as it is: no save of it came before its policy save on the same connection";

ReplyValue save_scene(const std::string& connection, std::string_view text) {
  return call("SaveJson", {kScene, bytes_of(text)}, connection);
}

ReplyValue save_policy(const std::string& connection, const std::string& path, std::string_view text,
                       bus::Bytes dyn = bus::encode_dyn_vars({{"wyb_defender", "filectl", true}})) {
  return call("SavePolicy", {path, bytes_of(text), std::move(dyn), bus::encode_section_changes({})}, connection);
}

// The messages of the lines logged at `severity` (4 warning, 6 info).
std::vector<std::string> messages(sb::SyslogCatcher& log, int severity) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.severity == severity) out.push_back(line.message);
  return out;
}

std::string last_message(sb::SyslogCatcher& log, int severity) {
  auto all = messages(log, severity);
  return all.empty() ? "<none>" : all.back();
}

// Replaces the file as a program of its own would, the migration save say: a new
// file renamed over it.
void replace_file(const std::string& path, std::string_view text) {
  sb::write_file(path + ".new", text);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

class SceneUndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_standins();
    stdfs::create_directories("/etc/zorv/policy");
    // The side files exist, so only the save itself reaches the interpreter.
    sb::write_file("/etc/zorv/policy/for_scene.policy", "default");
    sb::write_file("/etc/zorv/policy/pexar-self-protect.json.policy", "self");
    sb::write_file(kScene, "scene before");
    ::unlink(kPolicy.c_str());
    set_status("1");
  }

  // A connection name of its own for each change, as every bus connection has.
  std::string connection() { return ":1." + std::to_string(++connections_); }

  int connections_ = 100;
};

// A policy save that fails before anything of it reached the framework undoes
// the scene save made just before it on its connection, and its own policy file
// write; one that reached the framework, or succeeded, leaves both as saved.
TEST_F(SceneUndoTest, AFailedPolicySaveUndoesItsSceneSaveUntilTheFrameworkHasIt) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<std::string> policy_before;  // nothing: no policy file before
    bool bad_lists;                            // the change lists do not decode
    int reply;
    const char* scene_after;
    std::optional<std::string> policy_after;
    std::string logged;  // the line about the scene (empty: none)
  };
  const std::vector<Case> cases = {
      {"the compile fails; there was no policy file", [] { sb::script_result("compilePolicy", {1}); }, std::nullopt,
       false, 2, "scene before", std::nullopt, kPutBackBoth},
      {"the initial compile fails", [] {
         set_status("0");
         sb::script_result("compileInitPolicy", {1});
       },
       "policy before", false, 2, "scene before", "policy before", kPutBackBoth},
      {"the change lists do not decode", [] {}, "policy before", true, 5, "scene before", "policy before",
       kPutBackScene},
      {"no policy directory", [] { stdfs::remove_all("/etc/zorv/policy"); }, std::nullopt, false, 4,
       "scene before", std::nullopt, kPutBackScene},
      {"the send fails after the compile", [] { sb::script_result("sendPolicy", {1}); }, std::nullopt, false, 2,
       "scene after", "policy after", kReached},
      {"a dynamic variable is refused", [] { sb::script_result("modifyDynamicVariable", {1}); }, "policy before",
       false, 2, "scene after", "policy after", kReached},
      {"the policy save succeeds", [] {}, "policy before", false, 0, "scene after", "policy after", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.policy_before) sb::write_file(kPolicy, *c.policy_before);
    c.plant();
    const std::string self = connection();
    sb::SyslogCatcher log;
    ASSERT_EQ(code_of(save_scene(self, "scene after")), 0) << c.what;
    const bus::Bytes dyn =
        c.bad_lists ? bytes_of("not a list") : bus::encode_dyn_vars({{"wyb_defender", "filectl", true}});
    EXPECT_EQ(code_of(save_policy(self, kPolicy, "policy after", dyn)), c.reply) << c.what;
    EXPECT_EQ(sb::read_file(kScene), c.scene_after) << c.what;
    EXPECT_EQ(sb::read_file(kPolicy), c.policy_after) << c.what;
    std::vector<std::string> about_scene;
    for (int severity : {4, 6})
      for (auto& m : messages(log, severity))
        if (m.find(kScene) != std::string::npos) about_scene.push_back(m);
    EXPECT_EQ(about_scene, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
        << c.what;
  }
}

// Only the scene save made on the policy save's own connection, for that
// scene, and still the scene file's last write, is undone: whatever its bytes,
// another save of the file keeps it.
TEST_F(SceneUndoTest, OnlyItsOwnConnectionsLastSaveOfThatSceneIsUndone) {
  struct Case {
    const char* what;
    // Between the scene save on `self` and the failing policy save on `self`.
    std::function<void(const std::string& self, const std::string& other)> between;
    std::string policy_path;  // of the failing policy save
    bool on_other_connection;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"another connection saves the same bytes",
       [](const std::string&, const std::string& other) { ASSERT_EQ(code_of(save_scene(other, "scene after")), 0); },
       kPolicy, false, kSuperseded},
      {"another program replaces the file", [](auto&, auto&) { replace_file(kScene, "scene after"); }, kPolicy,
       false, kSuperseded},
      {"the policy save comes on another connection", [](auto&, auto&) {}, kPolicy, true, kNoSceneSave},
      {"the policy save is another scene's", [](auto&, auto&) {}, kOtherPolicy, false,
       "left the scene of " + kOtherPolicy +
           " as it is: no save of it came before its policy save on the same connection"},
      {"the connection saved the caller policy since",
       [](const std::string& self, auto&) {
         ASSERT_EQ(code_of(call("SaveJson", {kCallerPolicy, bytes_of("{}")}, self)), 0);
       },
       kPolicy, false, kNoSceneSave},
      {"the connection left the bus", [](const std::string& self, auto&) { forget_scene_save(self); }, kPolicy, false,
       kNoSceneSave},
      {"the connection delivered a device record",
       [](const std::string& self, auto&) {
         const auto record = scene::new_pvid_addon_record(1, 0, 1, 2, "S");
         const bus::Bytes bytes(record.bytes.begin(), record.bytes.end());
         ASSERT_EQ(code_of(call("SaveAddon", {kDeliver, std::uint32_t{0}, bytes}, self)), 0);
       },
       kPolicy, false, "left " + kScene + " as saved: a device record went to the framework on its connection"},
  };
  for (const auto& c : cases) {
    SetUp();
    sb::script_result("compilePolicy", {1});
    const std::string self = connection(), other = connection();
    sb::SyslogCatcher log;
    ASSERT_EQ(code_of(save_scene(self, "scene after")), 0) << c.what;
    c.between(self, other);
    EXPECT_EQ(code_of(save_policy(c.on_other_connection ? other : self, c.policy_path, "policy after")), 2)
        << c.what;
    EXPECT_EQ(sb::read_file(kScene), "scene after") << c.what;
    EXPECT_EQ(last_message(log, 4), c.logged) << c.what;
    for (const auto& line : messages(log, 6)) EXPECT_NE(line.rfind("put back", 0), 0u) << c.what << ": " << line;
    // Both connections leave the bus: nothing of theirs is kept for the next case.
    forget_scene_save(self);
    forget_scene_save(other);
  }
}

// A connection that leaves the bus with its scene save kept logs that the save
// stays; one that kept none logs nothing.
TEST_F(SceneUndoTest, ALeavingConnectionsSceneSaveStays) {
  const std::string self = connection(), idle = connection();
  sb::SyslogCatcher log;
  ASSERT_EQ(code_of(save_scene(self, "scene after")), 0);
  forget_scene_save(idle);
  forget_scene_save(self);
  EXPECT_TRUE(messages(log, 4).empty());
  EXPECT_EQ(messages(log, 6), std::vector<std::string>{"left " + kScene +
                                                       " as saved: the connection that saved it left the bus before "
                                                       "a policy save"});
  EXPECT_EQ(sb::read_file(kScene), "scene after");
}

// The policy file written by the failing save is rewritten by another caller
// while its compile is held: neither file is put back.
TEST_F(SceneUndoTest, APolicyFileRewrittenMeanwhileKeepsBoth) {
  const std::string self = connection(), other = connection();
  ASSERT_EQ(code_of(save_scene(self, "scene after")), 0);
  block_result("compilePolicy");
  auto failing = std::async(std::launch::async, [&] { return save_policy(self, kPolicy, "policy after"); });
  const int held = hold_blocked_call("compilePolicy", "0\n");
  ASSERT_GE(held, 0) << "the policy save never reached its compile";
  ASSERT_EQ(code_of(call("SaveConvertPolicy", {kPolicy, bytes_of("policy of the other"), false}, other)), 0);
  sb::SyslogCatcher log;
  release_call(held, "1\n");
  EXPECT_EQ(code_of(failing.get()), 2);
  EXPECT_EQ(sb::read_file(kScene), "scene after");
  EXPECT_EQ(sb::read_file(kPolicy), "policy of the other");
  EXPECT_EQ(messages(log, 4), std::vector<std::string>{kSuperseded});
}

}  // namespace
}  // namespace pexar::daemon::testing
