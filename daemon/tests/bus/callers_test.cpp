// Who may change files: callers as different users, trusted programs with a
// tampered environment, a trusted program that is a script, a caller in another
// mount namespace, and a caller whose process is gone.
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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
  void install_trusted(const std::string& content) {
    fs::create_directories("/run/usr-sbin/upper");
    fs::create_directories("/run/usr-sbin/work");
    if (!overlaid_) {
      ASSERT_EQ(::mount("pexar-usr-sbin", "/usr/sbin", "overlay", 0,
                        "lowerdir=/usr/sbin,upperdir=/run/usr-sbin/upper,workdir=/run/usr-sbin/work"),
                0)
          << std::strerror(errno);
      overlaid_ = true;
    }
    std::ofstream(kTrusted, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(kTrusted, fs::perms(0755));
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

TEST_F(Callers, TrustedProgramInAnotherMountNamespaceIsRefused) {
  install_trusted(client_binary());
  sandbox::SyslogCatcher log;
  auto r = sandbox::run({"/usr/bin/unshare", "--mount", "--", kTrusted, "SaveJson", "s:" + kTarget, "ay:x"});
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(exists(kTarget));
  auto lines = lines_starting(log, 6, "pid ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" mnt ns check not passed"), std::string::npos) << lines[0];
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
