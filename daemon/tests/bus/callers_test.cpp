// Who may change files: callers as different users, trusted programs with a
// tampered environment, a trusted program that is a script, a caller in another
// mount namespace, a caller whose process is gone, a connection lent to a child
// while its opener became a trusted program, a trusted program running a library
// that hid its loader variable, and an interpreter that rewrote its command line.
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <pexar/daemon/checks.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrusted = "/usr/sbin/lightdm";

class Callers : public DaemonOnBusTest {
 protected:
  // Makes /usr/sbin writable for this sandbox only (an overlay whose upper layer
  // lives in the sandbox's /run) and puts `content` at the trusted program's path.
  void install_trusted(const std::string& content, const std::string& path = kTrusted) {
    fs::create_directories("/run/usr-sbin/upper");
    fs::create_directories("/run/usr-sbin/work");
    if (!overlaid_) {
      ASSERT_EQ(::mount("pexar-usr-sbin", "/usr/sbin", "overlay", 0,
                        "lowerdir=/usr/sbin,upperdir=/run/usr-sbin/upper,workdir=/run/usr-sbin/work"),
                0)
          << std::strerror(errno);
      overlaid_ = true;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, fs::perms(0755));
  }
  static std::string client_binary() {
    std::ifstream in(kClient, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override {
    DaemonOnBusTest::TearDown();
    if (overlaid_) ::umount2("/usr/sbin", MNT_DETACH);
  }
  bool overlaid_ = false;
};

const std::string kTarget = "/etc/pexar-scene/scene/by-caller.json";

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
      EXPECT_NE(lines[0].find("holds no bus connection of its own"), std::string::npos) << lines[0];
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

TEST_F(Callers, ConnectionATrustedProgramHandsToAnotherProcessIsNotCreditedToIt) {
  // The trusted program connects, hands a copy of its socket to another process
  // (a forked child, or one that receives it through a UNIX socket) and keeps its
  // own; the other process calls on it. With a preloaded library that hid its
  // variable and unmapped its code, the library's other segments give it away
  // first.
  install_trusted(client_binary());
  const std::string library = PEXAR_UNMAPPING_PRELOAD;
  struct Case {
    const char* how;
    bool preload;
    std::string alert;
  };
  const Case cases[] = {
      {"fork", false, " shares its bus connection with pid "},
      {"scm", false, " shares its bus connection with pid "},
      {"fork", true, " has foreign code mapped: " + fs::canonical(library).string()},
      {"scm", true, " has foreign code mapped: " + fs::canonical(library).string()},
  };
  const std::vector<std::vector<std::string>> calls = {{"SaveJson", "s:" + kTarget, "ay:handed"},
                                                       {"ZorvSetStatusPermanent", "i:0"}};
  for (const auto& c : cases) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(c.how) + (c.preload ? " from a library " : " ") + call[0]);
      sandbox::SyslogCatcher log;
      std::vector<std::string> args;
      if (c.preload) args = {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"};
      args.insert(args.end(), {kTrusted, "--hand-over", c.how, kClient});
      args.insert(args.end(), call.begin(), call.end());
      auto r = client(args, 1000u, {}, "/usr/bin/env");
      EXPECT_EQ(r.out, "i 3\n") << r.err;
      auto alerts = await_lines(log, 3, "Security alert: Caller pid ");
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_NE(alerts[0].find(c.alert), std::string::npos) << alerts[0];
    }
  }
  EXPECT_FALSE(exists(kTarget));
  // The trusted program calling on its own connection, held by it alone, passes.
  EXPECT_EQ(client({"SaveJson", "s:" + kTarget, "ay:own"}, 1000u, {}, kTrusted).out, "i 0\n");
  EXPECT_EQ(sandbox::read_file(kTarget), "own");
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
