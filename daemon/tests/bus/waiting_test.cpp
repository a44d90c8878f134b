// What one user's calls may hold while they wait. uid 1000 fills its share of
// the threads with whitelist loads that do not return (the stand-in reads its
// scripted result from a pipe that the test writes only later), then sends many
// more calls than it may keep waiting, from several connections, some with no
// reply expected, some large: the calls beyond its bounds are answered at once
// with LimitsExceeded, root's and another user's calls are served meanwhile, the
// daemon's memory stays within the bound, and once the loads return every call
// kept is served and the memory comes back. The tests count calls and bytes,
// never time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::kCallLimit;

namespace {

// The documented bounds: one user runs at most 16 calls at once and keeps at
// most 256 more waiting; its calls hold at most 64 MiB, running or waiting.
// Root keeps 1,024 waiting, and its calls hold at most 256 MiB.
constexpr int kShare = 16;
constexpr int kWaiting = 256;
constexpr std::size_t kHeldBytes = std::size_t{64} << 20;
constexpr int kRootWaiting = 1024;

// The connections a flood is sent from: each keeps at most 128 calls waiting
// for their replies (dbus-daemon's limit of replies a connection awaits).
constexpr int kConnections = 4;
constexpr int kRootConnections = 12;
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
const bus::CallTarget kPeer{bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Peer"};

// A call of uid 1000's.
struct Call {
  enum Kind { Load, Flag, Note, Save } kind;
  bool reply = true;
  std::string tag = {};   // Note: the audit record's message
  std::size_t bytes = 0;  // Save: the payload's size
};

// The replies to a set of calls: answers, LimitsExceeded refusals (and the text
// of the last refusal or other error), other errors.
struct Tally {
  std::int32_t replies = 0, answered = 0, refused = 0, other = 0;
  std::string why;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& t = *static_cast<Tally*>(userdata);
  ++t.replies;
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (e == nullptr) {
    ++t.answered;
    return 0;
  }
  ++(std::string(e->name) == kLimitsExceeded ? t.refused : t.other);
  t.why = std::string(e->name) + ": " + (e->message ? e->message : "");
  return 0;
}

// Sends `call` on `conn` (a byte array's bytes from `payload`), its reply (if
// any) counted in `tally`; false when it could not be sent.
bool send(bus::Connection& conn, const Call& call, Tally& tally, const bus::Bytes& payload) {
  static const char* const members[] = {"ExectlWlistLoadAll", "IsSmEnabled", "PexarLogV2ForScene", "SaveJson"};
  auto msg = conn.new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, members[call.kind]);
  if (!msg) return false;
  bool appended = true;
  if (call.kind == Call::Flag) appended = msg->append(false).has_value();
  if (call.kind == Call::Note)
    appended = msg->append(std::int32_t{1}, std::string("Add"), std::string("waiting"), call.tag).has_value();
  if (call.kind == Call::Save)
    appended = msg->append(std::string("/etc/pexar-scene/scene/waiting.json"),
                           bus::ByteView(payload.data(), call.bytes))
                   .has_value();
  if (!appended) return false;
  if (!call.reply)
    return sd_bus_message_set_expect_reply(msg->get(), 0) >= 0 && sd_bus_send(conn.get(), msg->get(), nullptr) >= 0;
  return sd_bus_call_async(conn.get(), nullptr, msg->get(), on_reply, &tally,
                           static_cast<std::uint64_t>(kCallLimit.count())) >= 0;
}

// Reads what has come in on `conns` until `done` holds (at once: what has come
// in so far); false when a connection failed.
bool pump(std::vector<bus::Connection>& conns, const std::function<bool()>& done) {
  for (;;) {
    bool idle = true;
    for (auto& conn : conns) {
      const int r = sd_bus_process(conn.get(), nullptr);
      if (r < 0) return false;
      idle = idle && r == 0;
    }
    if (!idle) continue;
    if (done()) return true;
    // Until something comes in, or the first call's limit passes (its
    // timeout is then a reply).
    std::vector<pollfd> fds;
    int timeout_ms = -1;
    for (auto& conn : conns) {
      fds.push_back({sd_bus_get_fd(conn.get()), static_cast<short>(sd_bus_get_events(conn.get())), 0});
      if (const int t = bus::poll_timeout_ms(conn.get()); t >= 0) timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return false;
  }
}

// uid 1000's calls, in a process of its own, driven by one-byte commands read
// from `commands`; each step writes its figures (int32 each) on `report`:
//   at start: opens `connections` connections, each with one call answered (so
//     that the service knows its user before calls come many at once): 'r';
//   'h': kShare whitelist loads spread over the connections, read by the
//     service: 'h';
//   'f': the calls of `groups`, spread over the connections in turn, each group
//     read by the service before the next is sent; then the refused, answered
//     and other replies so far;
//   'w': once every call has had its reply: the same figures, then the length
//     and the text of the last refusal or error.
int caller(const std::vector<std::vector<Call>>& groups, int connections, int commands, int report) {
  std::vector<bus::Connection> conns;
  for (int c = 0; c < connections; ++c) {
    auto conn = bus::Connection::open_system();
    if (!conn || !bus::call_method<bool>(*conn, {}, "IsSmEnabled", kCallLimit, false)) return 1;
    conns.push_back(std::move(*conn));
  }
  auto ping_all = [&] {
    for (auto& conn : conns)
      if (!bus::call_method<void>(conn, kPeer, "Ping", kCallLimit)) return false;
    return true;
  };
  auto put = [&](std::int32_t v) { return ::write(report, &v, sizeof v) == static_cast<ssize_t>(sizeof v); };
  Tally held, flood;
  std::int32_t expected = 0;
  bus::Bytes payload;
  for (const auto& group : groups)
    for (const Call& call : group) payload.resize(std::max(payload.size(), call.bytes), 'x');
  if (::write(report, "r", 1) != 1) return 2;
  for (char command; ::read(commands, &command, 1) == 1;) {
    if (command == 'h') {
      for (int i = 0; i < kShare; ++i)
        if (!send(conns[i % conns.size()], {Call::Load}, held, payload)) return 3;
      if (!ping_all() || ::write(report, "h", 1) != 1) return 4;
    } else if (command == 'f') {
      std::size_t next = 0;
      for (const auto& group : groups) {
        for (const Call& call : group) {
          if (!send(conns[next++ % conns.size()], call, flood, payload)) return 5;
          expected += call.reply;
        }
        if (!ping_all()) return 6;
      }
      if (!pump(conns, [] { return true; })) return 7;
      if (!put(flood.refused) || !put(flood.answered) || !put(flood.other)) return 8;
    } else if (command == 'w') {
      if (!pump(conns, [&] { return flood.replies == expected && held.replies == kShare; })) return 9;
      if (!put(flood.refused) || !put(flood.answered) || !put(flood.other) ||
          !put(static_cast<std::int32_t>(flood.why.size())) ||
          ::write(report, flood.why.data(), flood.why.size()) != static_cast<ssize_t>(flood.why.size()))
        return 10;
    }
  }
  return 0;
}

// Copies of the sockets process `pid` holds.
std::vector<int> sockets_of(pid_t pid) {
  std::vector<int> out;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    struct stat st{};
    if (copy >= 0 && ::fstat(copy, &st) == 0 && S_ISSOCK(st.st_mode))
      out.push_back(copy);
    else if (copy >= 0)
      ::close(copy);
  }
  ::close(pidfd);
  return out;
}

// What socket `fd` holds unread, left in place.
std::string unread(int fd) {
  std::string bytes(1 << 20, '\0');
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

class Waiting : public DaemonOnBusTest {
 protected:
  struct Figures {
    std::int32_t refused = -1, answered = -1, other = -1;
    std::string why;
  };

  void TearDown() override {
    release();
    if (user_ > 0) {
      ::kill(user_, SIGKILL);
      ::waitpid(user_, nullptr, 0);
    }
    if (commands_ >= 0) ::close(commands_);
    if (report_ >= 0) ::close(report_);
    DaemonOnBusTest::TearDown();
  }

  // Starts a process of `uid` (uid 1000 unless told) with `groups` for its
  // flood, sent from `connections` connections, and holds its share: its kShare
  // whitelist loads wait at the stand-in's pipe.
  void hold_share(const std::vector<std::vector<Call>>& groups, unsigned uid = 1000, int connections = kConnections) {
    ::mkdir("/run/zorv-standin/results", 0755);
    ASSERT_EQ(::mkfifo(kHeldResult.c_str(), 0600), 0);
    int commands[2], report[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    user_ = fork_as(uid, [&] {
      ::close(commands[1]);
      ::close(report[0]);
      return caller(groups, connections, commands[0], report[1]);
    });
    ::close(commands[0]);
    ::close(report[1]);
    commands_ = commands[1];
    report_ = report[0];
    ASSERT_GT(user_, 0);
    char c = 0;
    ASSERT_EQ(::read(report_, &c, 1), 1) << "uid 1000's connections were not set up";
    ASSERT_EQ(::write(commands_, "h", 1), 1);
    ASSERT_EQ(::read(report_, &c, 1), 1) << "uid 1000's whitelist loads were not sent";
    ASSERT_FALSE(sandbox::await_journal("libpexar2_exectl_wlist exectl_wlist_load_all").empty())
        << "no whitelist load reached the library";
  }

  // The flood (command 'f' or 'w', see caller).
  Figures command(char c) {
    Figures f;
    std::int32_t length = 0;
    auto get = [&](std::int32_t& v) { return ::read(report_, &v, sizeof v) == static_cast<ssize_t>(sizeof v); };
    if (::write(commands_, &c, 1) != 1 || !get(f.refused) || !get(f.answered) || !get(f.other)) return {};
    if (c == 'w' && get(length)) {
      f.why.resize(static_cast<std::size_t>(length));
      if (::read(report_, f.why.data(), f.why.size()) != static_cast<ssize_t>(f.why.size())) return {};
    }
    return f;
  }

  // uid 1000's flood: `refused` of its calls refused at once and none answered
  // while its share is held, root's and uid 600's calls served meanwhile
  // (`during` checks more then); once the loads return, the `kept` calls
  // answered. The figures at the end.
  Figures expect_flood(sandbox::SyslogCatcher& log, int kept, int refused, const std::function<void()>& during) {
    const Figures flood = command('f');
    EXPECT_EQ(flood.refused, refused) << "refused at once" << everything_logged(log);
    EXPECT_EQ(flood.answered, 0) << "answered while the share is held" << everything_logged(log);
    // The loads held the share throughout: none gave up its thread (after two
    // minutes) while the flood was sent.
    EXPECT_TRUE(gave_up_lines(log).empty()) << everything_logged(log);
    EXPECT_EQ(flood.other, 0) << flood.why;
    during();
    expect_others_served("during uid 1000's flood");
    release();
    const Figures end = command('w');
    EXPECT_EQ(end.refused, refused);
    EXPECT_EQ(end.answered, kept) << "calls kept and served";
    EXPECT_EQ(end.other, 0) << end.why;
    return end;
  }

  // The whitelist loads return: a result for the one at the pipe, and a file in
  // the pipe's place for those after it.
  void release() {
    if (released_ || user_ <= 0) return;
    released_ = true;
    release_held_loads();
  }

  // Root's and uid 600's calls, a new connection each, are all answered.
  void expect_others_served(const char* when) {
    for (int i = 0; i < 4; ++i) {
      auto root = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
      EXPECT_TRUE(root.has_value()) << "root's call " << when << ": " << root.error().to_string();
    }
    const pid_t other = fork_as(600, [] {
      for (int i = 0; i < 4; ++i)
        if (!bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false)) return 1;
      return 0;
    });
    ASSERT_GT(other, 0);
    int status = -1;
    ASSERT_TRUE(sandbox::await([&] { return ::waitpid(other, &status, WNOHANG) == other; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 600's calls " << when;
  }

  pid_t user_ = -1;
  int commands_ = -1, report_ = -1;
  bool released_ = false;
};

}  // namespace

// uid 1000's share is held; it then sends 16 audit records with no reply
// expected, 300 calls expecting one and 8 more records, from 4 connections.
// It may keep 256 calls waiting: the 16 records and 240 of the calls; the other
// 60 calls are refused at once, naming the bound, and so are the last 8
// records. Once the loads return, every call kept is served.
TEST_F(Waiting, CallsBeyondAUsersBoundAreRefusedAtOnceWhateverTheirFlags) {
  constexpr int kNotes = 16, kFlags = 300, kLateNotes = 8;
  std::vector<std::vector<Call>> groups(3);
  for (int i = 0; i < kNotes; ++i) groups[0].push_back({Call::Note, false, "early-" + std::to_string(i)});
  for (int i = 0; i < kFlags; ++i) groups[1].push_back({Call::Flag});
  for (int i = 0; i < kLateNotes; ++i) groups[2].push_back({Call::Note, false, "late-" + std::to_string(i)});
  sandbox::clear_journal();
  sandbox::SyslogCatcher log;
  ASSERT_NO_FATAL_FAILURE(hold_share(groups));

  const Figures end = expect_flood(log, kWaiting - kNotes, kFlags - (kWaiting - kNotes), [&] {
    // A line for the first refusal at once.
    EXPECT_EQ(
        await_lines(log, 3, "refused 1 call(s) beyond their owners' bounds; the last: processes of uid 1000 have ").size(),
        1u);
  });
  EXPECT_EQ(end.why, std::string(kLimitsExceeded) + ": processes of uid 1000 have " + std::to_string(kShare + kWaiting) +
                         " calls waiting, running or with replies still to be sent (" + std::to_string(kWaiting) + " beyond the " +
                         std::to_string(kShare) + " they may run at once), the most one user may have");
  // The records kept were made; those beyond the bound were dropped (a late
  // record kept by mistake shows here once it has run; the figures above show
  // any call kept beyond the bound in any case).
  const std::string record = "libpexar_log pexar_log_v2_for_scene 1 Add waiting ";
  const auto lines = sandbox::await_journal(record + "early-", kNotes);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(record + "early-"); }),
            kNotes);
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with(record + "late-")) << line;
  // Not a line per refused call: one a minute at most.
  EXPECT_LT(lines_starting(log, 3, "refused ").size(), static_cast<std::size_t>(end.refused + kLateNotes) / 2)
      << everything_logged(log);
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}

// uid 1000's share is held; it then sends 4 saves of 1.5 MiB with no reply
// expected and 100 expecting one, from 4 connections. Its calls may hold
// 64 MiB: 42 saves of 1.5 MiB (the loads hold a few KiB): the 4 and 38 of the
// others; the other 62 are refused at once, naming the bound. The daemon grows
// by no more than the bound meanwhile, and once the loads return, every call
// kept is served (and refused: uid 1000 may not save) and the memory comes back.
TEST_F(Waiting, AUsersLargeCallsAreBoundInBytesAndTheirMemoryComesBack) {
  constexpr std::size_t kSize = std::size_t{3} << 19;  // 1.5 MiB
  constexpr int kQuiet = 4, kSaves = 100;
  constexpr int kKept = static_cast<int>(kHeldBytes / kSize);
  // Beside the bound: thread stacks, the message being read, buffers of the bus library.
  constexpr std::size_t kMargin = std::size_t{24} << 20;
  sandbox::SyslogCatcher log;
  std::vector<std::vector<Call>> groups(2);
  for (int i = 0; i < kQuiet; ++i) groups[0].push_back({Call::Save, false, {}, kSize});
  for (int i = 0; i < kSaves; ++i) groups[1].push_back({Call::Save, true, {}, kSize});
  ASSERT_NO_FATAL_FAILURE(hold_share(groups));
  const std::size_t idle = resident(daemon_->pid());
  ASSERT_GT(idle, 0u);

  std::size_t loaded = 0;
  expect_flood(log, kKept - kQuiet, kSaves - (kKept - kQuiet), [&] {
    loaded = resident(daemon_->pid());
    if (kResidentTells) {
      EXPECT_LE(loaded, idle + kHeldBytes + kMargin) << "idle " << (idle >> 20) << " MiB";
    }
  });
  std::size_t now = 0;
  if (kResidentTells) {
    EXPECT_TRUE(sandbox::await([&] { return (now = resident(daemon_->pid())) <= idle + kMargin; }))
        << "idle " << (idle >> 20) << " MiB, " << (loaded >> 20) << " MiB during the flood, " << (now >> 20)
        << " MiB after it";
  }
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}

// Root's calls have bounds of their own, four times a user's in count and in
// bytes, so that an administrator's tools are not refused where a user's calls
// would be. Root's share is held; it then sends 100 saves of 1.5 MiB (150 MiB,
// beyond a user's 64 MiB) and 1,000 calls more, from 12 connections: it may
// keep 1,024 calls waiting (a user 256): the 100 saves and 924 of the calls;
// the other 76 are refused at once, naming root's bound. Once the loads
// return, every call kept is served.
TEST_F(Waiting, RootsCallsHaveBoundsOfTheirOwn) {
  constexpr std::size_t kSize = std::size_t{3} << 19;  // 1.5 MiB
  constexpr int kSaves = 100, kFlags = 1000;
  std::vector<std::vector<Call>> groups(2);
  for (int i = 0; i < kSaves; ++i) groups[0].push_back({Call::Save, true, {}, kSize});
  for (int i = 0; i < kFlags; ++i) groups[1].push_back({Call::Flag});
  sandbox::SyslogCatcher log;
  ASSERT_NO_FATAL_FAILURE(hold_share(groups, 0, kRootConnections));

  const Figures flood = command('f');
  const int refused = kSaves + kFlags - kRootWaiting;
  EXPECT_EQ(flood.refused, refused) << "refused at once" << everything_logged(log);
  EXPECT_EQ(flood.answered, 0) << "answered while the share is held" << everything_logged(log);
  EXPECT_EQ(flood.other, 0) << flood.why;
  EXPECT_TRUE(gave_up_lines(log).empty()) << everything_logged(log);
  release();
  const Figures end = command('w');
  EXPECT_EQ(end.refused, refused);
  EXPECT_EQ(end.answered, kRootWaiting) << "calls kept and served";
  EXPECT_EQ(end.other, 0) << end.why;
  EXPECT_EQ(end.why, std::string(kLimitsExceeded) + ": processes of uid 0 have " +
                         std::to_string(kShare + kRootWaiting) + " calls waiting, running or with replies still to be sent (" +
                         std::to_string(kRootWaiting) + " beyond the " + std::to_string(kShare) +
                         " they may run at once), the most root may have");
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}

// A connection's first calls wait for the bus daemon to tell the service its
// user, however many come at once: none is refused for it. uid 1000 sends 16
// LoadJson calls on a new connection while the service is stopped; once they
// are all in its socket, the bus daemon is stopped and the service goes on, so
// that it reads all 16 before the answer to its question can come: all 16 are
// answered.
TEST_F(Waiting, CallsSentAtOnceBeforeTheirUserIsKnownAreAllKept) {
  constexpr int kCalls = 16;
  auto path = [](int i) { return "/etc/pexar-scene/scene/window-" + std::to_string(i) + ".json"; };
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  const pid_t pid = fork_as(1000, [&] {
    auto conn = bus::Connection::open_system();
    if (!conn) return 100;
    Tally tally;
    for (int i = 0; i < kCalls; ++i) {
      auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "LoadJson");
      if (!msg || !msg->append(path(i)) ||
          sd_bus_call_async(conn->get(), nullptr, msg->get(), on_reply, &tally,
                            static_cast<std::uint64_t>(kCallLimit.count())) < 0)
        return 101;
    }
    char c = 0;
    if (sd_bus_flush(conn->get()) < 0 || ::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) return 102;
    std::vector<bus::Connection> conns;
    conns.push_back(std::move(*conn));
    if (!pump(conns, [&] { return tally.replies == kCalls; })) return 103;
    return tally.answered + (tally.refused > 0 ? 50 : 0) + (tally.other > 0 ? 100 : 0);
  });
  char c = 0;
  const bool sent = pid > 0 && ::read(ready[0], &c, 1) == 1;
  // The service's socket that holds the last call, read through a copy.
  int socket = -1;
  const bool queued = sent && sandbox::await([&] {
    for (int fd : sockets_of(daemon_->pid())) {
      if (socket < 0 && unread(fd).find(path(kCalls - 1)) != std::string::npos)
        socket = fd;
      else
        ::close(fd);
    }
    return socket >= 0;
  });
  // The bus daemon stopped, as /proc shows, before the service goes on.
  const bool sent_stop = queued && ::kill(bus_->pid(), SIGSTOP) == 0;
  const bool stopped = sent_stop && sandbox::await([&] {
    std::ifstream stat("/proc/" + std::to_string(bus_->pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = all.rfind(')');
    return end != std::string::npos && all.size() > end + 2 && all[end + 2] == 'T';
  });
  ::kill(daemon_->pid(), SIGCONT);
  const bool read = stopped && sandbox::await([&] { return unread(socket).empty(); });
  if (sent_stop) ::kill(bus_->pid(), SIGCONT);
  if (socket >= 0) ::close(socket);
  ASSERT_TRUE(sent) << "uid 1000's calls were not sent";
  ASSERT_TRUE(queued) << "uid 1000's calls did not reach the service's socket";
  ASSERT_TRUE(stopped) << "the bus daemon did not stop";
  ASSERT_TRUE(read) << "the service did not read its calls";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = -1;
  ASSERT_TRUE(sandbox::await([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit)));
  ASSERT_TRUE(WIFEXITED(status));
  // answered, +50 when one was refused, +100 when one failed otherwise
  EXPECT_EQ(WEXITSTATUS(status), kCalls);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}
