// What a caller that leaves its replies unread makes the daemon hold. A reply
// counts in its caller's bounds until it has left the daemon, and a large reply
// is given its room in them before it is made: so however many calls such a
// caller makes, from however many connections, the daemon holds at most its 64
// MiB of them, refuses the rest, and serves everybody else as far as the bus
// daemon lets its answers out. The tests look at the daemon's memory (its
// peak, from the kernel) and at who is served, never at time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::BusKind;
using pexar::bustest::DaemonProcess;
using pexar::bustest::kCallLimit;
using pexar::bustest::PrivateBus;

namespace {

// The documented bound of one user's calls and replies.
constexpr std::size_t kHeldBytes = std::size_t{64} << 20;
// Beside the bound: thread stacks, the messages being read and written, the
// one reply being made at a time beyond the room given to it, buffers of the
// bus library, answers charged to no one.
constexpr std::size_t kMargin = std::size_t{32} << 20;

const std::string kLargeScene = "/etc/pexar-scene/scene/large-unread.json";

// A scene file of about `size` bytes of valid UTF-8 (a JSON object holding one
// long string), readable through LoadJson.
void write_large_scene(std::size_t size) {
  ::mkdir("/etc/pexar-scene", 0755);
  ::mkdir("/etc/pexar-scene/scene", 0755);
  std::ofstream out(kLargeScene, std::ios::binary | std::ios::trunc);
  out << "{\"filler\":\"" << std::string(size, 'x') << "\"}\n";
}

// uid 1000's caller: `connections` connections, each sending `calls` LoadJson
// calls of the large scene at once and never reading anything; 's' on `report`
// once all are written to the bus, then it keeps them open until `commands`
// says anything (or closes).
int leave_replies_unread(int connections, int calls, int commands, int report) {
  std::vector<bus::Connection> conns;
  for (int c = 0; c < connections; ++c) {
    auto conn = bus::Connection::open_system();
    if (!conn) return 1;
    for (int i = 0; i < calls; ++i) {
      auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "LoadJson");
      if (!msg || !msg->append(kLargeScene)) return 2;
      // Sent as a call expecting a reply (a cookie asked for: without one the bus
      // library marks the call as expecting none), which nobody ever reads.
      std::uint64_t cookie = 0;
      if (sd_bus_send(conn->get(), msg->get(), &cookie) < 0) return 3;
    }
    if (sd_bus_flush(conn->get()) < 0) return 4;
    conns.push_back(std::move(*conn));
  }
  if (::write(report, "s", 1) != 1) return 5;
  char c = 0;
  (void)!::read(commands, &c, 1);
  return 0;
}

}  // namespace

// uid 1000 opens 32 connections and sends 4 LoadJson calls of a 2 MiB scene on
// each (256 MiB of replies), reading nothing.
//
// dbus-daemon charges the daemon for the replies it keeps queued for their
// readers and, once they hold 127 MiB, reads nothing more from the daemon (its
// answers to anybody else wait with them until uid 1000 goes): the rest of uid
// 1000's replies wait in the daemon, charged to uid 1000, until they pass its
// 64 MiB and its further calls are refused (the first refusal is logged at
// once, naming uid 1000). The daemon's memory never passes that bound.
//
// dbus-broker goes on reading the daemon (it drops, or keeps, what uid 1000
// does not read): root is answered while uid 1000 holds its calls, and the
// daemon's memory stays within the bound throughout.
//
// Once uid 1000 has gone, root is answered on either, and the memory comes back.
TEST(Replies, ACallerThatLeavesItsRepliesUnreadHoldsItsOwnBoundOnly) {
  constexpr int kConnections = 32, kCalls = 4;
  constexpr std::size_t kScene = std::size_t{2} << 20;
  const struct {
    const char* name;
    BusKind kind;
  } cases[] = {{"dbus-daemon", BusKind::DbusDaemon}, {"dbus-broker", BusKind::DbusBroker}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus b("/run/pexar-bus", {}, c.kind);
    DaemonProcess daemon(b);
    write_large_scene(kScene);
    sandbox::SyslogCatcher log;
    const pid_t pid = daemon.pid();
    const std::size_t idle = status_bytes(pid, "VmRSS:");
    ASSERT_GT(idle, 0u);
    ASSERT_TRUE(reset_peak(pid));
    const std::size_t bound = idle + kHeldBytes + kMargin;
    auto within_bound = [&](const char* when) {
      if (!kResidentTells) return;
      const std::size_t peak = status_bytes(pid, "VmHWM:");
      EXPECT_LE(peak, bound) << when << ": idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    };

    int commands[2], report[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t user = fork_as(1000, [&] {
      ::close(commands[1]);
      ::close(report[0]);
      return leave_replies_unread(kConnections, kCalls, commands[0], report[1]);
    });
    ::close(commands[0]);
    ::close(report[1]);
    ASSERT_GT(user, 0);
    char sent = 0;
    EXPECT_EQ(::read(report[0], &sent, 1), 1) << "uid 1000's calls were not sent";

    if (c.kind == BusKind::DbusDaemon) {
      // Until uid 1000 meets its bound, or the daemon's memory has passed it.
      const std::string refusal = "refused 1 call(s) beyond their owners' bounds; the last: processes of uid 1000 have ";
      const bool met = sandbox::await(
          [&] {
            if (kResidentTells && status_bytes(pid, "VmHWM:") > bound) return true;
            return !lines_starting(log, 3, refusal).empty();
          },
          sandbox::kAwaitLimit, [&] { return daemon.running(); });
      EXPECT_TRUE(met) << "uid 1000's calls were never refused" << everything_logged(log);
      within_bound("once uid 1000 met its bound");
    } else {
      auto root = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
      EXPECT_TRUE(root.has_value()) << "root's call while uid 1000 reads nothing: " << root.error().to_string();
      within_bound("once root was answered");
    }

    // uid 1000 goes: the bus daemon drops what it held for it and reads the
    // daemon again; the daemon's memory comes back.
    ::close(commands[1]);
    int status = -1;
    EXPECT_EQ(::waitpid(user, &status, 0), user);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(report[0]);
    auto root = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
    EXPECT_TRUE(root.has_value()) << "root's call once uid 1000 has gone: " << root.error().to_string();
    if (kResidentTells) {
      std::size_t now = 0;
      EXPECT_TRUE(sandbox::await([&] { return (now = status_bytes(pid, "VmRSS:")) <= idle + kMargin; }))
          << "idle " << (idle >> 20) << " MiB, " << (now >> 20) << " MiB once uid 1000 has gone";
    }
    within_bound("in all");
    EXPECT_TRUE(daemon.running()) << daemon.output();
    ::unlink(kLargeScene.c_str());
  }
}
