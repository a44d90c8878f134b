// Whose share of the service's threads a call takes: its user's, asked of the
// bus daemon when the connection's first call comes. One user's flood of calls
// that do not end holds that user's share (16 calls at once) and no more: other
// users' calls, each on a new connection as the library makes them, are served
// while the whole flood still waits; root's own 16 threads stay free while five
// other users hold theirs, and one connection runs 4 of its user's 16. The
// tests count calls (those that reached their gate, those answered), never
// time; only the one of a call's checks' deadline waits for 20 s to pass.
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

// Sends on `conn` a SaveAddon call that waits at gate `i` once it has reached the
// device library (a root's or uid 600's: both may change the framework).
bool send_save_at_gate(bus::Connection& conn, int i) {
  auto msg = conn.new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "SaveAddon");
  return msg && msg->append(gate(i), std::uint32_t{0}, addon_record(i)).has_value() &&
         sd_bus_send(conn.get(), msg->get(), nullptr) >= 0;
}

// Sends on `conn` an ExectlWlistLoadAll call, which waits for its user's earlier
// ones, the first of them at the stand-in's scripted result (hang_whitelist_loads).
bool send_whitelist_load(bus::Connection& conn, int) {
  auto msg = conn.new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "ExectlWlistLoadAll");
  return msg && sd_bus_send(conn.get(), msg->get(), nullptr) >= 0;
}

// From now on the stand-in's whitelist load reads its result from a pipe nobody
// writes: the call in flight does not return, and the service's other calls of
// that function wait for it on their threads (for 2 minutes).
bool hang_whitelist_loads() {
  ::mkdir("/run/zorv-standin/results", 0755);
  return ::mkfifo("/run/zorv-standin/results/exectl_wlist_load_all", 0600) == 0;
}

// A new connection of this process's with `calls` calls that `send` makes,
// numbered from `first`, and a Ping after them, answered once the service has
// read them all; nothing when the bus failed it.
using SendCall = bool (*)(bus::Connection&, int);
std::optional<bus::Connection> connection_with_calls(SendCall send, int first, int calls) {
  auto conn = bus::Connection::open_system();
  if (!conn) return std::nullopt;
  for (int i = first; i < first + calls; ++i)
    if (!send(*conn, i)) return std::nullopt;
  if (!bus::call_method<void>(*conn, kPeer, "Ping", kCallLimit)) return std::nullopt;
  return std::move(*conn);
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

// Who makes a test's calls: a user, or (roots_namespace) a process in a user
// namespace that root made, as its id 0, which is `uid` here: an owner of its
// own, whatever its user.
struct Caller {
  unsigned uid = 0;
  bool roots_namespace = false;
};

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
    return fork_in_namespace(1000, kSubordinateUid, kSubordinateUid,
                             [] { return bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false) ? 0 : 101; });
  }

  // A process of `maker`'s that makes a user namespace of its own, in which id
  // `inside` is id `outside` here (mapped by this process, as only one
  // privileged outside may map it), and runs `body` as `inside`; its pid, or -1.
  pid_t fork_in_namespace(unsigned maker, unsigned inside, unsigned outside, const std::function<int()>& body) {
    int made[2], go[2];
    if (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork_as(maker, [&] {
      char c = 0;
      if (::unshare(CLONE_NEWUSER) != 0 || ::write(made[1], "m", 1) != 1 || ::read(go[0], &c, 1) != 1 ||
          ::setresgid(inside, inside, inside) != 0 || ::setresuid(inside, inside, inside) != 0)
        return 100;
      return body();
    });
    ::close(made[1]);
    ::close(go[0]);
    char c = 0;
    bool mapped = pid > 0 && ::read(made[0], &c, 1) == 1;
    const std::string map = std::to_string(inside) + " " + std::to_string(outside) + " 1\n";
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

  // A process of `caller`'s that holds `connections` connections of its own,
  // each with kCallsPerConnection calls that `send` makes (numbered from
  // `first`, one after another), until the test ends; its pid once the service
  // has read them all, or -1.
  pid_t user_holding_calls(const Caller& caller, SendCall send, int first, int connections) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const auto hold = [&] {
      std::vector<bus::Connection> held;
      for (int c = 0; c < connections; ++c) {
        auto conn = connection_with_calls(send, first + c * kCallsPerConnection, kCallsPerConnection);
        if (!conn) return 1;
        held.push_back(std::move(*conn));
      }
      if (::write(ready[1], "r", 1) != 1) return 2;
      for (;;) ::pause();
    };
    const pid_t pid = caller.roots_namespace ? fork_in_namespace(0, 0, caller.uid, hold) : fork_as(caller.uid, hold);
    ::close(ready[1]);
    char c = 0;
    const bool all_read = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !caller.roots_namespace) children_.push_back(pid);
    return all_read ? pid : -1;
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
    for (int k = 0; k < kCallsPerConnection; ++k) ASSERT_TRUE(send_save_at_gate(*conn, c * kCallsPerConnection + k));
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
  ASSERT_TRUE(hang_whitelist_loads());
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

namespace {

// The calls that reached gates `first` to `first + n - 1`.
std::size_t entered_among(int first, int n) {
  const std::set<int> all = entered();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](int i) { return i >= first && i < first + n; }));
}

// What a LoadJson caller received, as the caller in the test below reports it.
constexpr char kRefused = 'r', kServed = 's', kOther = 'o';

// In a process of uid 600's: a LoadJson call on a new connection; writes 'p' on
// `report` once the service has read it (a Ping after it answered), then what
// the call received.
int load_json_reporting(int report) {
  auto conn = bus::Connection::open_system();
  if (!conn) return 1;
  auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "LoadJson");
  if (!msg || !msg->append(std::string("/etc/pexar-scene/scene/read.json"))) return 2;
  char received = 0;
  auto on_reply = [](sd_bus_message* m, void* out, sd_bus_error*) {
    char& r = *static_cast<char*>(out);
    r = kOther;
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read_array(m, 'y', &data, &size) < 0) return 0;
    auto reply = bus::decode_load_json_reply(bus::ByteView(static_cast<const std::uint8_t*>(data), size));
    if (!reply) return 0;
    if (std::holds_alternative<bus::LoadJsonData>(*reply)) r = kServed;
    // The refusal of a caller its checks refused (code 3, Refused).
    if (*reply == bus::LoadJsonReply(bus::LoadJsonFailure{3, "unauthed caller: failed to query sender info"}))
      r = kRefused;
    return 0;
  };
  if (sd_bus_call_async(conn->get(), nullptr, msg->get(), on_reply, &received,
                        static_cast<std::uint64_t>(kCallLimit.count())) < 0)
    return 3;
  if (!bus::call_method<void>(*conn, kPeer, "Ping", kCallLimit) || ::write(report, "p", 1) != 1) return 4;
  while (received == 0) {
    const int r = sd_bus_process(conn->get(), nullptr);
    if (r < 0 || (r == 0 && sd_bus_wait(conn->get(), UINT64_MAX) < 0)) return 5;
  }
  return ::write(report, &received, 1) == 1 ? 0 : 6;
}

// The checks of a call end 20 s after the bus thread read it.
constexpr auto kCheckTime = std::chrono::seconds(20);

}  // namespace

// uid 600's share held by saves waiting at their gates; its next call, a
// LoadJson on a new connection, waits in uid 600's queue. Once that call was
// read more than 20 s ago, a gate opens and the thread it frees takes the call:
// the time of its checks is spent (counted from when the call came, not from
// when a thread took it up), so its check asks the bus daemon nothing and its
// caller receives the refusal, and the log says why.
TEST_F(Turns, ACallThatWaitedInItsUsersQueuePastItsChecksTimeIsRefused) {
  sandbox::SyslogCatcher log;
  sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
  for (int i = 0; i < kCallsPerUser; ++i) ASSERT_EQ(::mkfifo(gate(i).c_str(), 0600), 0) << gate(i);
  ASSERT_GT(user_holding_calls({600}, send_save_at_gate, 0, kCallsPerUser / kCallsPerConnection), 0);
  ASSERT_TRUE(await([] { return entered().size() == kCallsPerUser; })) << "uid 600 does not hold its share";

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t caller = fork_as(600, [&] { return load_json_reporting(report[1]); });
  ASSERT_GT(caller, 0);
  children_.push_back(caller);
  ::close(report[1]);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1) << "the call was not sent";
  const auto read_by = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(read_by + kCheckTime);
  ASSERT_EQ(entered().size(), static_cast<std::size_t>(kCallsPerUser)) << "uid 600 no longer holds its share";

  open_gate(*entered().begin());
  ASSERT_EQ(::read(report[0], &c, 1), 1) << "the caller got no reply";
  ::close(report[0]);
  EXPECT_EQ(c, kRefused) << (c == kServed ? "served" : "neither served nor refused");
  const auto why = await_lines(log, 3, "load_json: failed to query dbus query sender: ");
  ASSERT_EQ(why.size(), 1u);
  EXPECT_NE(why[0].find("the call's time for its checks ran out"), std::string::npos) << why[0];
}

// Five owners other than root hold their share with calls that do not return:
// uid 600 with saves at their gates, four others with whitelist loads. Of their
// 80 calls, 64 run on the threads of every user but root; root's 16 threads
// stay its own, and root's 16 saves all reach their gates.
TEST_F(Turns, RootsThreadsStayFreeWhileFiveUsersHoldTheirShares) {
  sandbox::SyslogCatcher log;
  for (int i = 0; i < 2 * kCallsPerUser; ++i) ASSERT_EQ(::mkfifo(gate(i).c_str(), 0600), 0) << gate(i);
  ASSERT_TRUE(hang_whitelist_loads());
  constexpr int kConnectionsPerUser = kCallsPerUser / kCallsPerConnection;
  // uid 600 first, at gates 16 to 31: all of its share runs.
  ASSERT_GT(user_holding_calls({600}, send_save_at_gate, kCallsPerUser, kConnectionsPerUser), 0);
  ASSERT_TRUE(await([] { return entered_among(kCallsPerUser, kCallsPerUser) == kCallsPerUser; }))
      << "uid 600 does not hold its share";
  // uid 100000 (an account here, outside any namespace), and a namespace root
  // made are owners of their own.
  for (const Caller& caller : {Caller{990}, Caller{1000}, Caller{kSubordinateUid}, Caller{990, true}})
    ASSERT_GT(user_holding_calls(caller, send_whitelist_load, 0, kConnectionsPerUser), 0)
        << "uid " << caller.uid << (caller.roots_namespace ? " in a namespace root made" : "");
  // The bus daemon answers the service's questions about callers in order: once
  // root's call on a new connection is answered, every call above was handed to
  // the threads before it.
  auto root = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
  ASSERT_TRUE(root.has_value()) << root.error().to_string();

  std::vector<bus::Connection> roots;
  for (int c = 0; c < kConnectionsPerUser; ++c) {
    auto conn = connection_with_calls(send_save_at_gate, c * kCallsPerConnection, kCallsPerConnection);
    ASSERT_TRUE(conn.has_value());
    roots.push_back(std::move(*conn));
  }
  EXPECT_TRUE(await([] { return entered_among(0, kCallsPerUser) == kCallsPerUser; }))
      << entered_among(0, kCallsPerUser) << " of root's saves reached their gates";
  // On threads of root's own: none of the others' calls gave up and let go of
  // its thread first (the daemon logs that before it does).
  EXPECT_TRUE(gave_up_lines(log).empty()) << everything_logged(log);
}

// A connection runs at most 4 calls at once: of root's 8 saves on one
// connection, 4 reach their gates; root's 4 on another connection all reach
// theirs, and still 4 of the first connection's do.
TEST_F(Turns, AConnectionRunsFourOfItsUsersCalls) {
  constexpr int kOnFirst = 2 * kCallsPerConnection;
  for (int i = 0; i < kOnFirst + kCallsPerConnection; ++i) ASSERT_EQ(::mkfifo(gate(i).c_str(), 0600), 0) << gate(i);
  auto first = connection_with_calls(send_save_at_gate, 0, kOnFirst);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(await([] { return entered_among(0, kOnFirst) >= kCallsPerConnection; }));
  auto second = connection_with_calls(send_save_at_gate, kOnFirst, kCallsPerConnection);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(await([] { return entered_among(kOnFirst, kCallsPerConnection) == kCallsPerConnection; }))
      << "the second connection's calls did not run";
  EXPECT_EQ(entered_among(0, kOnFirst), static_cast<std::size_t>(kCallsPerConnection));
}
