// The undo of a scene save whose own policy save failed: SaveJson and SavePolicy
// called directly, as the library's policy hand-over calls them on one
// connection, against the real files and the interpreter stand-in.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/scene_undo.hpp>
#include <pexar/scene/addon_record.hpp>

#include "direct_call.hpp"

namespace pexar::daemon::testing {
namespace {

namespace stdfs = std::filesystem;

const std::string kSceneDir = "/etc/pexar-scene/scene";
const std::string kPolicyDir = "/etc/zorv/policy";
const std::string kScene = kSceneDir + "/wyb-defender.json";
const std::string kPolicy = kPolicyDir + "/wyb-defender.json.policy";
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

// What happens to the scene file and the policy file in the order it happens:
// "renamed <path>" when a file is renamed over it (an atomic replacement),
// "removed <path>" when it is removed. The kernel queues the events of both
// directories in one queue as the renames and removals happen.
class FileEvents {
 public:
  FileEvents() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& dir : {kSceneDir, kPolicyDir}) dirs_[::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_DELETE)] = dir;
  }
  ~FileEvents() { ::close(fd_); }

  // The events of the two files since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string path = dirs_[event->wd] + "/" + (event->len ? event->name : "");
        if (path == kScene || path == kPolicy)
          out.push_back(((event->mask & IN_DELETE) ? "removed " : "renamed ") + path);
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> dirs_;
};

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

// The undo puts the scene back before the policy file: a kill between the two
// leaves the old scene beside the refused policy text, never the scene ahead of
// its policy file.
TEST_F(SceneUndoTest, TheSceneIsPutBackBeforeItsPolicyFile) {
  struct Case {
    const char* what;
    std::optional<std::string> policy_before;
    std::vector<std::string> events;  // of the failing policy save, in order
  };
  const std::vector<Case> cases = {
      {"a policy file there before", "policy before",
       {"renamed " + kPolicy, "renamed " + kScene, "renamed " + kPolicy}},
      {"no policy file before", std::nullopt, {"renamed " + kPolicy, "renamed " + kScene, "removed " + kPolicy}},
  };
  for (const auto& c : cases) {
    SetUp();
    set_status("0");
    sb::script_result("compileInitPolicy", {1});
    if (c.policy_before) sb::write_file(kPolicy, *c.policy_before);
    const std::string self = connection();
    ASSERT_EQ(code_of(save_scene(self, "scene after")), 0) << c.what;
    FileEvents events;
    EXPECT_EQ(code_of(save_policy(self, kPolicy, "policy after")), 2) << c.what;
    EXPECT_EQ(events.take(), c.events) << c.what;
    EXPECT_EQ(sb::read_file(kScene), "scene before") << c.what;
    EXPECT_EQ(sb::read_file(kPolicy), c.policy_before) << c.what;
  }
}

// Of two scene saves on one connection, only the last waits for the policy
// save: a failed policy save puts back what the last one replaced, the first
// one's bytes.
TEST_F(SceneUndoTest, OfTwoSceneSavesOnOneConnectionOnlyTheLastIsUndone) {
  sb::script_result("compilePolicy", {1});
  const std::string self = connection();
  sb::SyslogCatcher log;
  ASSERT_EQ(code_of(save_scene(self, "scene first")), 0);
  ASSERT_EQ(code_of(save_scene(self, "scene second")), 0);
  EXPECT_EQ(code_of(save_policy(self, kPolicy, "policy after")), 2);
  EXPECT_EQ(sb::read_file(kScene), "scene first");
  EXPECT_EQ(sb::read_file(kPolicy), std::nullopt);
  EXPECT_EQ(last_message(log, 6), kPutBackBoth);
}

// A process of `uid`'s, which waits until this goes, as the sender of calls.
class OtherUsersProcess {
 public:
  explicit OtherUsersProcess(unsigned uid) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      char c;
      while (::read(pipe[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(pipe[0]);
    end_ = pipe[1];
    if (pid_ < 0) throw std::runtime_error("fork");
    auto dir = proc::ProcessDir::open(pid_);
    if (!dir) throw std::runtime_error("cannot open the process's directory");
    if (!sb::await([&] { return dir->effective_uid().value_or(0) == uid; }))
      throw std::runtime_error("the process did not become uid " + std::to_string(uid));
    auto exe = proc::exe_path_of_pid(*dir);
    if (!exe) throw std::runtime_error("cannot read the process's program");
    sender_ = Sender{ProcessInfo{static_cast<std::uint32_t>(pid_), *exe, uid, {}},
                     std::make_shared<const proc::ProcessDir>(std::move(*dir))};
  }
  ~OtherUsersProcess() {
    ::close(end_);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherUsersProcess(const OtherUsersProcess&) = delete;
  OtherUsersProcess& operator=(const OtherUsersProcess&) = delete;

  const Sender& sender() const { return sender_; }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  Sender sender_;
};

// Root's scene save is kept first; then 257 connections of uid 1001's each
// save a scene of their own, one more than an owner's 256 kept at once: the
// first of uid 1001's goes, never root's, kept longer than all of them. So
// root's failed policy save still puts its scene and its policy file back.
TEST_F(SceneUndoTest, AnotherOwnersConnectionsBeyondItsBoundLeaveTheSaveOfRootsKept) {
  sb::script_result("compilePolicy", {1});
  const std::string root = connection();
  ASSERT_EQ(code_of(save_scene(root, "scene after")), 0);
  OtherUsersProcess other(1001);
  std::vector<std::string> others;
  sb::SyslogCatcher log;
  for (int i = 0; i <= 256; ++i) {
    others.push_back(connection());
    const std::string scene = kSceneDir + "/other-" + std::to_string(i) + ".json";
    ASSERT_EQ(code_of(call_from(other.sender(), "SaveJson", {scene, bytes_of("other's")}, others.back())), 0) << i;
  }
  EXPECT_EQ(messages(log, 4), std::vector<std::string>{"left " + kSceneDir +
                                                       "/other-0.json as saved: more than 256 connections of "
                                                       "processes of uid 1001 waited for their policy saves at once"});
  EXPECT_EQ(code_of(save_policy(root, kPolicy, "policy after")), 2);
  EXPECT_EQ(sb::read_file(kScene), "scene before");
  EXPECT_EQ(sb::read_file(kPolicy), std::nullopt);
  EXPECT_EQ(last_message(log, 6), kPutBackBoth);
  for (const std::string& connection : others) forget_scene_save(connection);
}

// A scene save whose kept bytes alone pass its owner's 32 MiB (what it replaced
// and what it wrote) is not kept: the save stays, whatever its policy save does.
TEST_F(SceneUndoTest, ASceneSaveBeyondItsOwnersBytesIsNotKept) {
  sb::script_result("compilePolicy", {1});
  const std::string before(std::size_t{17} << 20, 'b');
  const std::string after(std::size_t{16} << 20, 'a');
  sb::write_file(kScene, before);
  const std::string self = connection();
  sb::SyslogCatcher log;
  ASSERT_EQ(code_of(save_scene(self, after)), 0);
  const auto warnings = messages(log, 4);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("left " + kScene + " as saved: the scene saves of ") &&
              warnings[0].ends_with(" kept for their policy saves would hold more than 32 MiB"))
      << warnings[0];
  EXPECT_EQ(code_of(save_policy(self, kPolicy, "policy after")), 2);
  EXPECT_EQ(sb::read_file(kScene), after);
}

// The scene of what `taken` holds ("<none>": nothing).
std::string scene_of(const std::optional<FileWrite>& taken) { return taken ? taken->path : "<none>"; }

// The kept saves' bounds of bytes, small here: 100 bytes per owner, 250 in all.
// A kept save holds what it replaced and what it wrote.
TEST(KeptSceneSavesTest, ASaveThatDoesNotFitLetsGoOnlyOfItsOwnersOldestSaves) {
  KeptSceneSaves kept({8, 100, 250});
  using LetGo = std::vector<KeptSceneSaves::LetGo>;
  const std::string owner_bound = " kept for their policy saves would hold more than 100 bytes";
  const std::string all_bound = "the scene saves kept for their policy saves would hold more than 250 bytes in all";
  auto write = [](const std::string& scene, std::size_t replaced, std::size_t written) {
    FileWrite w;
    w.path = scene;
    if (replaced) w.before = std::string(replaced, 'x');
    w.left.st_size = static_cast<off_t>(written);
    return std::optional<FileWrite>(std::move(w));
  };
  auto kept_scene = [&](const std::string& connection) { return scene_of(kept.take(connection).write); };

  EXPECT_EQ(kept.keep(":1.1", "A", write("a1", 30, 10)), LetGo{});
  EXPECT_EQ(kept.keep(":1.2", "B", write("b1", 30, 10)), LetGo{});
  EXPECT_EQ(kept.keep(":1.3", "A", write("a2", 0, 40)), LetGo{});
  // A at 80 of its 100: its save kept longest goes for its third.
  EXPECT_EQ(kept.keep(":1.4", "A", write("a3", 20, 20)), (LetGo{{"a1", "the scene saves of A" + owner_bound}}));
  EXPECT_EQ(kept.bytes_of("A"), 80u);
  // Too large for an owner's bytes on its own: not kept, nothing else goes.
  EXPECT_EQ(kept.keep(":1.5", "A", write("a4", 60, 41)), (LetGo{{"a4", "the scene saves of A" + owner_bound}}));
  EXPECT_EQ(kept.bytes_of("A"), 80u);

  // C and D fill the rest of the 250 in all: D's own save kept longest goes
  // for D's next; B's and A's stay.
  EXPECT_EQ(kept.keep(":1.6", "C", write("c1", 50, 40)), LetGo{});
  EXPECT_EQ(kept.keep(":1.7", "D", write("d1", 20, 0)), LetGo{});
  EXPECT_EQ(kept.bytes(), 230u);
  EXPECT_EQ(kept.keep(":1.8", "D", write("d2", 30, 0)), (LetGo{{"d1", all_bound}}));
  EXPECT_EQ(kept.bytes(), 240u);
  // E keeps nothing: all are full and none of the saves is E's.
  EXPECT_EQ(kept.keep(":1.9", "E", write("e1", 20, 0)), (LetGo{{"e1", all_bound}}));
  EXPECT_EQ(kept.bytes_of("E"), 0u);
  // Nor does A's next, within its own 100 but more than letting go of all of
  // A's saves would free: A's saves stay.
  EXPECT_EQ(kept.keep(":1.10", "A", write("a5", 95, 0)), (LetGo{{"a5", all_bound}}));
  EXPECT_EQ(kept.bytes_of("A"), 80u);

  EXPECT_EQ(kept_scene(":1.1"), "<none>");
  EXPECT_EQ(kept_scene(":1.2"), "b1");
  EXPECT_EQ(kept_scene(":1.3"), "a2");
  EXPECT_EQ(kept_scene(":1.4"), "a3");
  EXPECT_EQ(kept_scene(":1.5"), "<none>");
  EXPECT_EQ(kept_scene(":1.6"), "c1");
  EXPECT_EQ(kept_scene(":1.7"), "<none>");
  EXPECT_EQ(scene_of(kept.forget(":1.8")), "d2");
  EXPECT_EQ(kept_scene(":1.9"), "<none>");
  EXPECT_EQ(kept_scene(":1.10"), "<none>");
  // Nothing stays of what was taken or forgotten.
  EXPECT_EQ(kept.bytes(), 0u);
  EXPECT_EQ(kept.bytes_of("A"), 0u);
  EXPECT_EQ(kept.connections(), 0u);
}

// The connections kept about are bounded by owner, 2 here: an owner's third
// lets go of that owner's connection kept longest (a device record's too),
// never another owner's, not even one kept longer (C's, kept first of all).
TEST(KeptSceneSavesTest, AnOwnersConnectionsBeyondItsBoundLetGoOnlyOfItsOwn) {
  KeptSceneSaves kept({2, 1000, 1000});
  using LetGo = std::vector<KeptSceneSaves::LetGo>;
  auto write = [](const std::string& scene) {
    FileWrite w;
    w.path = scene;
    w.before = std::string(10, 'x');
    return std::optional<FileWrite>(std::move(w));
  };
  EXPECT_EQ(kept.keep(":3.1", "C", write("c1")), LetGo{});
  EXPECT_EQ(kept.keep(":1.1", "A", write("a1")), LetGo{});
  EXPECT_EQ(kept.keep(":2.1", "B", write("b1")), LetGo{});
  EXPECT_EQ(kept.note_record_delivered(":2.2", "B"), LetGo{});
  EXPECT_EQ(kept.keep(":1.2", "A", write("a2")), LetGo{});
  EXPECT_EQ(kept.keep(":1.3", "A", write("a3")),
            (LetGo{{"a1", "more than 2 connections of A waited for their policy saves at once"}}));
  // B's third: its device record's connection, kept longest after b1, stays;
  // b1 goes.
  EXPECT_EQ(kept.keep(":2.3", "B", write("b3")),
            (LetGo{{"b1", "more than 2 connections of B waited for their policy saves at once"}}));
  EXPECT_EQ(kept.connections_of("A"), 2u);
  EXPECT_EQ(kept.connections_of("B"), 2u);
  EXPECT_EQ(kept.connections_of("C"), 1u);
  EXPECT_EQ(scene_of(kept.take(":3.1").write), "c1");
  EXPECT_EQ(kept.take(":1.1").write, std::nullopt);
  EXPECT_EQ(scene_of(kept.take(":1.2").write), "a2");
  EXPECT_EQ(scene_of(kept.take(":1.3").write), "a3");
  EXPECT_TRUE(kept.take(":2.2").record_delivered);
  EXPECT_EQ(scene_of(kept.take(":2.3").write), "b3");
  // A connection that delivered a record stays marked until it leaves.
  EXPECT_EQ(kept.connections(), 1u);
  EXPECT_EQ(kept.forget(":2.2"), std::nullopt);
  EXPECT_EQ(kept.connections(), 0u);
  EXPECT_EQ(kept.bytes(), 0u);
}

}  // namespace
}  // namespace pexar::daemon::testing
