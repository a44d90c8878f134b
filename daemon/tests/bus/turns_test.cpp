// Whose share of the service's threads a call takes: its user's, asked of the
// bus daemon when the connection's first call comes. One user's flood of calls
// that do not end holds that user's share (16 calls at once) and no more: other
// users' calls, each on a new connection as the library makes them, are served
// while the whole flood still waits. The tests count calls (those that reached
// their gate, those answered), never time.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <thread>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::kCallLimit;

namespace {

// The service runs at most 16 calls of one user at once, at most 4 of one connection.
constexpr int kCallsPerUser = 16;
constexpr int kCallsPerConnection = 4;
// Far more calls than the flooding user's share, on many connections.
constexpr int kFloodConnections = 40;
constexpr int kFloodCalls = kFloodConnections * kCallsPerConnection;
// Each other user's calls, a new connection each.
constexpr int kOtherCalls = 8;
const std::string kGateDir = "/sys/kernel/security/zorv";
const bus::CallTarget kPeer{bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Peer"};

std::string gate(int i) { return kGateDir + "/gate-" + std::to_string(i); }

// A device record for SaveAddon that names call `i` by its product id.
bus::Bytes addon_record(int i) {
  bus::Bytes b(288, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(0, 1);   // add
  put(8, 1);   // a USB device by ids
  put(24, static_cast<std::uint32_t>(1000 + i));
  put(28, 7);
  return b;
}

// The flood's calls that have reached the device library (and so the point where
// they open their gate), by number.
std::set<int> entered() {
  std::set<int> out;
  const std::string head = "libzorv_devctl devctl_update_perm ";
  for (const auto& line : sandbox::journal()) {
    if (line.rfind(head, 0) != 0) continue;
    const auto at = line.find(" pid=");
    if (at != std::string::npos) out.insert(std::stoi(line.substr(at + 5)) - 1000);
  }
  return out;
}

// A subordinate id of uid 1000's, as a user namespace of its maps it.
constexpr unsigned kSubordinateUid = 100000;

// kOtherCalls calls, one after another, each on a new connection: 0 when every
// one was answered, else the number of the first that was not.
int calls_on_new_connections(const char* member) {
  for (int i = 1; i <= kOtherCalls; ++i) {
    const bool answered = std::string(member) == "LoadJson"
                              ? bus::call_once<bus::Bytes>({}, member, kCallLimit, std::string("/etc/pexar-scene/none.json")).has_value()
                              : bus::call_once<bool>({}, member, kCallLimit, false).has_value();
    if (!answered) return i;
  }
  return 0;
}

class Turns : public DaemonOnBusTest {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Every gate gets a reader, so that no call stays blocked and the service can end.
    for (int i = 0; i < kFloodCalls; ++i) open_gate(i);
    DaemonOnBusTest::TearDown();
  }
  ~Turns() override {
    for (int fd : readers_)
      if (fd >= 0) ::close(fd);
  }

  // Opens the reading end of gate `i` (once): its call's open returns and the
  // record goes into the pipe. The end stays open until the service has ended.
  void open_gate(int i) {
    if (readers_[i] < 0) readers_[i] = ::open(gate(i).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

  // Waits until `done` holds; false at once when the service ended.
  bool await(const std::function<bool()>& done) {
    return sandbox::await(done, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit),
                          [&] { return daemon_->running(); });
  }

  // Other users' calls: uid 600's IsSmEnabled and `second`'s LoadJson, each on
  // a new connection, in two processes at once; every one is answered.
  void expect_other_users_served(unsigned second, const char* why) {
    const std::pair<unsigned, const char*> users[] = {{600, "IsSmEnabled"}, {second, "LoadJson"}};
    std::vector<pid_t> pids;
    for (const auto& [uid, member] : users) {
      pids.push_back(fork_as(uid, [member = member] { return calls_on_new_connections(member); }));
      ASSERT_GT(pids.back(), 0);
      children_.push_back(pids.back());
    }
    for (std::size_t u = 0; u < pids.size(); ++u) {
      const int status = exit_status(pids[u]);
      ASSERT_GE(status, 0) << "uid " << users[u].first << ": " << why << ": " << daemon_->output();
      EXPECT_EQ(status, 0) << "uid " << users[u].first << "'s " << users[u].second << " call " << status
                           << " got no answer: " << why;
    }
  }

  // A process of uid 1000's that runs as kSubordinateUid in a user namespace it
  // made (mapped by this process, as only one privileged outside may map it) and
  // makes one IsSmEnabled call; its pid, or -1.
  pid_t subordinate_call() {
    int made[2], go[2];
    if (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork_as(1000, [&] {
      char c = 0;
      constexpr unsigned id = kSubordinateUid;
      if (::unshare(CLONE_NEWUSER) != 0 || ::write(made[1], "m", 1) != 1 || ::read(go[0], &c, 1) != 1 ||
          ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
        return 100;
      return bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false) ? 0 : 101;
    });
    ::close(made[1]);
    ::close(go[0]);
    char c = 0;
    bool mapped = pid > 0 && ::read(made[0], &c, 1) == 1;
    const std::string map = std::to_string(kSubordinateUid) + " " + std::to_string(kSubordinateUid) + " 1\n";
    for (const char* file : {"/uid_map", "/gid_map"}) {
      std::ofstream out("/proc/" + std::to_string(pid) + file);
      mapped = mapped && static_cast<bool>(out << map << std::flush);
    }
    mapped = mapped && ::write(go[1], "g", 1) == 1;
    ::close(made[0]);
    ::close(go[1]);
    if (pid > 0) children_.push_back(pid);
    return mapped ? pid : -1;
  }

  // Waits for child `pid` to end: its exit status; -1 when the service ended first.
  int exit_status(pid_t pid) {
    int status = -1;
    if (!await([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::array<int, kFloodCalls> readers_ = [] {
    std::array<int, kFloodCalls> a;
    a.fill(-1);
    return a;
  }();
  std::vector<pid_t> children_;
};

}  // namespace

// Root floods the service with saves that wait at their gates, from 40
// connections of 4 calls each: 16 of them run and the rest wait in root's queue.
// Other users' calls are served with no gate opened, and the flood still holds
// 16; each gate opened lets one more of the flood's calls run.
TEST_F(Turns, AUsersFloodHoldsItsShareAndNoMore) {
  for (int i = 0; i < kFloodCalls; ++i) ASSERT_EQ(::mkfifo(gate(i).c_str(), 0600), 0) << gate(i);

  // A Ping after the calls on each connection tells that the service has read them all.
  std::vector<bus::Connection> flood;
  for (int c = 0; c < kFloodConnections; ++c) {
    auto conn = bus::Connection::open_system();
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    for (int k = 0; k < kCallsPerConnection; ++k) {
      const int i = c * kCallsPerConnection + k;
      auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "SaveAddon");
      ASSERT_TRUE(msg.has_value());
      ASSERT_TRUE(msg->append(gate(i), std::uint32_t{0}, addon_record(i)).has_value());
      ASSERT_GE(sd_bus_send(conn->get(), msg->get(), nullptr), 0);
    }
    flood.push_back(std::move(*conn));
  }
  for (auto& conn : flood) {
    auto pong = bus::call_method<void>(conn, kPeer, "Ping", kCallLimit);
    ASSERT_TRUE(pong.has_value()) << pong.error().to_string();
  }
  ASSERT_TRUE(await([] { return entered().size() >= kCallsPerUser; })) << "the flood did not take its share";
  ASSERT_EQ(entered().size(), static_cast<std::size_t>(kCallsPerUser));

  expect_other_users_served(1000, "the flood holds root's share");
  EXPECT_EQ(entered().size(), static_cast<std::size_t>(kCallsPerUser)) << "no gate was opened";

  // Gates open one at a time: each lets one more flood call reach its own.
  std::set<int> opened;
  for (std::size_t n = 1; n <= 2; ++n) {
    const std::set<int> at_gates = entered();
    const auto shut = std::find_if(at_gates.begin(), at_gates.end(), [&](int i) { return !opened.count(i); });
    ASSERT_NE(shut, at_gates.end());
    open_gate(*shut);
    opened.insert(*shut);
    ASSERT_TRUE(await([&] { return entered().size() == kCallsPerUser + n; }))
        << n << " gates opened, " << entered().size() << " flood calls at their gates";
  }
}

namespace {

// uid 1000's flood in a process of its own: 16 connections, each with 4
// ExectlWlistLoadAll calls; writes 'r' on `report` once they are sent. Then, for
// each command read from `commands`, writes on `report` how many of them the
// service has answered (error replies left out):
//   '?' every answer it sent before it answered a Ping on each connection, sent
//       after the command came;
//   'w' once every call has had its reply (an answer, or an error when the
//       service is gone).
int hung_whitelist_loads(int commands, int report) {
  struct Tally {
    int replies = 0, answered = 0;
  };
  std::array<Tally, kCallsPerUser> tallies;
  auto on_reply = [](sd_bus_message* m, void* tally, sd_bus_error*) {
    auto& t = *static_cast<Tally*>(tally);
    ++t.replies;
    if (!sd_bus_message_is_method_error(m, nullptr)) ++t.answered;
    return 0;
  };
  std::vector<bus::Connection> conns;
  for (auto& tally : tallies) {
    auto conn = bus::Connection::open_system();
    if (!conn) return 1;
    for (int k = 0; k < kCallsPerConnection; ++k) {
      auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "ExectlWlistLoadAll");
      if (!msg || sd_bus_call_async(conn->get(), nullptr, msg->get(), on_reply, &tally,
                                    static_cast<std::uint64_t>(kCallLimit.count())) < 0)
        return 2;
    }
    if (sd_bus_flush(conn->get()) < 0) return 3;
    conns.push_back(std::move(*conn));
  }
  if (::write(report, "r", 1) != 1) return 4;
  for (char command; ::read(commands, &command, 1) == 1;) {
    char answered = 0;
    for (std::size_t c = 0; c < conns.size(); ++c) {
      sd_bus* b = conns[c].get();
      // The Ping waits, queueing what comes before its answer; the queue is then read.
      if (command == '?' && !bus::call_method<void>(conns[c], kPeer, "Ping", kCallLimit)) return 5;
      for (int r = 1; r > 0 || (command == 'w' && tallies[c].replies < kCallsPerConnection);) {
        r = sd_bus_process(b, nullptr);
        if (r < 0 || (r == 0 && command == 'w' && tallies[c].replies < kCallsPerConnection &&
                      sd_bus_wait(b, UINT64_MAX) < 0))
          return 6;
      }
      answered = static_cast<char>(answered + tallies[c].answered);
    }
    if (::write(report, &answered, 1) != 1) return 7;
  }
  return 0;
}

}  // namespace

// uid 1000 fills its share with whitelist loads that do not return (the stand-in
// reads its scripted result from a pipe nobody writes; the service waits 2
// minutes for the call in flight, and its other calls wait for that one on their
// threads). Root's calls and other users', a new connection each, are served
// while none of the flood's 64 calls has been answered; a call of one of uid
// 1000's subordinate ids, in a user namespace uid 1000 made, is uid 1000's and
// waits behind its flood. Once the wait is over, all 64 are answered, and root's
// next call is served: the hung call keeps no thread.
TEST_F(Turns, AUsersHungCallsHoldOnlyItsShare) {
  ::mkdir("/run/zorv-standin/results", 0755);
  ASSERT_EQ(::mkfifo("/run/zorv-standin/results/exectl_wlist_load_all", 0600), 0);
  int commands[2], report[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t flooder = fork_as(1000, [&] {
    ::close(commands[1]);
    ::close(report[0]);
    return hung_whitelist_loads(commands[0], report[1]);
  });
  ASSERT_GT(flooder, 0);
  children_.push_back(flooder);
  ::close(commands[0]);
  ::close(report[1]);
  // The flood's answers, as `command` asks for them; -1 when the flooder failed.
  auto answered = [&](char command) {
    char n = -1;
    if (::write(commands[1], &command, 1) != 1 || ::read(report[0], &n, 1) != 1) return -1;
    return static_cast<int>(n);
  };
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1) << "the flood was not sent";
  ASSERT_FALSE(sandbox::await_journal("libpexar2_exectl_wlist exectl_wlist_load_all").empty())
      << "no whitelist load reached the library";

  for (int i = 0; i < kOtherCalls; ++i) {
    auto root = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
    ASSERT_TRUE(root.has_value()) << "root's call " << i << ": " << root.error().to_string();
  }
  expect_other_users_served(990, "uid 1000 holds its share");
  EXPECT_EQ(answered('?'), 0) << "flood calls answered before the other users' calls were";

  const pid_t subordinate = subordinate_call();
  ASSERT_GT(subordinate, 0) << "no process of a subordinate id";
  ASSERT_EQ(exit_status(subordinate), 0) << "the subordinate id's call got no answer";
  EXPECT_GT(answered('?'), 0) << "the subordinate id's call was answered before any of uid 1000's";

  EXPECT_EQ(answered('w'), kCallsPerUser * kCallsPerConnection);
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
  auto root = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
  EXPECT_TRUE(root.has_value()) << root.error().to_string();
  ::close(commands[1]);
  ::close(report[0]);
}
