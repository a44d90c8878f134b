// pexar-sandbox-syslog: help is help, the sandbox's socket is taken only inside
// the sandbox, and an existing socket is never replaced.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "pexar/sandbox/testkit.hpp"

namespace pexar::sandbox {
namespace {

namespace fs = std::filesystem;

// PEXAR_BINARY_DIR is a compile-time definition giving the listener's build directory.
const std::string kListener = std::string(PEXAR_BINARY_DIR) + "/pexar-sandbox-syslog";
// A listener that wrongly starts listening never ends by itself: the refusals
// run under a generous limit so that such a fault fails instead of hanging.
const std::string kLimit = "/usr/bin/timeout";
// The listener's default socket, which these tests expect it to take only inside the sandbox.
constexpr const char* kSocket = "/run/syslog";
// Renaming this file makes inside() answer false.
constexpr const char* kMarker = "/run/pexar-sandbox/active";

// strncpy leaves the last byte zero, and longer paths are cut off. The paths used here are short.
sockaddr_un address(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  return addr;
}

// True only when the whole datagram went out. It fails when nothing is bound at path.
bool send_line(const char* path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(path);
  const bool sent = ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                             sizeof addr) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return sent;
}

// Waits for `ready` with a generous limit; false at once when the child ended.
template <class Ready>
bool wait_while_running(pid_t child, Ready ready) {
  // Returns false both on timeout and when the child has ended. In the latter case WNOHANG has
  // already reaped it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (ready()) return true;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs in a fresh directory, so a listener that took "--help" for its file would leave dir/--help
// behind.
TEST(SandboxSyslogListener, HelpIsHelpAndTouchesNothing) {
  const fs::path dir = fs::temp_directory_path() / "listener-help";
  fs::create_directories(dir);
  // The shell sets the working directory. timeout stops a listener that wrongly starts listening
  // after 60 s.
  const auto r = run({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec " + kLimit + " 60 '" + kListener + "' --help"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 checks that out starts with "usage: ".
  EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(dir / "--help"));
  EXPECT_FALSE(fs::exists(kSocket));
}

// The marker is restored before any expectation is checked, so later tests still see the sandbox.
TEST(SandboxSyslogListener, OutsideTheSandboxOnlyWithASocketOfItsOwn) {
  // The marker gone, the listener takes this for the host.
  fs::rename(kMarker, std::string(kMarker) + ".away");
  const auto refused = run({kLimit, "60", kListener, "/run/out.log"});
  // Without a file argument, usage and status 2 come before the sandbox check.
  const auto no_file = run({kLimit, "60", kListener});
  fs::rename(std::string(kMarker) + ".away", kMarker);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("not inside the sandbox"), std::string::npos) << refused.err;
  EXPECT_EQ(no_file.status, 2);
  EXPECT_FALSE(fs::exists(kSocket));
  EXPECT_FALSE(fs::exists("/run/out.log"));
}

// The test binds /run/syslog first, so the listener's bind must fail with status 1. The unchanged
// inode shows the socket file was not replaced.
TEST(SandboxSyslogListener, AnExistingSocketIsNeverReplaced) {
  const int mine = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(kSocket);
  ASSERT_EQ(::bind(mine, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::stat(kSocket, &before), 0);

  const auto r = run({kLimit, "60", kListener, "/run/out.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen on /run/syslog"), std::string::npos) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat(kSocket, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Lines still reach the socket's owner.
  ASSERT_TRUE(send_line(kSocket, "<14>still mine"));
  char buf[64] = {};
  // "<14>still mine" is 14 bytes. MSG_DONTWAIT makes a missing datagram fail at once instead of
  // hanging.
  EXPECT_EQ(::recv(mine, buf, sizeof buf - 1, MSG_DONTWAIT), 14);
  EXPECT_STREQ(buf, "<14>still mine");
  ::close(mine);
}

// Run without timeout, with the marker in place; the test ends the listener itself with SIGTERM.
TEST(SandboxSyslogListener, InsideTheSandboxLinesReachTheFile) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(kListener.c_str(), kListener.c_str(), "/run/out.log", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The socket appears once bind succeeds. If the listener exits first, this fails at once.
  ASSERT_TRUE(wait_while_running(child, [] { return fs::exists(kSocket); })) << "the listener ended";
  ASSERT_TRUE(send_line(kSocket, "<14>demo: hello"));
  EXPECT_TRUE(wait_while_running(child, [] {
    auto text = read_file("/run/out.log");
    // The listener adds the newline because the datagram has none.
    return text && *text == "<14>demo: hello\n";
  })) << read_file("/run/out.log").value_or("(no file)");
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace pexar::sandbox
