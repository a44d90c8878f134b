// The host check, the authorisation test and the choice of the caller's scene file.
#include <gtest/gtest.h>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/env_check.hpp>
#include <pexar/lib/module_status.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

using testing::entry;
using testing::FakeServices;

// Every test starts with the global scene, three-administrator mode off, and the default scene
// loaded.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
    s.scenes[std::string(kDefaultSceneFile)] = testing::default_scene();
  }
  FakeServices s;
};

// ---- host check ----

struct EnvCase {
  // The program path the fake reports, the environment variable names it exposes, and whether
  // check_caller_env should accept the caller.
  const char* program;
  std::vector<std::string> names;
  bool served;
};

// Only listed host paths with exactly LD_AUDIT, LD_PRELOAD or LD_LIBRARY_PATH set are refused.
// Lower-case, longer or shorter names pass, and any path not on the list passes whatever it sets.
TEST_F(Frame, HostCheckRefusesOnlyTrustedHostsWithLoaderVariables) {
  const EnvCase cases[] = {
      {"/usr/sbin/pexar-scene-daemon", {"PATH", "LD_AUDIT"}, false},
      {"/usr/bin/pexar-scene-daemon", {"LD_PRELOAD"}, false},  // value irrelevant, even empty
      {"/usr/bin/pexar-monitor", {"LD_LIBRARY_PATH"}, false},
      {"/usr/bin/pexar-monitor", {"ld_preload", "LD_PRELOAD_EXTRA", "LD_PRELOA"}, true},
      {"/usr/bin/pexar-monitor", {"PATH"}, true},
      {"/usr/local/bin/pexar-monitor", {"LD_PRELOAD"}, true},  // another directory: not listed
      {"/usr/bin/some-client", {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}, true},
  };
  for (const auto& c : cases) {
    FakeServices f;
    f.program = std::string(c.program);
    f.env_names = c.names;
    EXPECT_EQ(check_caller_env(f), c.served) << c.program;
    // No case writes to syslog, whether served or refused.
    EXPECT_TRUE(f.syslog().empty());
    // The environment is read only for a listed host.
    EXPECT_EQ(f.called("environment"), is_trusted_host(c.program)) << c.program;
  }
}

TEST_F(Frame, HostWhoseProgramCannotBeReadIsRefused) {
  // An unreadable program path is refused and logged at level 4 with its context.
  s.program = Error::os(2).context("error when get exe path by pid");
  EXPECT_FALSE(check_caller_env(s));
  EXPECT_EQ(s.syslog(4), std::vector<std::string>{"failed to check caller env info: error when get exe path by pid"});
}

// Every export is called with values that would otherwise fail, yet each returns -4. The only
// events are the environment read and the level-4 refusal line.
TEST_F(Frame, RefusedHostGetsMinusFourBeforeAnythingElse) {
  s.program = std::string("/usr/sbin/pexar-scene-daemon");
  s.env_names = {"LD_PRELOAD"};
  const std::vector<std::function<int()>> exports = {
      [&] { return set_module_status(s, 99, 99); },
      [&] { return set_multi_module_status(s, 0, 1, 1); },
      [&] { return get_module_status(s, 0); },
      [&] { return get_module_status_from_json(s, 0); },
      [&] { return get_sm_status(s); },
      [&] { return set_framework_status(s, 7, 7); },
      [&] { return get_framework_status(s); },
      [&] { return compile_init_policy(s); },
      [&] { return sm_add_authorized_caller(s, nullptr); },
      [&] { return sm_remove_authorized_caller(s, "/x"); },
  };
  for (const auto& call : exports) {
    s.events.clear();
    EXPECT_EQ(call(), -4);
    EXPECT_EQ(s.events, (std::vector<std::string>{"environment", "syslog 4 permission denied by caller env"}));
  }
  // A getter leaves its count alone.
  int count = 77;
  // str_list_get returns null and does not write the count.
  EXPECT_EQ(str_list_get(s, {ModuleType::Filectl, "filectl.file_protect_list", ValueKind::Path}, &count), nullptr);
  EXPECT_EQ(count, 77);
}

// ---- authorisation ----

struct AuthCase {
  // The case sets the mode in the global scene, the effective ids, whether the entry names the
  // caller's program, and the expected answer.
  bool three_admin;
  uid_t euid;
  gid_t egid;
  bool listed;
  bool authorized;
};

// With the mode off, group 0 alone decides. With it on, euid 600 passes in any group, a non-zero
// group is refused, and group 0 also needs the program to be listed in the caller policy.
TEST_F(Frame, AuthorisationFollowsTheThreeAdministratorMode) {
  const AuthCase cases[] = {
      {false, 1000, 0, false, true},   // mode off: group 0 whatever the user
      {false, 0, 1000, true, false},   // mode off: another group never
      {true, 600, 1000, false, true},  // mode on: uid 600 in any group
      {true, 1000, 1000, true, false}, // mode on: not root group
      {true, 0, 0, true, true},        // mode on: root, listed program
      {true, 0, 0, false, false},      // mode on: root, unlisted program
  };
  for (const auto& c : cases) {
    FakeServices f;
    f.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(c.three_admin);
    f.euid = c.euid;
    f.egid = c.egid;
    // A listed caller is modelled by naming /usr/bin/some-client, the program the listed-caller
    // tests leave the fake reporting; /usr/bin/else is never the caller.
    f.callers->scene.push_back(entry("other", {c.listed ? "/usr/bin/some-client" : "/usr/bin/else"}, "/x.json"));
    auto answer = is_authorized_caller(f);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.authorized) << c.three_admin << " " << c.euid << " " << c.egid;
    EXPECT_TRUE(f.logged(std::string("is_authorized_caller: ") + (c.authorized ? "true" : "false")));
    // The authorize_root line appears only when the mode is on, euid is not 600 and the group is
    // 0.
    EXPECT_EQ(f.logged("authorize_root: true") || f.logged("authorize_root: false"),
              c.three_admin && c.euid != 600 && c.egid == 0);
  }
}

TEST_F(Frame, AuthorisationErrorsCarryTheirContexts) {
  s.scenes.erase(std::string(kGlobalSceneFile));
  auto missing = is_authorized_caller(s);
  ASSERT_FALSE(missing);
  // Without the global scene the mode cannot be read, and the error carries only that context.
  EXPECT_EQ(missing.error().message(), "failed to get 3adm status");

  s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(true);
  s.program = Error::message("gone");
  auto no_program = is_authorized_caller(s);
  ASSERT_FALSE(no_program);
  // Each context layer is joined to the one below with ": " in short_form.
  EXPECT_EQ(no_program.error().short_form(), "is authorize error: error when get caller: gone");
}

// ---- scene file choice ----

TEST_F(Frame, ListedCallerGetsItsEntrysFiles) {
  // The first entry naming the caller wins. Its first file serves most modules and its second
  // serves pblkctl, while admctl always gets the global scene, for reads and changes alike.
  s.callers->scene = {entry("first", {"/usr/bin/a", "/usr/bin/some-client"}, "/etc/pexar-scene/scene/first.json",
                            "/etc/pexar-scene/scene/first.zive.json"),
                      entry("second", {"/usr/bin/some-client"}, "/etc/pexar-scene/scene/second.json")};
  for (bool change : {false, true}) {
    EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Filectl, change), "/etc/pexar-scene/scene/first.json");
    EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Pblkctl, change), "/etc/pexar-scene/scene/first.zive.json");
    EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Admctl, change), std::string(kGlobalSceneFile));
  }
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));  // a listed caller is never asked about
}

// An interpreter's command line is the process's own memory: a script that names a
// listed program is not that program. It gets neither the entry's scene file nor
// the three-administrator authorisation.
TEST_F(Frame, ClaimedScriptGrantsNoRight) {
  s.callers->scene = {entry("first", {"/usr/bin/listed-tool"}, "/etc/pexar-scene/scene/first.json")};
  s.program = std::string("/usr/bin/python3");
  s.script = "/usr/bin/listed-tool";
  // own_program reports the script, but the file choice ignores it: a read gets the default scene
  // and a change goes through the permission query.
  EXPECT_EQ(*s.own_program(), "/usr/bin/listed-tool");  // what is recorded
  EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Filectl, false), std::string(kDefaultSceneFile));
  s.permission = 0;
  EXPECT_EQ(scene_file_for_caller(s, ModuleType::Filectl, true).error().short_form(),
            "not authorized, permission denied");
  EXPECT_TRUE(s.called("TdvGetPermissionBypid"));  // asked as any unlisted caller is
  s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(true);
  // Even in three-administrator mode, the claimed script does not count as a listed program.
  EXPECT_FALSE(*is_authorized_caller(s));
  // The program the kernel names is what a right is granted to.
  s.program = std::string("/usr/bin/listed-tool");
  s.script.clear();
  EXPECT_TRUE(*is_authorized_caller(s));
  EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Filectl, true), "/etc/pexar-scene/scene/first.json");
}

TEST_F(Frame, UnlistedReaderGetsTheDefaultFilesWithoutQueries) {
  // Reads need no permission or sm query; pblkctl has its own default file.
  EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Exectl, false), std::string(kDefaultSceneFile));
  EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Pblkctl, false), std::string(kDefaultZiveSceneFile));
  EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Admctl, false), std::string(kGlobalSceneFile));
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));
  EXPECT_FALSE(s.called("IsSmEnabled"));
}

TEST_F(Frame, UnlistedWriterNeedsPermissionOne) {
  // Only a permission answer of 1 allows the change. Other numbers, a foreign error and a reply
  // failure all refuse with a PermissionDenied root.
  struct Case {
    Result<std::int32_t> answer;
    bool allowed;
  };
  const Case cases[] = {
      {1, true},
      {0, false},
      {3, false},
      {Error::foreign("org.freedesktop.DBus.Error.ServiceUnknown: no owner").context("when calling dbus method"), false},
      {Error(SceneError::dbus_reply_failure("io error")), false},
  };
  for (const auto& c : cases) {
    FakeServices f;
    f.scenes = s.scenes;
    f.permission = c.answer;
    auto file = scene_file_for_caller(f, ModuleType::Netctl, true);
    EXPECT_EQ(static_cast<bool>(file), c.allowed);
    if (!file) {
      EXPECT_TRUE(file.error().root_is(SceneErrorKind::PermissionDenied));
    }
    // The query carries the fake's pid, 4242, and netctl's module number, 7.
    EXPECT_TRUE(f.called("TdvGetPermissionBypid 4242 | 7"));
    EXPECT_TRUE(f.logged(std::string("tdv_permission_check: ") + (c.allowed ? "true" : "false")));
    // A failed query is written to the log, and still refuses.
    if (!c.answer) {
      EXPECT_EQ(f.syslog(4).size(), 1u);
    }
  }
}

TEST_F(Frame, PermissionQueryUsesTheModuleNumbers) {
  // The module number each restricted type sends in the permission query.
  const std::pair<ModuleType, int> numbers[] = {{ModuleType::Exectl, 1}, {ModuleType::Netctl, 7},
                                                {ModuleType::Filectl, 4}, {ModuleType::Kmodctl, 5},
                                                {ModuleType::Taskctl, 6}, {ModuleType::Devctl, 3}};
  for (auto [type, number] : numbers) {
    s.events.clear();
    ASSERT_TRUE(scene_file_for_caller(s, type, true));
    EXPECT_TRUE(s.called("TdvGetPermissionBypid 4242 | " + std::to_string(number)));
  }
  s.events.clear();
  // Boxctl has no module number, so it is not queried; the reason is logged, and the change is
  // allowed with the default file.
  EXPECT_EQ(*scene_file_for_caller(s, ModuleType::Boxctl, true), std::string(kDefaultSceneFile));
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));
  EXPECT_TRUE(s.logged("module not in tdv auth type"));
}

TEST_F(Frame, SmStateClosesRestrictedModulesToChanges) {
  s.sm_enabled = true;
  // Unlisted caller: kidctl (no module number) is refused after both lines.
  auto kid = scene_file_for_caller(s, ModuleType::Kidctl, true);
  ASSERT_FALSE(kid);
  EXPECT_TRUE(s.logged("module not in tdv auth type"));
  EXPECT_TRUE(s.logged("policy operation prohibited due to security status"));
  // Not restricted, or only reading: allowed.
  EXPECT_TRUE(scene_file_for_caller(s, ModuleType::Exectl, true));
  EXPECT_TRUE(scene_file_for_caller(s, ModuleType::Devctl, false));

  // Listed in "wyb_defender": refused for a restricted change only; another entry name is never refused.
  s.callers->scene = {entry("wyb_defender", {"/usr/bin/some-client"}, "/etc/pexar-scene/scene/w.json")};
  EXPECT_FALSE(scene_file_for_caller(s, ModuleType::Devctl, true));
  EXPECT_TRUE(s.logged("wyb_defender policy operation prohibited due to security status"));
  EXPECT_TRUE(scene_file_for_caller(s, ModuleType::Devctl, false));
  s.callers->scene[0].name = "other";
  EXPECT_TRUE(scene_file_for_caller(s, ModuleType::Devctl, true));

  // A failed sm query counts as off and is not logged.
  s.callers->scene.clear();
  // A failed sm query is treated as off: the change passes and nothing is logged.
  s.sm_enabled = Error::foreign("no bus");
  const auto before = s.syslog(4).size();
  EXPECT_TRUE(scene_file_for_caller(s, ModuleType::Kidctl, true));
  EXPECT_EQ(s.syslog(4).size(), before);
}

TEST_F(Frame, ChangeNeedsAuthorisationFirst) {
  // Group 1000 with the mode off is not authorised, so the change is refused before the caller
  // policy is loaded or permission is queried.
  s.egid = 1000;
  auto file = scene_file_for_caller(s, ModuleType::Exectl, true);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().root_is(SceneErrorKind::PermissionDenied));
  EXPECT_FALSE(s.called("LoadJson /etc/pexar-scene/policy_caller.json"));
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));
}

TEST_F(Frame, CallerPolicyLoadFailureIsHandedOn) {
  // Dropping the caller list makes its load fail. The LoadJsonFailed root maps to -100.
  s.callers.reset();
  auto file = scene_file_for_caller(s, ModuleType::Exectl, false);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().root_is(SceneErrorKind::LoadJsonFailed));
  EXPECT_EQ(result_to_code(s, file), -100);
}

}  // namespace
}  // namespace pexar::lib
