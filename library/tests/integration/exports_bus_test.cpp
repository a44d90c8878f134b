// The exports of libpexar_scene, called from a C program that links the built
// library, against the real daemon on a private system bus in the sandbox.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/pipe_writer.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "host_program.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = pexar::sandbox;
using pexar::testing::install_program;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kCall = PEXAR_SCENE_CALL;
const std::string kLibrary = PEXAR_SCENE_LIBRARY;
const std::string kSmAuthorize = PEXAR_SM_AUTHORIZE;

const std::string kDefaultScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kGlobalScene = "/etc/pexar-scene/scene/pexar-global.json";
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";
const std::string kDefaultPolicy = "/etc/zorv/policy/wyb-defender.json.policy";

std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }

bool journal_has(const std::string& prefix) {
  for (const auto& line : sb::journal())
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

class ExportsOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  void SetUp() override {
    sb::write_file(kGlobalScene, file(kData + "/pexar-global.json"));
    sb::write_file(kDefaultScene, file(kData + "/wyb-defender.json"));
    // The C program is listed in the default entry; tests of unlisted callers
    // take it out with unlist_caller().
    std::string callers = file(kData + "/policy_caller.json");
    callers.replace(callers.find("\"programs\": []"), 14, "\"programs\": [\"" + kCall + "\"]");
    sb::write_file(kCallerPolicy, callers);
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    // Unlisted callers are granted every module unless a test says otherwise.
    sb::write_file("/run/zorv-standin/state/tdv_permissions", "* * 1\n");
    DaemonOnBusTest::SetUp();
    sb::clear_journal();
  }

  void TearDown() override {
    stop_ = true;
    drain_.join();
    if (HasFailure()) {
      std::string lines;
      for (const auto& l : syslog_lines()) lines += "  " + l.raw + "\n";
      ADD_FAILURE() << "syslog:\n" << lines << "journal:\n"
                    << [] {
                         std::string j;
                         for (const auto& l : sb::journal()) j += "  " + l + "\n";
                         return j;
                       }();
    }
    DaemonOnBusTest::TearDown();
  }

  // Runs the C program with one export call and answers the number it printed.
  int call(const std::vector<std::string>& args, const sb::RunOptions& options = {},
           const std::string& program = kCall) {
    std::vector<std::string> argv{program};
    // PEXAR_TEST_VALGRIND=1 runs every call under valgrind's leak check.
    if (const char* v = std::getenv("PEXAR_TEST_VALGRIND"); v && std::string(v) == "1")
      argv.insert(argv.begin(), {"/usr/bin/valgrind", "-q", "--leak-check=full",
                                 "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"});
    argv.insert(argv.end(), args.begin(), args.end());
    last_ = sb::run(argv, options);
    EXPECT_EQ(last_.status, 0) << last_.err;
    return last_.out.empty() ? -99999 : std::stoi(last_.out);
  }

  std::vector<sb::LogLine> syslog_lines() {
    std::lock_guard lock(syslog_mutex_);
    return syslog_.lines();
  }
  bool logged(const std::string& line) {
    for (const auto& l : syslog_lines())
      if (l.message == line) return true;
    return false;
  }
  bool logged_starting(const std::string& prefix) {
    for (const auto& l : syslog_lines())
      if (l.message.rfind(prefix, 0) == 0) return true;
    return false;
  }

  void unlist_caller() { sb::write_file(kCallerPolicy, file(kData + "/policy_caller.json")); }

  void set_three_admin_mode() {
    std::string global = file(kGlobalScene);
    const auto at = global.find("\"enabled\": false");
    global.replace(at, 16, "\"enabled\": true");
    sb::write_file(kGlobalScene, global);
  }

  sb::SyslogCatcher syslog_;
  std::mutex syslog_mutex_;
  std::atomic<bool> stop_{false};
  // Keeps the log socket's queue drained while programs run: a writer blocks when
  // the queue of a datagram socket is full.
  std::thread drain_{[this] {
    while (!stop_) {
      syslog_lines();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }};
  sb::RunResult last_;
};

TEST_F(ExportsOnBus, PolicyIsRegeneratedAndHandedToTheFramework) {
  ASSERT_EQ(call({"set_module_status", "2", "1"}), 0) << last_.err;
  EXPECT_NE(file(kDefaultPolicy).find("filectl"), std::string::npos) << file(kDefaultPolicy);
  EXPECT_TRUE(journal_has("libzorvinterpreter compile"));
}

// A change whose policy save fails before anything of it reached the framework
// (the framework's policy directory is missing) answers its failure, and the
// daemon puts its scene save back: the scene file byte for byte as it was. The
// whole-policy hand-over of set_multi_module_status undoes nothing: its scene
// stays saved with the change.
TEST_F(ExportsOnBus, AChangeWhosePolicySaveFailsLeavesTheSceneAsItWas) {
  const std::string before = file(kDefaultScene);
  fs::remove_all("/etc/zorv/policy");
  // netctl (1), off in the scene, switched on.
  EXPECT_EQ(call({"set_module_status", "1", "1"}), -100);
  EXPECT_EQ(file(kDefaultScene), before);
  EXPECT_EQ(call({"get_module_status_from_json", "1"}), 0);
  EXPECT_TRUE(logged("put back " + kDefaultScene + " as it was before the change whose policy save failed"));

  EXPECT_EQ(call({"set_multi_module_status", "1", "1", "1"}), -100);
  EXPECT_EQ(call({"get_module_status_from_json", "1"}), 1);
}

// Two writers make the same change at once, in a fixed order: the first one's
// compile is held until the second one has saved the same bytes and waits in its
// own policy save (the daemon has written its policy file; its compile comes
// after the first one's); then the first one's compile fails and the second
// one's succeeds. The second writer answered 0, so its change stays: the first
// writer's save is no longer the file's last, and the daemon does not undo it,
// although the file holds the very bytes it saved. Scene, policy file and
// compiled policy agree.
TEST_F(ExportsOnBus, AFailedChangeNeverUndoesAnotherWritersSaveOfTheSameBytes) {
  // The side files exist, so that each policy save compiles once.
  sb::write_file("/etc/zorv/policy/for_scene.policy", "default");
  sb::write_file("/etc/zorv/policy/pexar-self-protect.json.policy", "self");
  const std::string gate = "/run/zorv-standin/results/compileInitPolicy";  // status 0: the initial compile
  fs::create_directories("/run/zorv-standin/results");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string before = file(kDefaultScene);
  auto writer = [] {
    return std::async(std::launch::async, [] { return sb::run({kCall, "set_module_status", "1", "1"}); });
  };
  auto running = [](std::future<sb::RunResult>& w) {
    return w.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  };
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };

  // The first compile, held at the gate until the test writes its result; let
  // go with a failure should the test end early.
  struct Held {
    int fd = -1;
    void release(const std::string& result) {
      EXPECT_EQ(::write(fd, result.data(), result.size()), static_cast<ssize_t>(result.size()));
      ::close(fd);
      fd = -1;
    }
    ~Held() {
      if (fd >= 0) release("1\n");
    }
  };
  std::future<sb::RunResult> first, second;  // waited for once the compile is let go
  Held first_compile;
  first = writer();
  sb::await([&] { return (first_compile.fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
            std::chrono::minutes(5), [&] { return running(first); });
  ASSERT_GE(first_compile.fd, 0) << "the first writer never reached its compile";
  // Later compiles read their result from a plain file.
  sb::write_file(gate + ".later", "0\n");
  ASSERT_EQ(::rename((gate + ".later").c_str(), gate.c_str()), 0);
  const std::string saved = file(kDefaultScene);
  ASSERT_NE(saved, before);
  const ino_t first_policy = inode(kDefaultPolicy);
  ASSERT_NE(first_policy, ino_t{0});

  second = writer();
  // Each save replaces its file with a new one: once the policy file is another,
  // the second writer has saved the scene and is in its policy save.
  ASSERT_TRUE(sb::await([&] { return inode(kDefaultPolicy) != first_policy; }, std::chrono::minutes(5),
                        [&] { return running(second); }))
      << "the second writer never reached its policy save";
  ASSERT_EQ(file(kDefaultScene), saved) << "the second writer saved other bytes";

  first_compile.release("1\n");
  const sb::RunResult failed = first.get();
  EXPECT_EQ(failed.out, "-100\n") << failed.err;
  const sb::RunResult succeeded = second.get();
  EXPECT_EQ(succeeded.out, "0\n") << succeeded.err;

  EXPECT_EQ(file(kDefaultScene), saved);
  EXPECT_EQ(call({"get_module_status_from_json", "1"}), 1);
  const std::string policy = file(kDefaultPolicy);
  EXPECT_NE(policy.find("\ndynamic bool netctl = true\n"), std::string::npos) << policy;
  const std::string compiled = file("/run/zorv-standin/state/interpreter.compiled");
  EXPECT_NE(compiled.find("== wyb-defender.json.policy\n" + policy + "\n"), std::string::npos) << compiled;
  EXPECT_TRUE(logged("left " + kDefaultScene +
                     " as it is: another save of it or of its policy file came after the change whose policy save "
                     "failed"));
}

TEST_F(ExportsOnBus, ArgumentErrorsAndModuleStatusGetters) {
  EXPECT_EQ(call({"set_module_status", "14", "1"}), -1);
  EXPECT_EQ(call({"set_module_status", "-1", "1"}), -1);
  EXPECT_EQ(call({"set_module_status", "2", "2"}), -100);
  EXPECT_TRUE(logged("Error: only exectl devctl netctl can set alarm status"));
  EXPECT_EQ(call({"set_module_status", "2", "4"}), 1);
  EXPECT_TRUE(logged("status invalid"));
  EXPECT_EQ(call({"set_module_status", "3", "1"}), 1);  // the scene has no kmodctl module
  EXPECT_TRUE(logged("error when get module "));
  EXPECT_EQ(file(kDefaultScene), file(kData + "/wyb-defender.json"));  // nothing saved

  // The framework status decides whether get_module_status reads the scene.
  sb::write_file("/sys/kernel/security/zorv/status", "0");
  EXPECT_EQ(call({"get_module_status", "2"}), 0);
  EXPECT_EQ(call({"get_module_status", "14"}), 0);
  sb::write_file("/sys/kernel/security/zorv/status", "1");
  EXPECT_EQ(call({"get_module_status", "2"}), 1);
  EXPECT_EQ(call({"get_module_status", "14"}), -1);
}

TEST_F(ExportsOnBus, FrameworkStatus) {
  for (const auto& [status, expected] : std::vector<std::pair<std::string, int>>{{"4", 4}, {"2", 2}, {"1", 0}}) {
    sb::write_file("/sys/kernel/security/zorv/status", status);
    EXPECT_EQ(call({"getstatus"}), expected) << status;
  }
  EXPECT_EQ(call({"setstatus", "1", "1"}), -1);
  EXPECT_NE(last_.err.find("invalid status parameter"), std::string::npos);
  EXPECT_EQ(call({"setstatus", "2", "3"}), -1);
  EXPECT_NE(last_.err.find("invalid effective time  parameter"), std::string::npos);
  EXPECT_EQ(call({"setstatus", "2", "1"}), 0) << last_.err;
  EXPECT_TRUE(journal_has("libzorv_status zorv_set_status_permanent 2"));
  EXPECT_EQ(call({"setstatus", "4", "2"}), 0);
  EXPECT_TRUE(journal_has("libzorv_status zorv_set_status_temporary 4"));
}

// A status query whose platform call does not return (the status stand-in reads a
// pipe nobody writes) read no status: both getters answer 0 as for a failed query,
// although the module is on, on the call that waits for the daemon's deadline and
// on the next one, which the daemon fails at once.
TEST_F(ExportsOnBus, AStatusQueryThatDoesNotReturnIsAFailedQuery) {
  const std::string status = "/sys/kernel/security/zorv/status";
  sb::write_file(status, "1");
  ASSERT_EQ(call({"get_module_status", "2"}), 1);
  for (const char* f : {"/run/zorv-standin/state/zorv_status.current", "/run/zorv-standin/state/zorv_status.permanent"})
    ::unlink(f);
  ASSERT_EQ(::unlink(status.c_str()), 0);
  ASSERT_EQ(::mkfifo(status.c_str(), 0644), 0);
  EXPECT_EQ(call({"get_module_status", "2"}), 0);
  EXPECT_TRUE(logged_starting("zorv_get_status: zorv_get_status did not return within 10 s"));
  EXPECT_EQ(call({"getstatus"}), 0);
  EXPECT_EQ(call({"get_module_status", "2"}), 0);
  EXPECT_TRUE(logged_starting("zorv_get_status: zorv_get_status has not returned from an earlier call"));

  // The stuck call gets its answer; the path holds a plain file again.
  const int fifo = sb::open_pipe_writer(status, std::chrono::minutes(2));
  ASSERT_GE(fifo, 0) << "the status query never opened the pipe";
  sb::write_file(status + ".new", "1\n");
  ASSERT_EQ(::rename((status + ".new").c_str(), status.c_str()), 0);
  EXPECT_EQ(::write(fifo, "1\n", 2), 2);
  ::close(fifo);
}

TEST_F(ExportsOnBus, TrustedHostWithLoaderVariableIsRefusedBeforeAnythingElse) {
  install_program(kCall, "/usr/sbin/pexar-monitor");
  sb::RunOptions preload;
  preload.env_add = {"LD_PRELOAD="};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"set_module_status", "0", "1"}, {"getstatus"}, {"get_sm_status"}, {"sm_add_authorized_caller", "NULL"}}) {
    EXPECT_EQ(call(args, preload, "/usr/sbin/pexar-monitor"), -4) << args[0];
  }
  EXPECT_TRUE(sb::journal().empty());  // no daemon method reached the platform
  EXPECT_EQ(file(kDefaultScene), file(kData + "/wyb-defender.json"));
  EXPECT_TRUE(logged("permission denied by caller env"));

  // The same host without the variable is served; an unlisted host with it too.
  EXPECT_EQ(call({"set_module_status", "0", "1"}, {}, "/usr/sbin/pexar-monitor"), 0) << last_.err;
  EXPECT_EQ(call({"set_module_status", "0", "0"}, preload), 0);
}

TEST_F(ExportsOnBus, ThreeAdministratorMode) {
  set_three_admin_mode();
  sb::RunOptions uid600, uid1000;
  uid600.uid = 600;
  uid1000.uid = 1000;
  // uid 600 is authorised by its id alone; another non-root user is not.
  EXPECT_EQ(call({"set_module_status", "0", "1"}, uid600), 0) << last_.err;
  EXPECT_TRUE(logged("is_authorized_caller: true"));
  EXPECT_EQ(call({"set_module_status", "0", "0"}, uid1000), -4);
  EXPECT_TRUE(logged("is_authorized_caller: false"));
  EXPECT_EQ(call({"setstatus", "2", "1"}, uid1000), -4);
  // Root is authorised when its program is in a caller-policy entry, else not.
  EXPECT_EQ(call({"set_module_status", "0", "3"}), 0) << last_.err;
  EXPECT_TRUE(logged("authorize_root: true"));
  unlist_caller();
  EXPECT_EQ(call({"set_module_status", "0", "0"}), -4);
  EXPECT_TRUE(logged("authorize_root: false"));
  EXPECT_EQ(call({"get_module_status_from_json", "0"}), 1);  // reading needs no authorisation

  // Mode off: root group is enough, another group is not.
  sb::write_file(kGlobalScene, file(kData + "/pexar-global.json"));
  EXPECT_EQ(call({"set_module_status", "0", "0"}, uid1000), -4);
  EXPECT_EQ(call({"get_module_status_from_json", "0"}), 1);
}

TEST_F(ExportsOnBus, PermissionQueryRefusesAnythingButOne) {
  unlist_caller();
  EXPECT_EQ(call({"set_module_status", "0", "2"}), 0) << last_.err;
  EXPECT_TRUE(journal_has("libvdsdk_module_authorize tdv_get_permission_bypid"));
  EXPECT_TRUE(logged("tdv_permission_check: true"));
  EXPECT_EQ(call({"get_module_status_from_json", "0"}), 2);  // the default scene
  sb::write_file("/run/zorv-standin/state/tdv_permissions", "* 1 0\n* * 1\n");
  const std::string before = file(kDefaultScene);
  EXPECT_EQ(call({"set_module_status", "0", "1"}), -4);  // exectl: permission 0
  EXPECT_TRUE(logged("tdv_permission_check: false"));
  EXPECT_EQ(file(kDefaultScene), before);
  EXPECT_EQ(call({"set_module_status", "1", "1"}), 0) << last_.err;  // netctl: permission 1
  // A failing platform check refuses as well.
  sb::script_result("tdv_get_permission_bypid", {-5});
  EXPECT_EQ(call({"set_module_status", "1", "0"}), -4);
}

TEST_F(ExportsOnBus, ListedCallerWorksOnItsEntrysSceneWithoutQueries) {
  sb::write_file("/run/zorv-standin/state/tdv_permissions", "* * 0\n");
  EXPECT_EQ(call({"set_module_status", "13", "1"}), 0) << last_.err;
  EXPECT_FALSE(journal_has("libvdsdk_module_authorize"));
  EXPECT_EQ(call({"get_module_status_from_json", "13"}), 1);
}

TEST_F(ExportsOnBus, SmCallersOnlyThroughTheAuthorisationTool) {
  install_program(kSmAuthorize, "/usr/sbin/sm-authorize");
  auto tool = [&](const std::string& symbol, const std::string& path) {
    last_ = sb::run({"/usr/sbin/sm-authorize", "call", kLibrary, symbol, path});
    return last_.out;
  };
  EXPECT_EQ(tool("pexar_scene_sm_add_authorized_caller", "/usr/bin/sm-tool-b"), "0\n") << last_.err;
  EXPECT_NE(file(kCallerPolicy).find("\"/usr/bin/sm-tool-b\""), std::string::npos) << file(kCallerPolicy);
  const std::string after_add = file(kCallerPolicy);
  EXPECT_EQ(tool("pexar_scene_sm_add_authorized_caller", "/usr/bin/sm-tool-b"), "0\n");  // already listed
  EXPECT_EQ(tool("pexar_scene_sm_remove_authorized_caller", "/usr/sbin/sm-authorize"), "-4\n");
  EXPECT_EQ(file(kCallerPolicy), after_add);
  EXPECT_EQ(tool("pexar_scene_sm_remove_authorized_caller", "/usr/bin/sm-tool-a"), "0\n");
  EXPECT_EQ(file(kCallerPolicy).find("\"/usr/bin/sm-tool-a\""), std::string::npos);

  // Any other program, root included, is refused and changes nothing.
  const std::string before = file(kCallerPolicy);
  EXPECT_EQ(call({"sm_add_authorized_caller", "/usr/bin/evil"}), -4);
  EXPECT_EQ(call({"sm_remove_authorized_caller", "/usr/bin/sm-tool-b"}), -4);
  EXPECT_EQ(call({"sm_add_authorized_caller", "NULL"}), -1);
  EXPECT_EQ(file(kCallerPolicy), before);
}

TEST_F(ExportsOnBus, SmRuleClosesRestrictedModules) {
  install_program(kSmAuthorize, "/usr/sbin/sm-authorize");
  auto init = sb::run({"/usr/sbin/sm-authorize", "init"});
  ASSERT_EQ(call({"get_sm_status"}), 1) << "sm-authorize init: " << init.out << init.err;
  // Listed in the entry "wyb_defender": restricted modules cannot be changed.
  EXPECT_EQ(call({"set_module_status", "13", "1"}), -4);  // kidctl
  EXPECT_TRUE(logged("wyb_defender policy operation prohibited due to security status"));
  EXPECT_EQ(call({"set_module_status", "2", "0"}), -4);       // filectl
  EXPECT_EQ(call({"get_module_status_from_json", "13"}), 0);  // reading is never refused
  EXPECT_EQ(call({"set_module_status", "0", "1"}), 0);        // exectl: not restricted
  // Unlisted: the same rule after the permission step.
  unlist_caller();
  EXPECT_EQ(call({"set_module_status", "13", "1"}), -4);
  EXPECT_TRUE(logged("module not in tdv auth type"));
  EXPECT_TRUE(logged("policy operation prohibited due to security status"));
  EXPECT_EQ(file(kDefaultScene).find("\"kidctl\": {\n      \"type\": \"kidctl\",\n      \"enabled\": true"),
            std::string::npos);
}

TEST_F(ExportsOnBus, WithoutTheDaemon) {
  daemon_.reset();
  EXPECT_EQ(call({"get_module_status_from_json", "0"}), 1);  // a bus failure is not a library error kind
  EXPECT_EQ(call({"set_module_status", "0", "1"}), 1);
  EXPECT_EQ(call({"get_sm_status"}), 0);
  EXPECT_EQ(call({"getstatus"}), 0);
  EXPECT_EQ(call({"get_module_status", "0"}), 0);
  EXPECT_EQ(call({"compile_init_policy"}), 1);
}

}  // namespace
