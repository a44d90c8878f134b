// The sandbox itself: what every daemon and library test relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pexar/sandbox/testkit.hpp"

namespace sb = pexar::sandbox;

// Inside the sandbox the fixed system paths are private directories, the zorv status file reads
// "0", the device files exist and are empty, and a file written under /etc/pexar-scene reads back.
TEST(Sandbox, GivesPrivateFixedPathsAndTheZorvTree) {
  ASSERT_TRUE(sb::inside());
  for (const char* dir : {"/etc/pexar-scene/scene", "/etc/pexar-scene/data", "/etc/zorv/policy",
                          "/sys/kernel/security/zorv/devctl", "/run/zorv-standin"})
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  EXPECT_EQ(sb::read_file("/sys/kernel/security/zorv/status"), "0");
  EXPECT_EQ(sb::read_file("/sys/kernel/security/zorv/devctl/device_info"), "");
  EXPECT_EQ(sb::read_file("/sys/kernel/security/zorv/pexar_devctl/policy_deliver"), "");
  sb::write_file("/etc/pexar-scene/scene/written.json", "{}");
  EXPECT_EQ(sb::read_file("/etc/pexar-scene/scene/written.json"), "{}");
}

// This passes only because cases run in declaration order and each gets a new sandbox; run alone,
// it proves nothing.
TEST(Sandbox, EachCaseStartsFresh) {
  // The case above wrote this file in its own sandbox.
  EXPECT_FALSE(std::filesystem::exists("/etc/pexar-scene/scene/written.json"));
}

// Process 1 shares this process's pid and mount namespaces, so the sandbox has its own init, and
// the test process is not that init.
TEST(Sandbox, ProcessOneIsTheSandboxesOwn) {
  EXPECT_EQ(std::filesystem::read_symlink("/proc/1/ns/pid"),
            std::filesystem::read_symlink("/proc/self/ns/pid"));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/1/ns/mnt"),
            std::filesystem::read_symlink("/proc/self/ns/mnt"));
  EXPECT_NE(::getpid(), 1);
}

TEST(Sandbox, TestUsersHaveAccountsAndSetprivWorks) {
  for (unsigned uid : {600u, 1000u}) {
    // The uid option sets the user the command runs as; id -u must print that uid and a newline.
    auto r = sb::run({"/usr/bin/id", "-u"}, {.uid = uid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(uid) + "\n");
    EXPECT_EQ(sb::run({"/usr/bin/getent", "passwd", std::to_string(uid)}).status, 0);
  }
}

TEST(Sandbox, SyslogLinesReachTheCatcher) {
  sb::SyslogCatcher catcher;
  // The catcher is created first and must end up with exactly one line, of severity 3, which is
  // what user.err means in syslog.
  auto r = sb::run({"/usr/bin/logger", "-u", "/run/syslog", "-p", "user.err", "-t", "probe",
                    "hello sandbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& lines = catcher.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 3);
  EXPECT_NE(lines[0].raw.find("hello sandbox"), std::string::npos);
}
