// The caller checks and path checks on their own, with hand-made processes,
// environments and directory trees.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <pexar/sandbox/testkit.hpp>

#include "pexar/daemon/checks.hpp"

using namespace pexar::daemon;
namespace fs = std::filesystem;

namespace {

bool logged(pexar::sandbox::SyslogCatcher& log, int severity, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.severity == severity && l.message == text) return true;
  return false;
}

std::string block(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += e + std::string(1, '\0');
  return out;
}

// A root directory below /run, which the sandbox keeps private.
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/scene");
    fs::create_directories(root_ + "-evil");
    std::ofstream(root_ + "/scene/a.json") << "{}";
    std::ofstream(root_ + "-evil/x.json") << "{}";
    std::ofstream("/run/outside.json") << "{}";
  }
  const std::string root_ = "/run/pexar-root";
  pexar::sandbox::SyslogCatcher log_;
};

}  // namespace

TEST(CallerEnvironment, DangerousVariablesAtTheStartOfAnEntry) {
  struct Case {
    std::string env;
    std::string_view want;
  };
  const Case cases[] = {
      {block({"PATH=/bin", "LD_PRELOAD="}), "LD_PRELOAD"},
      {block({"LD_AUDIT=x", "LD_PRELOAD=y"}), "LD_AUDIT"},  // the first entry decides
      {block({"LD_LIBRARY_PATH=/tmp"}), "LD_LIBRARY_PATH"},
      {block({"XLD_PRELOAD=1", "MY_LD_AUDIT=1"}), ""},
      {block({"LD_PRELOAD"}), ""},  // no "=": not a setting
      {std::string("A=1\0LD_AUDIT=1", 14), "LD_AUDIT"},  // the last entry counts without a final NUL
      {std::string("\0\0LD_PRELOAD=x", 14), "LD_PRELOAD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(find_dangerous_env(c.env), c.want) << c.env;
}

TEST(ScriptSignature, FoundAnywhereInOrder) {
  EXPECT_EQ(find_script_signature("\x7f" "ELF....../bin/sh...."), "/bin/sh");
  EXPECT_EQ(find_script_signature("/bin/bash and #!"), "#!");
  EXPECT_EQ(find_script_signature("x /usr/bin/python3 y"), "/usr/bin/python");
  EXPECT_EQ(find_script_signature("/usr/bin/ruby"), "/usr/bin/ruby");
  EXPECT_EQ(find_script_signature("\x7f" "ELF plain /bin/s h"), "");
}

TEST(PathComponents, WholeComponentsOnly) {
  EXPECT_TRUE(path_within("/etc/pexar-scene", "/etc/pexar-scene"));
  EXPECT_TRUE(path_within("/etc/pexar-scene/scene", "/etc/pexar-scene"));
  EXPECT_FALSE(path_within("/etc/pexar-scene-evil", "/etc/pexar-scene"));
  EXPECT_FALSE(path_within("/etc", "/etc/pexar-scene"));
  EXPECT_TRUE(has_parent_component("/sys/kernel/security/zorv/../x"));
  EXPECT_TRUE(has_parent_component("/a/b/.."));
  EXPECT_FALSE(has_parent_component("/sys/kernel/security/zorv/..x"));
  EXPECT_FALSE(has_parent_component("/sys/kernel/security/zorv/a..b/./c"));
  EXPECT_EQ(file_name_of("/etc/pexar-scene/scene/.."), "");
  EXPECT_EQ(file_name_of("/etc/pexar-scene/scene/"), "scene");
  EXPECT_EQ(file_name_of("/etc/pexar-scene/./x.json/."), "x.json");
  EXPECT_EQ(file_name_of("/"), "");
}

TEST_F(PathChecks, WriteForm) {
  auto ok = check_path_in_root(root_ + "/scene/new.json", root_);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(*ok, root_ + "/scene");

  struct Case {
    std::string path;
    std::string refusal;
  };
  const Case cases[] = {
      {"/run/pexar", "path not in allowed directory"},
      {"/etc/passwd", "path not in allowed directory"},
      {root_ + "/missing/x.json", "parent directory inaccessible: No such file or directory (os error 2)"},
      {root_ + "/../outside.json", "access denied: write path traversal detected"},
      {root_ + "-evil/x.json", "access denied: write path traversal detected"},
  };
  for (const auto& c : cases) {
    auto r = check_path_in_root(c.path, root_);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text, c.refusal) << c.path;
  }
  EXPECT_TRUE(logged(log_, 3, "Write path traversal detected: parent of " + root_ + "/../outside.json resolved to /run"));
}

TEST_F(PathChecks, ReadForm) {
  fs::create_symlink("/run/outside.json", root_ + "/scene/out-link.json");
  fs::create_symlink(root_ + "/scene/a.json", root_ + "/scene/in-link.json");
  auto ok = check_read_path_in_root(root_ + "/scene/./../scene/a.json", root_);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, root_ + "/scene/a.json");
  auto in_link = check_read_path_in_root(root_ + "/scene/in-link.json", root_);
  ASSERT_TRUE(in_link.has_value());
  EXPECT_EQ(*in_link, root_ + "/scene/a.json");

  struct Case {
    std::string path;
    std::string refusal;
  };
  const Case cases[] = {
      {"/etc/passwd", "path not in allowed directory"},
      {root_ + "/scene/missing.json", "file not found or invalid: No such file or directory (os error 2)"},
      {root_ + "/scene/out-link.json", "access denied: path traversal detected"},
      {root_ + "/../outside.json", "access denied: path traversal detected"},
      {root_ + "-evil/x.json", "access denied: path traversal detected"},
  };
  for (const auto& c : cases) {
    auto r = check_read_path_in_root(c.path, root_);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text, c.refusal) << c.path;
  }
  EXPECT_TRUE(logged(log_, 3, "Path traversal detected: " + root_ + "/scene/out-link.json resolved to /run/outside.json"));
}

TEST(Namespaces, OwnProcessMatchesProcessOneInTheSandbox) {
  auto ns = read_system_namespaces();
  ASSERT_TRUE(ns.has_value());
  set_system_namespaces(*ns);
  auto self = pexar::proc::ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  auto same = check_caller_namespaces(*self);
  ASSERT_TRUE(same.has_value()) << same.error().long_form();
  EXPECT_TRUE(*same);
}

TEST(Namespaces, NotRecordedYetIsAnError) {
  if (system_namespaces()) GTEST_SKIP() << "recorded by an earlier test in this process";
  auto self = pexar::proc::ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  auto same = check_caller_namespaces(*self);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message(), "ns info not loaded");
}

TEST(SmCaller, OnlyTheFirstSmEntryCountsAndABrokenPolicyIsAnError) {
  const std::string me = fs::read_symlink("/proc/self/exe").string();
  const ProcessInfo caller{static_cast<std::uint32_t>(::getpid()), me, 1000, {}};

  auto entry = [](const std::string& name, const std::string& program) {
    return "{\"name\":\"" + name + "\",\"programs\":[\"" + program +
           "\"],\"packages\":[],\"scene_file\":{\"policy_path\":\"p\",\"policy_zive_path\":\"z\"}}";
  };
  auto policy = [](std::initializer_list<std::string> entries) {
    std::string out = "{\"scene\":[";
    for (const auto& e : entries) out += (out.back() == '[' ? "" : ",") + e;
    return out + "]}";
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no caller policy file
    std::optional<bool> answer;       // nothing: an error with `error`
    std::string error;
  };
  const Case cases[] = {
      {"listed", policy({entry("sm_enhancement", me)}), true, ""},
      {"listed under another scene only", policy({entry("defender", me)}), false, ""},
      {"no entries", policy({}), false, ""},
      {"second sm entry ignored", policy({entry("sm_enhancement", "/usr/bin/other"), entry("sm_enhancement", me)}),
       false, ""},
      {"other entries before the first sm entry", policy({entry("defender", "/x"), entry("sm_enhancement", me)}),
       true, ""},
      {"the path must match whole", policy({entry("sm_enhancement", me + "/")}), false, ""},
      {"no file", std::nullopt, std::nullopt, "failed to check caller identity: failed to load caller policy"},
      {"not a policy", "{\"scene\":", std::nullopt,
       "failed to check caller identity: when deserializing loaded json bytes to policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(std::string(kCallerPolicyPath).c_str());
    if (c.file) pexar::sandbox::write_file(std::string(kCallerPolicyPath), *c.file);
    auto got = listed_as_sm_caller(caller);
    if (c.answer) {
      ASSERT_TRUE(got.has_value()) << got.error().long_form();
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

}

TEST(SmCaller, AnInterpretersClaimedScriptNeverCounts) {
  auto ns = read_system_namespaces();
  ASSERT_TRUE(ns.has_value());
  set_system_namespaces(*ns);
  auto self = pexar::proc::ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  const std::string listed = "/usr/bin/sm-settings";
  pexar::sandbox::write_file(std::string(kCallerPolicyPath),
                             "{\"scene\":[{\"name\":\"sm_enhancement\",\"programs\":[\"" + listed +
                                 "\"],\"packages\":[],\"scene_file\":{\"policy_path\":\"p\",\"policy_zive_path\":\"z\"}}]}");
  const Sender sender{{static_cast<std::uint32_t>(::getpid()), "/usr/bin/python3.11", 1000, listed},
                      std::make_shared<const pexar::proc::ProcessDir>(std::move(*self))};
  pexar::sandbox::SyslogCatcher log;
  auto got = check_sm_caller(sender);
  ASSERT_TRUE(got.has_value()) << got.error().long_form();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(logged(log, 3,
                     "Security alert: ProcessInfo(" + std::to_string(::getpid()) +
                         ", \"/usr/bin/python3.11\", 1000, script \"/usr/bin/sm-settings\") names the sm caller "
                         "/usr/bin/sm-settings on its command line only; a script path there is not trusted"));
}

TEST(SmFiles, TheSmRuleCoversTheTemporaryNamesOfItsFiles) {
  EXPECT_TRUE(is_sm_scene_file(kSmSceneFile));
  EXPECT_TRUE(is_sm_scene_file("/etc/pexar-scene/scene/.sm.json.tmp-0a9z8y"));
  EXPECT_FALSE(is_sm_scene_file("/etc/pexar-scene/scene/.sm.zive.json.tmp-0a9z8y"));
  EXPECT_FALSE(is_sm_scene_file("/etc/pexar-scene/scene/a.json"));
  EXPECT_TRUE(is_sm_policy_file(kSmPolicyFile));
  EXPECT_TRUE(is_sm_policy_file("/etc/zorv/policy/.sm.json.policy.tmp-abcdef"));
  EXPECT_FALSE(is_sm_policy_file("/etc/zorv/policy/sm.zive.json.policy"));
}

TEST(LoginDefs, UidMinIsReadAsTheShadowToolsReadIt) {
  struct Case {
    std::string text;
    std::uint32_t uid_min;
  };
  const Case cases[] = {
      {"", 1000},
      {"UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", 1000},
      {"UID_MIN 500\n", 500},
      {"UID_MIN 1200", 1200},                       // no line break at the end
      {"   UID_MIN\t750 \t\r\n", 750},            // blanks around
      {"UID_MIN=5000\n", 1000},                    // '=' sets nothing apart: another name
      {"UID_MIN 500\nUID_MIN=5000\n", 500},        // ... which leaves the setting before it
      {"UID_MIN = 5000\n", 1000},                  // '=' in the value: malformed
      {"UID_MIN \"800\"\n", 800},                  // a quoted value
      {"#UID_MIN 500\n", 1000},                    // a comment
      {"  # UID_MIN 500\nUID_MIN 600\n", 600},     // a comment after blanks
      {"UID_MIN 500\nUID_MIN 700\n", 700},         // the last setting counts
      {"UID_MIN 500\nUID_MIN x\n", 1000},          // ... also when it is malformed
      {"UID_MIN 500 # ordinary users\n", 1000},    // words after the value: malformed
      {"UID_MIN -5\n", 1000},
      {"UID_MIN 0x1f4\n", 500},                    // hexadecimal
      {"UID_MIN 0X1F4\n", 500},
      {"UID_MIN 0750\n", 488},                     // octal
      {"UID_MIN 0\n", 0},
      {"UID_MIN 0758\n", 1000},                    // not an octal digit
      {"UID_MIN 0x\n", 1000},
      {"UID_MIN 1f4\n", 1000},
      {"UID_MIN\n", 1000},                         // no value
      {"UID_MIN 4294967295\n", 1000},              // the invalid user id
      {"UID_MIN 0xffffffff\n", 1000},
      {"UID_MIN 99999999999999999999\n", 1000},
      {"UID_MINIMUM 500\nSYS_UID_MIN 100\n", 1000}, // other names
      // Each row below as Debian 12's useradd reads it, run against a login.defs
      // of that text (the uid it gives a new user, or its refusal).
      {"UID_MIN \"5000\" # local\n", 5000},        // the value ends at a quote
      {"UID_MIN \"5000\n", 5000},                  // ... also with no closing quote
      {"UID_MIN \" 5000\"\n", 5000},               // blanks within the quotes
      {"UID_MIN \t\"\t 5000\"x\n", 5000},          // a run of blanks and quotes before it
      {"UID_MIN 5000\"abc\n", 5000},               // what follows a quote is cut
      {"UID_MIN \"5000 \"\n", 1000},               // a blank after the number
      {"UID_MIN 5000 \"x\"\n", 1000},
      {"UID_MIN \"500\" # older site\nUID_MAX 999\n", 500},
      {"UID_MIN +5000\n", 5000},                    // a sign
      {"UID_MIN -0\n", 0},
      {"UID_MIN +-5000\n", 1000},
      {"UID_MIN \v5000\n", 5000},                   // blanks before a number
      {"UID_MIN\v5000\n", 1000},                    // ... but not between name and value
      {"UID_MIN 5000\v\f\n", 5000},                 // blanks at the end of a line
      {"UID_MIN 5000\nUID_MIN\n", 5000},            // a name alone sets nothing
      {"UID_MIN 5000\nUID_MIN \t\n", 5000},
      {"UID_MIN 5000\nUID_MIN \"\"\n", 1000},       // an empty value does
      {"UID_MIN \"\"\n", 1000},
      {"UID_MIN 5000abc\n", 1000},
      {"UID_MIN 5000 6000\n", 1000},
      {std::string("UID_MIN 5000\0x\n", 15), 5000}, // a NUL byte ends the line
      {std::string("\0UID_MIN 5000\n", 14), 1000},
      // A line read in parts of at most 1023 bytes, the next part as a line of its own.
      {"#" + std::string(1022, 'x') + "UID_MIN 5000\n", 5000},
      {"#" + std::string(1023, 'x') + "UID_MIN 5000\n", 1000},
      {"UID_MIN" + std::string(1015, ' ') + "5000\n", 5},
      {"UID_MIN" + std::string(1016, ' ') + "5000\n", 1000},
      // Numbers that useradd cuts to 32 bits stay at the default here, as -5 does
      // above (useradd reads it as 4294967291 and refuses it, above UID_MAX);
      // useradd reads these as 0, 0, 5000, and refuses the last.
      {"UID_MIN -4294967296\n", 1000},
      {"UID_MIN 4294967296\n", 1000},
      {"UID_MIN 4294972296\n", 1000},
      {"UID_MIN 18446744073709551615\n", 1000},
      // A UID_MIN above UID_MAX, which useradd refuses ("Invalid configuration:
      // UID_MIN (70000), UID_MAX (60000)"), keeps the default; one equal to it
      // is taken. Each row as Debian 12's useradd reads it, as above.
      {"UID_MIN 70000\n", 1000},                   // no UID_MAX line: 60000
      {"UID_MIN 60001\n", 1000},
      {"UID_MIN 60000\n", 60000},
      {"UID_MIN 4294967294\n", 1000},
      {"UID_MIN 0xfffffffe\n", 1000},
      {"UID_MIN 5000\nUID_MAX 4000\n", 1000},      // above the UID_MAX line
      {"UID_MAX 4000\nUID_MIN 4000\n", 4000},      // equal, in either order
      {"UID_MIN 70000\nUID_MAX 80000\n", 70000},
      {"UID_MIN 4294967294\nUID_MAX 4294967294\n", 4294967294u},
      {"UID_MIN 5000\nUID_MAX 4000\nUID_MAX 6000\n", 5000},  // the last UID_MAX counts
      {"UID_MIN 2000\nUID_MAX 0x7d0\n", 2000},     // read as UID_MIN is
      {"UID_MIN 70000\nUID_MAX -1\n", 70000},      // cut to 32 bits: 4294967295
      {"UID_MIN 500\nUID_MAX 4294967296\n", 1000}, // ... 0
      {"UID_MIN 0\nUID_MAX 4294967296\n", 0},
      {"UID_MIN 70000\nUID_MAX x\n", 1000},        // UID_MAX no number: 60000
      {"UID_MIN 70000\nUID_MAX 99999999999999999999\n", 1000},
      {"UID_MIN 65000\nUID_MAX \"\"\n", 1000},
      {"UID_MIN 65000\nUID_MAX\n", 1000},          // a name alone sets nothing
      {"UID_MIN 5000\nUID_MAX 4000 # site\n", 5000},  // words after it: no number, 60000
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uid_min(c.text), c.uid_min) << c.text;
}

// The trusted-caller rules on a hand-made process directory: a trusted program
// whose environment cannot be read, that lives in another pid, mount or user
// namespace than process 1, or whose process its own (non-root) user may be
// steering (under a system call filter as an ordinary user, stopped, traced) is
// refused with its line; one that passes those is held to its bus connections
// next, which only the service can count.
TEST(TrustedCaller, UnreadableEnvironmentOtherNamespacesAndSteeredProcessesAreRefused) {
  auto ns = read_system_namespaces();
  ASSERT_TRUE(ns.has_value());
  set_system_namespaces(*ns);
  // Ordinary users from uid 995 (the sandbox's own /etc; read once per process,
  // and every test case runs in a process of its own).
  pexar::sandbox::write_file(std::string(kLoginDefsPath), "# users\nUID_MIN\t\t\t 995\nUID_MAX\t\t\t60000\n");
  const std::string dir = "/run/fake-process";
  // A status text: state letter, tracer, seccomp mode, effective user.
  auto status = [](const std::string& state, int tracer, int seccomp, int uid) {
    const std::string u = std::to_string(uid);
    return "Name:\tlightdm\nState:\t" + state + "\nTracerPid:\t" + std::to_string(tracer) + "\nUid:\t" + u + "\t" +
           u + "\t" + u + "\t" + u + "\nNoNewPrivs:\t1\nSeccomp:\t" + std::to_string(seccomp) + "\n";
  };
  const std::string sleeping = status("S (sleeping)", 0, 0, 1000);
  struct Case {
    const char* what;
    bool environ_readable;
    std::string pid_ns, mnt_ns, user_ns;
    std::string status;
    bool allowed;      // false: refused; true: reaches the count of its connections
    std::string line;  // the refusal's line, at `severity`
    int severity;
  };
  const Case cases[] = {
      {"environment unreadable", false, ns->pid_ns, ns->mnt_ns, ns->user_ns, sleeping, false,
       "Failed to read environ for pid 4242: Is a directory (os error 21)", 3},
      {"another pid namespace", true, "pid:[1]", ns->mnt_ns, ns->user_ns, sleeping, false,
       "pid 4242 pid ns check not passed", 6},
      {"another mount namespace", true, ns->pid_ns, "mnt:[1]", ns->user_ns, sleeping, false,
       "pid 4242 mnt ns check not passed", 6},
      {"another user namespace", true, ns->pid_ns, ns->mnt_ns, "user:[1]", sleeping, false,
       "pid 4242 user ns check not passed", 6},
      {"uid 1000 under a system call filter", true, ns->pid_ns, ns->mnt_ns, ns->user_ns,
       status("S (sleeping)", 0, 2, 1000), false,
       "Security alert: Caller pid 4242 (/usr/sbin/lightdm) runs under a system call filter as uid 1000", 3},
      {"uid 995, the first ordinary user, under a system call filter", true, ns->pid_ns, ns->mnt_ns, ns->user_ns,
       status("S (sleeping)", 0, 2, 995), false,
       "Security alert: Caller pid 4242 (/usr/sbin/lightdm) runs under a system call filter as uid 995", 3},
      // A system user's filter was set by whoever started it as that user.
      {"uid 990, a system user, under a system call filter", true, ns->pid_ns, ns->mnt_ns, ns->user_ns,
       status("S (sleeping)", 0, 2, 990), true, "", 0},
      {"uid 994, a system user, under a system call filter", true, ns->pid_ns, ns->mnt_ns, ns->user_ns,
       status("S (sleeping)", 0, 2, 994), true, "", 0},
      // A stop changes nothing the count rests on: it goes on to the count.
      {"uid 990 stopped under a filter", true, ns->pid_ns, ns->mnt_ns, ns->user_ns, status("T (stopped)", 0, 2, 990),
       true, "", 0},
      {"uid 1000 stopped", true, ns->pid_ns, ns->mnt_ns, ns->user_ns, status("T (stopped)", 0, 0, 1000), true, "", 0},
      {"uid 1000 traced", true, ns->pid_ns, ns->mnt_ns, ns->user_ns, status("S (sleeping)", 77, 0, 1000), false,
       "Security alert: Caller pid 4242 (/usr/sbin/lightdm) is traced by pid 77", 3},
      {"uid 1000 in a tracing stop", true, ns->pid_ns, ns->mnt_ns, ns->user_ns, status("t (tracing stop)", 77, 0, 1000),
       false, "Security alert: Caller pid 4242 (/usr/sbin/lightdm) is traced by pid 77", 3},
      // Only root can have filtered, stopped or traced a process of root's.
      {"root under a filter, stopped and traced", true, ns->pid_ns, ns->mnt_ns, ns->user_ns,
       status("t (tracing stop)", 77, 2, 0), true, "", 0},
      {"all as process 1's", true, ns->pid_ns, ns->mnt_ns, ns->user_ns, sleeping, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir + "/ns");
    std::ofstream(dir + "/stat") << std::ifstream("/proc/self/stat").rdbuf();  // a size-0 file: read, not copied
    fs::create_symlink("/usr/sbin/lightdm", dir + "/exe");
    std::ofstream(dir + "/maps") << "";
    std::ofstream(dir + "/status") << c.status;
    std::ofstream(dir + "/cgroup") << "0::/\n";
    if (c.environ_readable)
      std::ofstream(dir + "/environ") << block({"PATH=/usr/bin"});
    else
      fs::create_directories(dir + "/environ");
    fs::create_symlink(c.pid_ns, dir + "/ns/pid");
    fs::create_symlink(c.mnt_ns, dir + "/ns/mnt");
    fs::create_symlink(c.user_ns, dir + "/ns/user");
    auto process = pexar::proc::ProcessDir::open_path(dir, 4242);
    ASSERT_TRUE(process.has_value());
    const Sender sender{{4242, "/usr/sbin/lightdm", 1000, {}},
                        std::make_shared<const pexar::proc::ProcessDir>(std::move(*process))};
    pexar::sandbox::SyslogCatcher log;
    auto got = check_caller_auth(sender);
    if (c.allowed) {
      ASSERT_FALSE(got.has_value());
      // Every check passed up to the count, which needs a bus (none here).
      EXPECT_EQ(got.error().message(), "failed to count the caller's bus connections");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().long_form();
    EXPECT_FALSE(*got);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(log, c.severity, c.line)) << c.line;
    }
  }
}

// A program outside the trusted list is judged by its user id alone: the two
// privileged ids pass, every other id (the system accounts below 600 included)
// is refused, without a look at the process and without a line.
TEST(UntrustedCaller, OnlyUserIdsZeroAndSixHundredPass) {
  struct Case {
    std::uint32_t uid;
    bool allowed;
  };
  const Case cases[] = {{0, true},  {1, false},    {2, false},     {100, false},   {300, false},  {598, false},
                        {599, false}, {600, true}, {601, false}, {1000, false}, {65534, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid));
    pexar::sandbox::SyslogCatcher log;
    const Sender sender{{4242, "/usr/local/bin/some-tool", c.uid, {}}, nullptr, 0};
    auto got = check_caller_auth(sender);
    ASSERT_TRUE(got.has_value()) << got.error().long_form();
    EXPECT_EQ(*got, c.allowed);
    EXPECT_TRUE(log.lines().empty());
  }
}
