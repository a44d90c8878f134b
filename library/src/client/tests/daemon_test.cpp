// The client against the real daemon on a private system bus, each case in a
// fresh sandbox: scene and caller-policy files loaded and saved, the daemon's
// refusals and failures as the caller sees them, audit records reaching the
// platform's audit log.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <pexar/client/client.hpp>
#include <pexar/error/codes.hpp>
#include <pexar/sandbox/testkit.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/scene_json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/chain.hpp"
#include "support/scenes.hpp"

using namespace pexar;
using namespace pexar::client;
using namespace pexar::client::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kScenePath = "/etc/pexar-scene/scene/client-test.json";

scene::Policy test_scene() {
  scene::Policy p = one_module_scene("client_test", "filectl", {path_list("protect_list", {"/opt/a", "/opt/b"})});
  p.priority = 3;
  return p;
}

// Runs `call` in a child process with the user and group id `uid` and answers
// the short form of its error ("" on success).
std::string as_user(unsigned uid, const std::function<Result<void>()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "cannot change user";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      auto r = call();
      out = r ? "" : r.error().short_form();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

class ClientOnDaemon : public DaemonTest {};

}  // namespace

TEST_F(ClientOnDaemon, SceneSavedAndLoadedBack) {
  const scene::Policy scene = test_scene();
  auto saved = daemon().save_json(kScenePath, scene);
  ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
  EXPECT_EQ(sandbox::read_file(kScenePath), *scene::write_policy_json(scene));

  auto loaded = daemon().load_policy(kScenePath);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().short_form();
  EXPECT_EQ(*loaded, scene);

  auto value = daemon().load_json_value(kScenePath);
  ASSERT_TRUE(value.has_value()) << value.error().short_form();
  EXPECT_EQ((*value)["scene"], "client_test");

  auto bytes = daemon().load_json(kScenePath);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *scene::write_policy_json(scene));
}

TEST_F(ClientOnDaemon, CallerPolicySavedAndLoadedBack) {
  scene::PolicyPath callers;
  callers.scene.push_back({"sm_enhancement", {"/usr/bin/sm-tool"}, {"sm-pkg"},
                           {"/etc/pexar-scene/scene/sm.json", "/etc/pexar-scene/scene/sm.zive.json"}});
  const std::string path(scene::kCallerPolicyPath);
  auto saved = daemon().save_caller_policy(path, callers);
  ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
  EXPECT_EQ(sandbox::read_file(path), *scene::write_caller_policy(callers));
  auto loaded = daemon().load_caller_policy(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().short_form();
  EXPECT_EQ(*loaded, callers);
}

TEST_F(ClientOnDaemon, TheDaemonsRefusalsAndFailuresAsTheCallerSeesThem) {
  const scene::Policy scene = test_scene();

  // 4: a path outside the scene directory.
  auto outside = daemon().save_json("/etc/passwd-client-test", scene);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(texts(outside.error()), reply_failure("when saving json", "invalid parameter"));
  EXPECT_EQ(root_cause_code(outside.error()), -100);
  EXPECT_FALSE(sandbox::read_file("/etc/passwd-client-test").has_value());

  // 1: the target cannot be written (it is a directory).
  auto io = daemon().save_json("/etc/pexar-scene/scene", scene);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(texts(io.error()), reply_failure("when saving json", "io error"));

  // 3: a caller the trusted-caller rules refuse (not root, not uid 600).
  const std::string refused_path = "/etc/pexar-scene/scene/refused.json";
  EXPECT_EQ(as_user(1000, [&] { return daemon().save_json(refused_path, scene); }),
            "when saving json: dbus replied an error message: unknown err code 3");
  EXPECT_FALSE(sandbox::read_file(refused_path).has_value());

  // A file the daemon cannot read comes back as LoadJsonFailed with its message.
  const std::string missing = "/etc/pexar-scene/scene/missing.json";
  auto load = daemon().load_policy(missing);
  ASSERT_FALSE(load.has_value());
  auto chain = texts(load.error());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "when loading policy");
  EXPECT_TRUE(chain[1].starts_with("failed to load json from " + missing + ": ")) << chain[1];
  EXPECT_TRUE(load.error().root_is(SceneErrorKind::LoadJsonFailed));
  EXPECT_EQ(root_cause_code(load.error()), -100);

  auto not_allowed = daemon().load_json("/etc/shadow");
  ASSERT_FALSE(not_allowed.has_value());
  EXPECT_TRUE(not_allowed.error().root_is(SceneErrorKind::LoadJsonFailed));
}

TEST_F(ClientOnDaemon, AuditRecordReachesThePlatformsAuditLog) {
  sandbox::clear_journal();
  auto r = daemon().pexar_log_v2_for_scene(1, "Add", "exectl wlist", "operation success");
  ASSERT_TRUE(r.has_value()) << r.error().short_form();
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{
                                    "libpexar_log pexar_log_v2_for_scene 1 Add exectl\\swlist operation\\ssuccess"});
}
