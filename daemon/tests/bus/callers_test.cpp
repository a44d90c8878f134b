// Who may change files: callers as different users, trusted programs with a
// tampered environment, a trusted program that is a script, a caller in another
// mount namespace, a caller whose process is gone, a connection lent to a child
// while its opener became a trusted program, a trusted program running a library
// that hid its loader variable, and an interpreter that rewrote its command line.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <pexar/daemon/checks.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
namespace fs = std::filesystem;

namespace {

class Callers : public TrustedProgramTest {};

const std::string kTarget = "/etc/pexar-scene/scene/by-caller.json";

// Processes of uid 1000 that hold `total` descriptors in all (copies of one, as
// many in each as its limit allows), until this is destroyed.
class DescriptorFlood {
 public:
  // Descriptors of one open file, or (`sockets`) of as many UNIX sockets, each
  // connected to another.
  explicit DescriptorFlood(std::size_t total, bool sockets = false) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    const std::size_t per_process = static_cast<std::size_t>(lim.rlim_max) - 1024;
    for (std::size_t left = total; left > 0;) {
      const std::size_t n = std::min(left, per_process);
      left -= n;
      int ready[2], hold[2];
      if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        const int base = ::open("/dev/null", O_RDONLY);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || base < 0) ::_exit(1);
        int pair[2];
        for (std::size_t i = 0; i < n; i += sockets ? 2 : 1)
          if (sockets ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 : ::dup(base) < 0) ::_exit(2);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0)
          ::_exit(3);
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
        char c;
        while (::read(hold[0], &c, 1) != 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      ::close(ready[1]);
      ::close(hold[0]);
      holders_.push_back({pid, hold[1]});
      char c;
      const bool up = ::read(ready[0], &c, 1) == 1;
      ::close(ready[0]);
      if (!up) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        holders_.pop_back();
        const std::size_t started = holders_.size();
        release();
        throw std::runtime_error("a flooding process failed to take its descriptors (status " +
                                 std::to_string(status) + ") after " + std::to_string(started) + " processes");
      }
    }
  }
  ~DescriptorFlood() { release(); }

 private:
  void release() {
    for (const auto& h : holders_) ::close(h.second);
    for (const auto& h : holders_) ::waitpid(h.first, nullptr, 0);
    holders_.clear();
  }
  std::vector<std::pair<pid_t, int>> holders_;
};

// The system calls every thread of process `pid` enters while `work` runs on
// another thread, by number (the process is traced meanwhile).
std::map<long, long> syscalls_during(pid_t pid, const std::function<void()>& work) {
  std::map<long, long> counts;
  std::set<pid_t> tracees;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(task_dir)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE) != 0) continue;
    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    tracees.insert(tid);
  }
  std::set<pid_t> stopped(tracees);  // each stops at once; resumed below when it reports
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  std::set<pid_t> parked;  // held stopped once the work is done
  while (parked.size() < tracees.size()) {
    bool any = false;
    for (pid_t tid : std::set<pid_t>(tracees)) {
      if (parked.count(tid)) continue;
      int status = 0;
      const pid_t got = ::waitpid(tid, &status, __WALL | WNOHANG);
      if (got == 0) {
        if (done && stopped.count(tid) == 0) {
          ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
          stopped.insert(tid);
        }
        continue;
      }
      any = true;
      if (got < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
        tracees.erase(tid);
        continue;
      }
      int deliver = 0;
      const int sig = WSTOPSIG(status);
      const int event = status >> 16;
      if (sig == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY)
          ++counts[static_cast<long>(info.entry.nr)];
      } else if (event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
        tracees.insert(static_cast<pid_t>(child));
      } else if (event != PTRACE_EVENT_STOP) {
        deliver = sig;  // a signal for the process: passed on
      }
      if (done && deliver == 0) {
        parked.insert(tid);
        continue;
      }
      stopped.erase(tid);
      ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    if (!any) std::this_thread::yield();
  }
  worker.join();
  for (pid_t tid : parked) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return counts;
}

// Directory listings, opens and link reads: what reading other processes'
// descriptor tables in /proc takes.
long proc_reading_calls(const std::map<long, long>& counts) {
  long n = 0;
  for (long nr : {long{SYS_openat}, long{SYS_getdents64}, long{SYS_readlinkat}}) {
    auto it = counts.find(nr);
    if (it != counts.end()) n += it->second;
  }
  return n;
}

}  // namespace

TEST_F(Callers, UntrustedProgramsByUserId) {
  sandbox::SyslogCatcher log;
  struct Case {
    std::optional<unsigned> uid;
    const char* save_reply;
  };
  const Case cases[] = {{std::nullopt, "i 0\n"}, {600u, "i 0\n"}, {1000u, "i 3\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid ? *c.uid : 0);
    ::unlink(kTarget.c_str());
    auto r = client({"SaveJson", "s:" + kTarget, "ay:written"}, c.uid);
    EXPECT_EQ(r.out, c.save_reply) << r.err;
    EXPECT_EQ(exists(kTarget), std::string(c.save_reply) == "i 0\n");
    // Reading needs no trusted caller.
    sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
    EXPECT_EQ(client({"LoadJson", "s:/etc/pexar-scene/scene/read.json"}, c.uid).out,
              "ay 0000000002000000000000007b7d\n");
  }
  // The refusal of an untrusted program writes no line.
  EXPECT_TRUE(lines_starting(log, 3, "save_json").empty());
}

TEST_F(Callers, TrustedProgramPassesForAnyUserWithACleanEnvironment) {
  install_trusted(client_binary());
  auto r = client({"SaveJson", "s:" + kTarget, "ay:trusted"}, 1000u, {}, kTrusted);
  EXPECT_EQ(r.out, "i 0\n") << r.err;
  EXPECT_EQ(sandbox::read_file(kTarget), "trusted");
}

TEST_F(Callers, TrustedProgramWithALoaderVariableIsRefused) {
  install_trusted(client_binary());
  sandbox::SyslogCatcher log;
  auto r = client({"SaveJson", "s:" + kTarget, "ay:x"}, 1000u, {"LD_PRELOAD="}, kTrusted);
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(exists(kTarget));
  auto alerts = lines_starting(log, 3, "Security alert: Caller pid ");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find(" has dangerous env var: LD_PRELOAD"), std::string::npos) << alerts[0];
}

TEST_F(Callers, TrustedProgramThatIsAScriptIsRefused) {
  sandbox::SyslogCatcher log;
  // A program whose first bytes hold a script signature: the client with "#!" in
  // the unused padding of its ELF identification.
  std::string patched = client_binary();
  ASSERT_GT(patched.size(), 16u);
  patched[9] = '#';
  patched[10] = '!';
  install_trusted(patched);
  auto r = client({"SaveJson", "s:" + kTarget, "ay:x"}, 1000u, {}, kTrusted);
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(exists(kTarget));
  EXPECT_EQ(lines_starting(log, 6, "Detected script signature"),
            std::vector<std::string>{"Detected script signature '#!' in file: /usr/sbin/lightdm"});
  EXPECT_EQ(lines_starting(log, 3, "Security alert: Whitelisted caller"),
            std::vector<std::string>{"Security alert: Whitelisted caller /usr/sbin/lightdm is detected as a script file!"});
}

TEST_F(Callers, ScriptRunByAnInterpreterUnderATrustedNameIsRefused) {
  // The caller is python3 running /usr/sbin/lightdm: the program lookup refuses it.
  install_trusted(
      "#!/usr/bin/python3\n"
      "import ctypes\n"
      "sd = ctypes.CDLL('libsystemd.so.0')\n"
      "bus = ctypes.c_void_p()\n"
      "assert sd.sd_bus_open_system(ctypes.byref(bus)) >= 0\n"
      "assert sd.sd_bus_set_method_call_timeout(bus, ctypes.c_uint64(300000000)) >= 0\n"
      "err = (ctypes.c_char * 64)()\n"
      "reply = ctypes.c_void_p()\n"
      "r = sd.sd_bus_call_method(bus, b'com.vardo.PexarScene', b'/com/vardo/PexarScene', b'com.vardo.PexarScene',\n"
      "                          b'SaveJson', err, ctypes.byref(reply), b'say', b'" + kTarget + "', ctypes.c_int(0))\n"
      "assert r >= 0\n"
      "code = ctypes.c_int()\n"
      "sd.sd_bus_message_read(reply, b'i', ctypes.byref(code))\n"
      "print('i', code.value)\n");
  sandbox::SyslogCatcher log;
  auto r = client({}, 1000u, {}, kTrusted);
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(exists(kTarget));
  EXPECT_EQ(lines_starting(log, 3, "save_json: failed to query dbus query sender: ").size(), 1u);
}

TEST_F(Callers, TrustedProgramInAnotherNamespaceIsRefused) {
  install_trusted(client_binary());
  struct Case {
    std::vector<std::string> unshare;
    std::string line;  // the level-1 line after "pid <pid>"
  };
  const Case cases[] = {
      {{"--mount"}, " mnt ns check not passed"},
      {{"--pid", "--fork"}, " pid ns check not passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sandbox::SyslogCatcher log;
    std::vector<std::string> args{"/usr/bin/unshare"};
    args.insert(args.end(), c.unshare.begin(), c.unshare.end());
    for (const std::string& a : {std::string("--"), std::string(kTrusted), std::string("SaveJson"), "s:" + kTarget,
                                 std::string("ay:x")})
      args.push_back(a);
    auto r = sandbox::run(args);
    EXPECT_EQ(r.out, "i 3\n") << r.err;
    EXPECT_FALSE(exists(kTarget));
    auto lines = lines_starting(log, 6, "pid ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
  }
}

TEST_F(Callers, CallerWhoseProcessIsGoneIsRefused) {
  sandbox::SyslogCatcher log;
  // The connecting process exits before the call is made from its child.
  auto r = client({"--orphan", "/run/orphan.out", "SaveJson", "s:" + kTarget, "ay:x"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = await_lines(log, 3, "save_json: failed to query dbus query sender: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error when get exe path by pid"), std::string::npos) << lines[0];
  EXPECT_FALSE(exists(kTarget));
}

TEST_F(Callers, ConnectionLentToAChildIsNotCreditedToTheProgramItsOpenerBecame) {
  // The opener of the connection execs a trusted program and the child calls on
  // the inherited connection: the bus names the trusted program's process, which
  // holds no connection of its own (or, with --keep-fd, only the inherited one).
  const std::string sm_tool = "/usr/sbin/sm-authorize";
  install_trusted(client_binary());
  install_trusted(client_binary(), sm_tool);
  sandbox::write_file(std::string(pexar::daemon::kSmSceneFile), "{}");
  sandbox::write_file(std::string(pexar::daemon::kSmPolicyFile), "sm");
  struct Case {
    unsigned uid;
    std::string program;
    std::vector<std::string> call;
    std::string snake;
  };
  const Case cases[] = {
      {1000u, kTrusted, {"SaveJson", "s:" + kTarget, "ay:borrowed"}, "save_json"},
      {1000u, kTrusted, {"ZorvSetStatusPermanent", "i:0"}, "zorv_set_status_permanent"},
      {600u, sm_tool, {"ClearSmPolicy"}, "clear_sm_policy"},
  };
  for (const auto& c : cases) {
    for (bool keep_fd : {false, true}) {
      SCOPED_TRACE(c.call[0] + (keep_fd ? " (socket kept across the exec)" : ""));
      sandbox::SyslogCatcher log;
      std::vector<std::string> args{"--lend", c.program};
      if (keep_fd) args.push_back("--keep-fd");
      args.insert(args.end(), c.call.begin(), c.call.end());
      auto r = client(args, c.uid);
      EXPECT_EQ(r.out, "i 3\n") << r.err;
      auto lines = await_lines(log, 3, c.snake + ": failed to query dbus query sender: ");
      ASSERT_EQ(lines.size(), 1u);
      // What was found is said: the inherited socket, or no socket to the bus daemon.
      const std::string found = keep_fd ? "holds no bus connection of its own: its socket to the bus daemon, descriptor "
                                        : "holds no bus connection of its own: it holds no socket connected to the bus "
                                          "daemon";
      EXPECT_NE(lines[0].find(found), std::string::npos) << lines[0];
      if (keep_fd) {
        EXPECT_NE(lines[0].find(", is not close-on-exec (kept across an exec)"), std::string::npos) << lines[0];
      }
    }
  }
  EXPECT_FALSE(exists(kTarget));
  EXPECT_TRUE(exists(std::string(pexar::daemon::kSmSceneFile)));
  EXPECT_TRUE(exists(std::string(pexar::daemon::kSmPolicyFile)));
  // The trusted program calling on its own connection still passes.
  auto r = client({"SaveJson", "s:" + kTarget, "ay:own"}, 1000u, {}, kTrusted);
  EXPECT_EQ(r.out, "i 0\n") << r.err;
  EXPECT_EQ(sandbox::read_file(kTarget), "own");
}

TEST_F(Callers, TrustedProgramRunningAPreloadedLibraryThatHidItsVariableIsRefused) {
  install_trusted(client_binary());
  sandbox::SyslogCatcher log;
  // The library renames LD_PRELOAD in the process's own environment block as it
  // loads. env(1) sets the variable for the trusted program alone.
  const std::string library = PEXAR_HIDING_PRELOAD;
  auto r = client({"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0", kTrusted, "SaveJson",
                   "s:" + kTarget, "ay:x"},
                  1000u, {}, "/usr/bin/env");
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(exists(kTarget));
  auto alerts = lines_starting(log, 3, "Security alert: Caller pid ");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find(" has foreign code mapped: " + fs::canonical(library).string()), std::string::npos)
      << alerts[0];
  // The daemon serves on: the same program without the library passes.
  EXPECT_EQ(client({"SaveJson", "s:" + kTarget, "ay:clean"}, 1000u, {}, kTrusted).out, "i 0\n");
}

TEST_F(Callers, InterpreterThatRewritesItsCommandLineToAnSmCallerGetsNoSmAccess) {
  if (!exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 on this machine";
  const std::string listed = "/usr/bin/sm-settings";
  sandbox::write_file(std::string(pexar::daemon::kCallerPolicyPath),
                      "{\"scene\":[{\"name\":\"sm_enhancement\",\"programs\":[\"" + listed +
                          "\"],\"packages\":[],\"scene_file\":{\"policy_path\":\"p\",\"policy_zive_path\":\"z\"}}]}");
  const std::string sm(pexar::daemon::kSmSceneFile);
  sandbox::write_file(sm, "{\"sm\":1}");
  // The script overwrites its own argument area (/proc/self/mem) so that its
  // command line reads "/usr/bin/python3 <listed sm caller>", then calls.
  const std::string script =
      "import ctypes, sys\n"
      "f = open('/proc/self/stat').read()\n"
      "f = f[f.rindex(')') + 2:].split()\n"
      "start, end = int(f[45]), int(f[46])\n"
      "claim = b'/usr/bin/python3\\0" + listed + "\\0'\n"
      "with open('/proc/self/mem', 'r+b', buffering=0) as m:\n"
      "    m.seek(start); m.write(claim.ljust(end - start, b'\\0'))\n"
      "assert open('/proc/self/cmdline', 'rb').read().split(b'\\0')[1] == claim.split(b'\\0')[1]\n"
      "sd = ctypes.CDLL('libsystemd.so.0')\n"
      "bus = ctypes.c_void_p()\n"
      "assert sd.sd_bus_open_system(ctypes.byref(bus)) >= 0\n"
      "assert sd.sd_bus_set_method_call_timeout(bus, ctypes.c_uint64(300000000)) >= 0\n"
      "err = (ctypes.c_char * 64)()\n"
      "reply = ctypes.c_void_p()\n"
      "args = [b's', b'" + sm + "'] if sys.argv[1] == 'load' else [b'say', b'" + sm + "', ctypes.c_int(1), b'x']\n"
      "member = b'LoadJson' if sys.argv[1] == 'load' else b'SaveJson'\n"
      "r = sd.sd_bus_call_method(bus, b'com.vardo.PexarScene', b'/com/vardo/PexarScene', b'com.vardo.PexarScene',\n"
      "                          member, err, ctypes.byref(reply), *args)\n"
      "assert r >= 0\n"
      "if sys.argv[1] == 'load':\n"
      "    p = ctypes.c_void_p(); n = ctypes.c_size_t()\n"
      "    sd.sd_bus_message_read_array(reply, ctypes.c_char(b'y'), ctypes.byref(p), ctypes.byref(n))\n"
      "    print('ay', ctypes.string_at(p, n.value).hex())\n"
      "else:\n"
      "    code = ctypes.c_int(); sd.sd_bus_message_read(reply, b'i', ctypes.byref(code)); print('i', code.value)\n";
  struct Case {
    unsigned uid;
    const char* mode;
  };
  for (const Case& c : {Case{1000u, "load"}, Case{600u, "save"}}) {
    SCOPED_TRACE(c.mode);
    sandbox::SyslogCatcher log;
    sandbox::RunOptions options;
    options.uid = c.uid;
    auto r = sandbox::run({"/usr/bin/python3", "-c", script, c.mode}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::string(c.mode) == "load")
      EXPECT_EQ(failure_of(load_reply_of(r.out)), "3 no sm permission") << r.out;
    else
      EXPECT_EQ(r.out, "i 3\n");
    auto alerts = await_lines(log, 3, "Security alert: ProcessInfo(");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("script \"" + listed + "\") names the sm caller " + listed), std::string::npos)
        << alerts[0];
  }
  EXPECT_EQ(sandbox::read_file(sm), "{\"sm\":1}");
}

TEST_F(Callers, LeftoverTemporaryCopyOfTheSmSceneIsGuardedLikeTheSceneItself) {
  sandbox::write_file(std::string(pexar::daemon::kCallerPolicyPath), "{\"scene\":[]}");
  const std::string leftover = "/etc/pexar-scene/scene/.sm.json.tmp-a1b2c3";
  sandbox::write_file(leftover, "{\"secret\":1}");
  auto r = client({"LoadJson", "s:" + leftover}, 1000u);
  EXPECT_EQ(failure_of(load_reply_of(r.out)), "3 no sm permission") << r.out;
}

TEST_F(Callers, CallerInAnotherNetworkNamespaceIsStillIdentified) {
  // Its sockets live in its own network namespace, where they are looked up.
  auto r = sandbox::run({"/usr/bin/unshare", "--net", "--", kClient, "SaveJson", "s:" + kTarget, "ay:netns"});
  EXPECT_EQ(r.out, "i 0\n") << r.err;
  EXPECT_EQ(sandbox::read_file(kTarget), "netns");
}

TEST_F(Callers, SmToolRunningForeignCodeIsRefusedWhateverItsUser) {
  // The sm tool is let in by its path and uid 600 alone: its environment and its
  // mapped code are still looked at, as a trusted program's are.
  const std::string sm_tool = "/usr/sbin/sm-authorize";
  install_trusted(client_binary(), sm_tool);
  const std::string library = PEXAR_HIDING_PRELOAD;
  struct Case {
    std::vector<std::string> env_args;  // run through env(1) before the tool
    std::string alert;
  };
  const Case cases[] = {
      {{"LD_LIBRARY_PATH=/nonexistent"}, " has dangerous env var: LD_LIBRARY_PATH"},
      {{"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"},
       " has foreign code mapped: " + fs::canonical(library).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert);
    sandbox::write_file(std::string(pexar::daemon::kSmSceneFile), "{}");
    sandbox::write_file(std::string(pexar::daemon::kSmPolicyFile), "sm");
    sandbox::SyslogCatcher log;
    std::vector<std::string> args = c.env_args;
    args.push_back(sm_tool);
    args.push_back("ClearSmPolicy");
    auto r = client(args, 600u, {}, "/usr/bin/env");
    EXPECT_EQ(r.out, "i 3\n") << r.err;
    EXPECT_TRUE(exists(std::string(pexar::daemon::kSmSceneFile)));
    EXPECT_TRUE(exists(std::string(pexar::daemon::kSmPolicyFile)));
    auto alerts = lines_starting(log, 3, "Security alert: Caller pid ");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(c.alert), std::string::npos) << alerts[0];
  }
  // The same tool with a clean environment switches sm off.
  auto r = client({"ClearSmPolicy"}, 600u, {}, sm_tool);
  EXPECT_EQ(r.out, "i 0\n") << r.err;
  EXPECT_FALSE(exists(std::string(pexar::daemon::kSmSceneFile)));
  EXPECT_FALSE(exists(std::string(pexar::daemon::kSmPolicyFile)));
}

TEST_F(Callers, SmToolPathInNamespacesOfTheCallersOwnIsRefused) {
  // uid 600 enters a user and a mount namespace of its own and bind-mounts a
  // program of its choice (a copy of the test client) at the tool's path there:
  // the daemon reads that path as the caller's program, but the caller's
  // namespaces are not process 1's.
  const std::string sm_tool = "/usr/sbin/sm-authorize";
  install_trusted("not the program that calls", sm_tool);
  sandbox::write_file(std::string(pexar::daemon::kSmSceneFile), "{}");
  sandbox::write_file(std::string(pexar::daemon::kSmPolicyFile), "sm");
  sandbox::SyslogCatcher log;
  auto r = client({"--bind-in-own-namespaces", kClient, sm_tool, sm_tool, "ClearSmPolicy"}, 600u);
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_TRUE(exists(std::string(pexar::daemon::kSmSceneFile)));
  EXPECT_TRUE(exists(std::string(pexar::daemon::kSmPolicyFile)));
  const auto refusals = await_lines(log, 3, "refuse to clear sm policy, ");
  ASSERT_EQ(refusals.size(), 1u) << everything_logged(log);
  EXPECT_TRUE(refusals[0].starts_with("refuse to clear sm policy, caller runs in other namespaces than process 1: "
                                      "caller is ProcessInfo("))
      << refusals[0];
  EXPECT_NE(refusals[0].find(", \"" + sm_tool + "\", 600"), std::string::npos) << refusals[0];
  const auto ns_lines = lines_starting(log, 6, "pid ");
  ASSERT_EQ(ns_lines.size(), 1u) << everything_logged(log);
  EXPECT_TRUE(ns_lines[0].ends_with(" mnt ns check not passed")) << ns_lines[0];
}

TEST_F(Callers, ConnectionATrustedProgramHandsOnIsCreditedUnlessItRunsForeignCode) {
  // The trusted program connects, hands a copy of its socket to another process
  // (a forked child, or one that receives it through a UNIX socket) and keeps its
  // own; the other process calls on it. Handing on is the program's own doing:
  // served. Done by a preloaded library that hid its variable and unmapped its
  // code, the library's other segments give it away.
  install_trusted(client_binary());
  const std::string library = PEXAR_UNMAPPING_PRELOAD;
  const std::string alert = " has foreign code mapped: " + fs::canonical(library).string();
  const std::vector<std::vector<std::string>> calls = {{"SaveJson", "s:" + kTarget, "ay:handed"},
                                                       {"ZorvSetStatusPermanent", "i:0"}};
  for (const char* how : {"fork", "scm"}) {
    for (bool preload : {false, true}) {
      for (const auto& call : calls) {
        SCOPED_TRACE(std::string(how) + (preload ? " from a library " : " ") + call[0]);
        ::unlink(kTarget.c_str());
        sandbox::SyslogCatcher log;
        std::vector<std::string> args;
        if (preload) args = {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"};
        args.insert(args.end(), {kTrusted, "--hand-over", how, kClient});
        args.insert(args.end(), call.begin(), call.end());
        auto r = client(args, 1000u, {}, "/usr/bin/env");
        EXPECT_EQ(r.out, preload ? "i 3\n" : "i 0\n") << r.err;
        if (call[0] == "SaveJson") {
          EXPECT_EQ(exists(kTarget), !preload);
        }
        if (!preload) continue;
        auto alerts = await_lines(log, 3, "Security alert: Caller pid ");
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_NE(alerts[0].find(alert), std::string::npos) << alerts[0];
      }
    }
  }
}

TEST_F(Callers, ConnectionOpenedBeforeAnExecIntoATrustedProgramIsNotCreditedToIt) {
  // A process connects and forks; it then execs a trusted program, which opens a
  // bus connection of its own, and the child calls on the first connection. The
  // bus names the trusted program's process for both connections; it holds one.
  // The child may also have stopped it or frozen it in a cgroup it was given:
  // the count is the same.
  install_trusted(client_binary());
  ASSERT_TRUE(fs::is_directory("/sys/fs/cgroup/freezer")) << "this machine's kernel has no freezer mounted there";
  const std::string freezer = make_own_cgroup("/sys/fs/cgroup/freezer", "pexar-callers-");
  ASSERT_FALSE(freezer.empty()) << std::strerror(errno);
  // Delegated to uid 1000, as a service manager hands a user its own cgroups.
  for (const char* file : {"", "/cgroup.procs", "/freezer.state"})
    ASSERT_EQ(::chown((freezer + file).c_str(), 1000, 1000), 0) << file;
  const std::vector<std::vector<std::string>> calls = {{"SaveJson", "s:" + kTarget, "ay:swapped"},
                                                       {"ZorvSetStatusPermanent", "i:0"}};
  struct Mode {
    std::vector<std::string> options;
    const char* alert;
  };
  const Mode modes[] = {
      {{}, " (/usr/sbin/lightdm) has 2 bus connections opened in its name and holds 1 of its own"},
      {{"--stop"}, " (/usr/sbin/lightdm) has 2 bus connections opened in its name and holds 1 of its own"},
      {{"--freeze", freezer}, " (/usr/sbin/lightdm) has 2 bus connections opened in its name and holds 1 of its own"},
  };
  for (const Mode& mode : modes) {
    for (const auto& call : calls) {
      SCOPED_TRACE(call[0] + " " + mode.alert);
      sandbox::SyslogCatcher log;
      std::vector<std::string> args{"--lend", kTrusted, "--own-bus"};
      args.insert(args.end(), mode.options.begin(), mode.options.end());
      args.insert(args.end(), call.begin(), call.end());
      auto r = client(args, 1000u);
      EXPECT_EQ(r.out, "i 3\n") << r.err;
      auto alerts = await_lines(log, 3, "Security alert: Caller pid ");
      EXPECT_EQ(alerts.size(), 1u);
      for (const auto& alert : alerts) EXPECT_TRUE(alert.ends_with(mode.alert)) << alert;
    }
  }
  EXPECT_FALSE(exists(kTarget));
  // The programs have ended: their cgroup is empty.
  for (int i = 0; i < 600000 && ::rmdir(freezer.c_str()) != 0; ++i) ::usleep(1000);
}

TEST_F(Callers, TrustedProgramsWithAWorkerOrTwoConnectionsOfTheirOwnAreServed) {
  install_trusted(client_binary());
  struct Case {
    const char* how;
    const char* replies;
  };
  // A worker child that inherited the program's socket and keeps it; two
  // connections opened by the program, each called on; a second connection
  // connected and not yet authenticated; run by uid 1000 and by root.
  for (std::optional<unsigned> uid : {std::optional<unsigned>(1000u), std::optional<unsigned>()}) {
    for (const Case& c :
         {Case{"--worker", "i 0\n"}, Case{"--twice", "i 0\ni 0\n"}, Case{"--half-open", "i 0\n"}}) {
      SCOPED_TRACE(std::string(c.how) + (uid ? " as uid 1000" : " as root"));
      ::unlink(kTarget.c_str());
      auto r = client({c.how, "SaveJson", "s:" + kTarget, "ay:" + std::string(c.how)}, uid, {}, kTrusted);
      EXPECT_EQ(r.out, c.replies) << r.err;
      EXPECT_EQ(sandbox::read_file(kTarget), c.how);
    }
  }
}

TEST_F(Callers, ListedSmCallerRunningAPreloadedLibraryGetsNoSmAccess) {
  const std::string listed = "/usr/sbin/sm-settings";
  install_trusted(client_binary(), listed);
  sandbox::write_file(std::string(pexar::daemon::kCallerPolicyPath),
                      "{\"scene\":[{\"name\":\"sm_enhancement\",\"programs\":[\"" + listed +
                          "\"],\"packages\":[],\"scene_file\":{\"policy_path\":\"p\",\"policy_zive_path\":\"z\"}}]}");
  const std::string sm(pexar::daemon::kSmSceneFile);
  sandbox::write_file(sm, "{\"sm\":1}");
  ::chmod(sm.c_str(), 0600);
  const std::string library = PEXAR_HIDING_PRELOAD;
  sandbox::SyslogCatcher log;
  auto r = client({"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0", listed, "LoadJson", "s:" + sm},
                  1000u, {}, "/usr/bin/env");
  EXPECT_EQ(failure_of(load_reply_of(r.out)), "3 no sm permission") << r.out << r.err;
  auto alerts = await_lines(log, 3, "Security alert: Caller pid ");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find(" has foreign code mapped: " + fs::canonical(library).string()), std::string::npos)
      << alerts[0];
  // The same program without the library reads it.
  EXPECT_EQ(failure_of(load_reply_of(client({"LoadJson", "s:" + sm}, 1000u, {}, listed).out)), "data");
}

TEST_F(Callers, ARootConnectionKeptByAProcessThatBecameAnotherUserCountsForNothing) {
  // The process joins the bus as root, drops to uid 1000 and calls on the root
  // connection: the bus still records uid 0 for it.
  sandbox::SyslogCatcher log;
  auto r = client({"--drop-to", "1000", "SaveJson", "s:" + kTarget, "ay:dropped"});
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(exists(kTarget));
  auto lines = await_lines(log, 3, "save_json: failed to query dbus query sender: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" runs as uid 1000, its connection was opened as uid 0"), std::string::npos) << lines[0];
}

TEST_F(Callers, RootsTrustedEditWalksNoSocketTableWhateverSocketsOtherUsersHold) {
  install_trusted(client_binary());
  const std::vector<std::string> edit{"SaveJson", "s:" + kTarget, "ay:edit"};
  EXPECT_EQ(client(edit, std::nullopt, {}, kTrusted).out, "i 0\n");  // the daemon's threads have started
  DescriptorFlood flood(40000, true);
  // Root's first call on a new connection: identified and its own bus
  // connections counted by examining its sockets alone. The kernel's socket
  // diagnostics, whose every answer (read with recvfrom) comes from a walk of
  // all the sockets uid 1000 holds, are not asked.
  sandbox::RunResult r;
  const auto calls = syscalls_during(daemon_->pid(), [&] { r = client(edit, std::nullopt, {}, kTrusted); });
  EXPECT_EQ(r.out, "i 0\n") << r.err;
  EXPECT_EQ(calls.count(SYS_recvfrom) ? calls.at(SYS_recvfrom) : 0, 0);
  EXPECT_GT(calls.count(SYS_pidfd_getfd) ? calls.at(SYS_pidfd_getfd) : 0, 0);
}

TEST_F(Callers, TrustedCallsCostTheSameAndAreServedWhateverDescriptorsOtherUsersHold) {
  install_trusted(client_binary());
  const std::vector<std::string> edit{"SaveJson", "s:" + kTarget, "ay:edit"};
  // The same trusted edit, on a connection of its own each time.
  auto traced_edit = [&] {
    sandbox::RunResult r;
    const long calls = proc_reading_calls(syscalls_during(daemon_->pid(), [&] { r = client(edit, 1000u, {}, kTrusted); }));
    EXPECT_EQ(r.out, "i 0\n") << r.err;
    return calls;
  };
  EXPECT_EQ(client(edit, 1000u, {}, kTrusted).out, "i 0\n");  // the daemon's threads have started
  const long quiet = traced_edit();
  long flooded = 0;
  {
    // 20,000 descriptors: reading them would take one link read each.
    DescriptorFlood flood(20000);
    flooded = traced_edit();
  }
  EXPECT_LT(flooded, quiet + 1000) << "quiet " << quiet;
  // More than 2^20 descriptors in all: trusted calls are served, as root and as uid 1000.
  DescriptorFlood flood(1200000);
  for (std::optional<unsigned> uid : {std::optional<unsigned>(1000u), std::optional<unsigned>()}) {
    SCOPED_TRACE(uid ? "uid 1000" : "root");
    ::unlink(kTarget.c_str());
    auto r = client(edit, uid, {}, kTrusted);
    EXPECT_EQ(r.out, "i 0\n") << r.err;
    EXPECT_EQ(sandbox::read_file(kTarget), "edit");
  }
}
