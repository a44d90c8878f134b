// How the daemon counts the bus connections of a program it grants by path: the
// connections the bus daemon names the program's process for against the sockets
// to the bus daemon the process holds. Honest programs are served however they
// hold their connections (a socket to another listener of the bus daemon, one
// socket under two descriptors, a connection closed and another opened, one
// opened before the service started, a kernel that refuses copies of their
// descriptors); the sm tool is refused while a connection opened in its name is
// held by another process.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pexar/daemon/checks.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonProcess;
using pexar::bustest::PrivateBus;

namespace {

const std::string kTarget = "/etc/pexar-scene/scene/by-caller.json";
const std::string kSmTool = "/usr/sbin/sm-authorize";

// The start of the line the daemon logs (once) when the kernel refuses it copies
// of callers' descriptors.
const std::string kCopiesRefused = "Copies of callers' descriptors are refused (";

// The launcher under which the daemon's system call `call` fails with `error`: a
// system call filter the daemon is started under.
std::vector<std::string> refusing(long call, int error) {
  return {kClient, "--under-filter", "refuse:" + std::to_string(call) + ":" + std::to_string(error)};
}

// How the daemon examines a caller's sockets: through copies of its descriptors,
// or through the socket diagnostics where the kernel refuses those copies.
struct Examination {
  const char* name;
  std::vector<std::string> launcher;
};
const Examination kExaminations[] = {
    {"through copies", {}},
    {"through the socket diagnostics (copies refused)", refusing(SYS_pidfd_getfd, EPERM)},
};

class Connections : public TrustedProgramTest {
 protected:
  void SetUp() override {
    TrustedProgramTest::SetUp();
    install_trusted(client_binary());
  }

  // Starts the daemon anew, through `launcher` when given.
  void restart_daemon(const std::vector<std::string>& launcher = {}) {
    daemon_.reset();
    daemon_ = std::make_unique<DaemonProcess>(*bus_, std::vector<std::string>{}, launcher);
  }

  // Calls SaveJson from the trusted program as uid 1000 with `options` (the
  // client's) and expects it served: the reply on each connection it calls on
  // (`calls`) is 0 and the file is written. `log` shows why when it is not.
  void expect_trusted_edit_served(sandbox::SyslogCatcher& log, const std::vector<std::string>& options,
                                  int calls = 1) {
    ::unlink(kTarget.c_str());
    std::vector<std::string> args = options;
    args.insert(args.end(), {"SaveJson", "s:" + kTarget, "ay:edited"});
    auto r = client(args, 1000u, {}, kTrusted);
    std::string served;
    for (int i = 0; i < calls; ++i) served += "i 0\n";
    EXPECT_EQ(r.out, served) << r.err << everything_logged(log);
    EXPECT_EQ(sandbox::read_file(kTarget), "edited");
  }

  // Where the copies were refused, the daemon said so: the sockets were looked up
  // through the socket diagnostics.
  static void expect_examined(sandbox::SyslogCatcher& log, const Examination& how) {
    if (how.launcher.empty()) return;
    EXPECT_EQ(await_lines(log, 3, kCopiesRefused).size(), 1u) << everything_logged(log);
  }
};

// A program started as `uid` with its standard input and output on pipes of this
// process (its standard error is this process's); waited for when this goes.
class Started {
 public:
  Started(std::vector<std::string> argv, unsigned uid) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Started() { finish(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Its output up to the next line break (without it), or up to its end.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Ends its input, then reads its output to the end and waits for it to exit:
  // the rest of its output.
  std::string finish() {
    std::string rest;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    char buf[256];
    for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) != 0;) {
      if (n > 0) rest.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace

TEST_F(Connections, ASocketToAnotherListenerOfTheBusDaemonCountsOnBothSides) {
  // The bus daemon listens on a second socket: a socket connected there has the
  // bus daemon's process, user and group at its other end, and another address.
  // A connection made there is one to the bus daemon all the same: held by the
  // program and accepted in its name.
  const std::string other = "/run/pexar-bus/other_socket";
  daemon_.reset();
  bus_.reset();
  bus_ = std::make_unique<PrivateBus>("/run/pexar-bus", std::vector<std::string>{other});
  const ucred at_bus = listener_credentials(bus_->address().substr(std::string("unix:path=").size()));
  const ucred at_other = listener_credentials(other);
  ASSERT_EQ(at_bus.pid, bus_->pid());
  EXPECT_EQ(at_other.pid, at_bus.pid);
  EXPECT_EQ(at_other.uid, at_bus.uid);
  EXPECT_EQ(at_other.gid, at_bus.gid);
  for (const auto& how : kExaminations) {
    SCOPED_TRACE(how.name);
    sandbox::SyslogCatcher log;
    restart_daemon(how.launcher);
    // It holds its own bus connection and a socket to the other listener: one of each.
    expect_trusted_edit_served(log, {"--other-listener", other});
    expect_examined(log, how);
  }
}

TEST_F(Connections, OneBusSocketUnderTwoDescriptorsCountsOnce) {
  for (const auto& how : kExaminations) {
    SCOPED_TRACE(how.name);
    sandbox::SyslogCatcher log;
    restart_daemon(how.launcher);
    expect_trusted_edit_served(log, {"--dup"});
    expect_examined(log, how);
  }
}

TEST_F(Connections, AKernelThatRefusesDescriptorCopiesLeavesTheSocketDiagnosticsAndTheCallIsServed) {
  // A kernel too old, or a security module, refuses the handle on the caller's
  // process or the copy of its descriptor: the daemon says why once and looks
  // the caller's sockets up through the socket diagnostics instead.
  struct Case {
    const char* what;
    long call;
    int error;
    std::string logged;  // the start of the line, up to the reason
  };
  const Case cases[] = {
      {"pidfd_getfd: EPERM", SYS_pidfd_getfd, EPERM, kCopiesRefused + "Operation not permitted (os error 1)): "},
      {"pidfd_getfd: EACCES", SYS_pidfd_getfd, EACCES, kCopiesRefused + "Permission denied (os error 13)): "},
      {"pidfd_open: EPERM", SYS_pidfd_open, EPERM, kCopiesRefused + "Operation not permitted (os error 1)): "},
      {"pidfd_open: EACCES", SYS_pidfd_open, EACCES, kCopiesRefused + "Permission denied (os error 13)): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::SyslogCatcher log;
    restart_daemon(refusing(c.call, c.error));
    expect_trusted_edit_served(log, {});
    const auto lines = await_lines(log, 3, kCopiesRefused);
    EXPECT_EQ(lines.size(), 1u) << everything_logged(log);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with(c.logged)) << line;
  }
}

TEST_F(Connections, ATrustedProgramThatClosedOneConnectionAndOpenedAnotherIsServed) {
  // Served on its first connection, which it then closes; served again on the
  // one it opens next, the first no longer counted.
  sandbox::SyslogCatcher log;
  expect_trusted_edit_served(log, {"--reconnect"}, 2);
}

TEST_F(Connections, ATrustedProgramThatConnectedBeforeTheServiceStartedIsServed) {
  sandbox::SyslogCatcher log;
  daemon_.reset();  // no service on the bus while the program joins it
  Started program({kTrusted, "--after-input", "SaveJson", "s:" + kTarget, "ay:early"}, 1000u);
  ASSERT_EQ(program.read_line(), "joined");
  // Its connection is on the bus before the service starts; it calls once the
  // service is up.
  restart_daemon();
  EXPECT_EQ(program.finish(), "i 0\n") << everything_logged(log);
  EXPECT_EQ(sandbox::read_file(kTarget), "early");
}

TEST_F(Connections, TheSmToolIsRefusedWhileAConnectionOpenedInItsNameIsHeldByAnotherProcess) {
  // A process of uid 600 connects, forks and execs the sm tool, which opens its
  // own connection; the child calls on the first. The bus names the tool's
  // process for both; it holds one.
  install_trusted(client_binary(), kSmTool);
  const std::string scene(pexar::daemon::kSmSceneFile), policy(pexar::daemon::kSmPolicyFile);
  sandbox::write_file(scene, "{}");
  sandbox::write_file(policy, "sm");
  sandbox::SyslogCatcher log;
  auto r = client({"--lend", kSmTool, "--own-bus", "ClearSmPolicy"}, 600u);
  EXPECT_EQ(r.out, "i 3\n") << r.err << everything_logged(log);
  EXPECT_TRUE(exists(scene));
  EXPECT_TRUE(exists(policy));
  const auto alerts = await_lines(log, 3, "Security alert: Caller pid ");
  ASSERT_EQ(alerts.size(), 1u) << everything_logged(log);
  EXPECT_TRUE(alerts[0].ends_with(" (/usr/sbin/sm-authorize) has 2 bus connections opened in its name and holds 1 of "
                                  "its own"))
      << alerts[0];
  const auto refusals = lines_starting(log, 3, "refuse to clear sm policy, ");
  ASSERT_EQ(refusals.size(), 1u) << everything_logged(log);
  EXPECT_TRUE(refusals[0].starts_with("refuse to clear sm policy, a connection opened in the caller's name is held "
                                      "elsewhere, or its process is held by its user: caller is ProcessInfo("))
      << refusals[0];
  EXPECT_TRUE(refusals[0].ends_with(", \"/usr/sbin/sm-authorize\", 600)")) << refusals[0];
  // The tool calling on its own connection switches sm off.
  r = client({"ClearSmPolicy"}, 600u, {}, kSmTool);
  EXPECT_EQ(r.out, "i 0\n") << r.err;
  EXPECT_FALSE(exists(scene));
  EXPECT_FALSE(exists(policy));
}
