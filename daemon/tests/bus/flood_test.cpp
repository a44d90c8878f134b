// Signals that another user sends to the connections on which the daemon's
// threads ask the bus daemon about callers. Those connections own no bus name,
// so the bus's stock policy lets any user send them unicast signals. The daemon
// reads each of them as its messages come, also while its thread does other
// work, and drops what it did not ask for: nothing of the flood waits ahead of
// the answers a check awaits or stays in the daemon's memory.
//
// Deterministic signs, never time: the bus daemon charges the messages it has
// not delivered yet to their sender, and stops reading a sender that has
// 127 MiB of them queued. A flood of many times that which reaches its end
// (its last signal taken by the bus daemon, a round trip behind it) was read
// by its recipients while they were still on the bus; and the daemon's peak
// memory across a check made behind a flood that was queued for its
// connection tells whether the check took the flood in.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::kCallLimit;

namespace {

// The service's name and the name of the connection on which the daemon
// follows the bus (see its bus policy): the daemon's other connections are
// those on which its threads ask the bus daemon about callers.
constexpr const char* kWatchName = "com.vardo.PexarScene.ConnectionWatch";
// Each signal of the flood carries this many bytes.
constexpr std::size_t kSignalBytes = std::size_t{64} << 10;
// What the bus daemon keeps queued from one sender at most before it stops
// reading it (its stock max_incoming_bytes).
constexpr std::size_t kSenderQueue = std::size_t{127} << 20;
// How long a flood may take to reach its end: minutes, for a loaded machine.
// Nothing is decided by it but when to stop waiting for a flood nobody reads.
constexpr std::chrono::minutes kFloodLimit{10};
// What the daemon's memory may grow by while it reads a flood, beyond what it
// held idle: a message being read, the buffers of the bus library, the stacks
// and heaps of a thread or two started meanwhile. A flood taken in shows as
// tens of MiB (see each test).
constexpr std::size_t kMargin = std::size_t{16} << 20;

std::size_t peak(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The unique names on the bus, asked on `conn`.
std::vector<std::string> unique_names(bus::Connection& conn) {
  std::vector<std::string> out;
  auto names = bus::call_method<std::vector<std::string>>(conn, bus::kBusDriver, "ListNames", kCallLimit);
  if (names)
    for (auto& name : *names)
      if (name.starts_with(':')) out.push_back(std::move(name));
  return out;
}

// The connections of process `daemon` on the bus but the service's and the
// connection watch's.
std::vector<std::string> asking_connections(pid_t daemon) {
  std::vector<std::string> out;
  auto conn = bus::Connection::open_system();
  if (!conn) return out;
  std::set<std::string> others;
  for (const char* name : {bus::kServiceName, kWatchName})
    if (auto owner = bus::call_method<std::string>(*conn, bus::kBusDriver, "GetNameOwner", kCallLimit, name))
      others.insert(*owner);
  for (const auto& name : unique_names(*conn)) {
    auto pid = bus::call_method<std::uint32_t>(*conn, bus::kBusDriver, "GetConnectionUnixProcessID", kCallLimit, name);
    if (pid && *pid == static_cast<std::uint32_t>(daemon) && !others.count(name)) out.push_back(name);
  }
  return out;
}

// Runs `body` in a process of `uid`'s, where it writes what it has to say into
// its string and returns 0 when all went well (its exit status otherwise):
// what it said once the process has ended; nothing, with the failure noted,
// when it failed.
template <class Body>
std::optional<std::string> said_by(unsigned uid, Body body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = fork_as(uid, [&] {
    ::close(report[0]);
    std::string out;
    if (const int status = body(out); status != 0) return status;
    return ::write(report[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 100;
  });
  ::close(report[1]);
  std::string out;
  for (char c; pid > 0 && ::read(report[0], &c, 1) == 1;) out += c;
  ::close(report[0]);
  int status = -1;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "uid " << uid << "'s process: " << status;
    return std::nullopt;
  }
  return out;
}

// Those of `names` that are no longer on the bus.
std::vector<std::string> gone_from_bus(const std::vector<std::string>& names) {
  auto conn = bus::Connection::open_system();
  if (!conn) return names;
  const auto listed = unique_names(*conn);
  std::vector<std::string> out;
  for (const auto& name : names)
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) out.push_back(name);
  return out;
}

// Sends `count` signals of kSignalBytes from `conn` to `targets` in turn, each
// written out whole before the next; false when the bus failed one.
bool send_flood(bus::Connection& conn, const std::vector<std::string>& targets, std::size_t count,
                const std::vector<std::uint8_t>& payload) {
  sd_bus* b = conn.get();
  for (std::size_t i = 0; i < count; ++i) {
    sd_bus_message* m = nullptr;
    bool sent = sd_bus_message_new_signal(b, &m, "/com/vardo/Flood", "com.vardo.Flood", "Bytes") >= 0 &&
                sd_bus_message_set_destination(m, targets[i % targets.size()].c_str()) >= 0 &&
                sd_bus_message_append_array(m, 'y', payload.data(), payload.size()) >= 0 &&
                sd_bus_send(b, m, nullptr) >= 0;
    sd_bus_message_unref(m);
    // Waits while the bus daemon does not read this connection: a sender with
    // kSenderQueue queued for recipients that do not read theirs.
    if (!sent || sd_bus_flush(b) < 0) return false;
  }
  // Answered once the bus daemon has taken every signal before.
  return bus::call_method<std::string>(conn, bus::kBusDriver, "GetId", kCallLimit).has_value();
}

// uid 1000's flood of `per_target` bytes to each of `targets`: from one
// connection, to each in turn, or (`connection_each`) from a connection of its
// own for each. Ends (with 0) once the bus daemon has taken all of it.
pid_t start_flood(const std::vector<std::string>& targets, std::size_t per_target, bool connection_each) {
  return fork_as(1000, [&] {
    const std::vector<std::uint8_t> payload(kSignalBytes, 0x5a);
    const std::size_t count = per_target / kSignalBytes;
    if (!connection_each) {
      auto conn = bus::Connection::open_system();
      return conn && send_flood(*conn, targets, count * targets.size(), payload) ? 0 : 1;
    }
    std::vector<bus::Connection> conns;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto conn = bus::Connection::open_system();
      if (!conn) return 2;
      conns.push_back(std::move(*conn));
    }
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (!send_flood(conns[i], {targets[i]}, count, payload)) return 3;
    return 0;
  });
}

// A thread of another process, stopped through ptrace while this object lives,
// while it waits in epoll_wait (where the drain thread holds no connection).
class StoppedThread {
 public:
  StoppedThread(pid_t pid, pid_t tid) : tid_(tid) {
    // Waited for in its wait: nothing is sent to the daemon's connections now,
    // so it stays there.
    const bool waiting = sandbox::await([&] { return in_epoll_wait(pid, tid); });
    if (!waiting || ::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return;
    seized_ = true;
    int status = 0;
    stopped_ = ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &status, __WALL) == tid &&
               WIFSTOPPED(status);
  }
  ~StoppedThread() {
    if (seized_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  StoppedThread(const StoppedThread&) = delete;
  StoppedThread& operator=(const StoppedThread&) = delete;

  bool stopped() const { return stopped_; }

 private:
  static bool in_epoll_wait(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
    for (long waits : {
#ifdef SYS_epoll_wait
             static_cast<long>(SYS_epoll_wait),
#endif
             static_cast<long>(SYS_epoll_pwait),
#ifdef SYS_epoll_pwait2
             static_cast<long>(SYS_epoll_pwait2),
#endif
         })
      if (number == waits) return true;
    return false;
  }

  pid_t tid_;
  bool seized_ = false;
  bool stopped_ = false;
};

// The thread of process `pid` named `comm`, as it is now; -1 when there is none.
pid_t thread_named_now(pid_t pid, const std::string& comm) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == comm) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return -1;
}

class Flood : public DaemonOnBusTest {
 protected:
  void TearDown() override {
    release_loads();
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    DaemonOnBusTest::TearDown();
  }

  // Waits for uid 1000's flood `pid` to end (at once when it or the daemon
  // died); its exit status, or -1 when it has not ended within kFloodLimit.
  int await_flood(pid_t pid) {
    int status = -1;
    const bool ended = sandbox::await([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kFloodLimit),
                                      [&] { return daemon_->running(); });
    if (!ended) {
      children_.push_back(pid);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Root's check: one call that runs the sender checks, on a new connection.
  void expect_root_answered(const char* when) {
    auto r = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
    EXPECT_TRUE(r.has_value()) << "root's call " << when << ": " << r.error().to_string();
  }

  // Root's whitelist loads from `count` connections at once, each on a thread
  // of its own until release_loads(): the first at the stand-in's result,
  // which is a pipe nobody writes yet, the others behind it (for 2 minutes at
  // most). Each has passed its checks once the daemon has as many connections
  // for asking about callers.
  void hold_loads(int count) {
    ::mkdir("/run/zorv-standin/results", 0755);
    ASSERT_EQ(::mkfifo(kHeldResult.c_str(), 0600), 0);
    for (int i = 0; i < count; ++i) {
      auto conn = bus::Connection::open_system();
      ASSERT_TRUE(conn.has_value());
      auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "ExectlWlistLoadAll");
      ASSERT_TRUE(msg.has_value());
      ASSERT_GE(sd_bus_send(conn->get(), msg->get(), nullptr), 0);
      ASSERT_GE(sd_bus_flush(conn->get()), 0);
      held_.push_back(std::move(*conn));
    }
    loads_held_ = true;
    ASSERT_FALSE(sandbox::await_journal("libpexar2_exectl_wlist exectl_wlist_load_all").empty())
        << "no whitelist load reached the library";
    ASSERT_TRUE(sandbox::await([&] { return asking_connections(daemon_->pid()).size() >= static_cast<std::size_t>(count); }))
        << "the daemon opened " << asking_connections(daemon_->pid()).size() << " connections for " << count
        << " checks";
  }

  // The whitelist loads return: a result for the one at the pipe, and a file in
  // the pipe's place for those behind it; their replies are read.
  void release_loads() {
    if (!loads_held_) return;
    loads_held_ = false;
    release_held_loads();
  }

  std::vector<bus::Connection> held_;
  bool loads_held_ = false;
  std::vector<pid_t> children_;
};

}  // namespace

// Root holds four threads with whitelist loads that wait at the stand-in: their
// checks are over, and nothing asks the bus daemon on their connections. uid
// 1000 then sends the daemon's connections (those four, and any other the
// daemon asks the bus daemon on) 80 MiB each in 64 KiB signals, in turn, from
// one connection. Unread, 127 MiB of them would stay charged to that
// connection and the bus daemon would stop reading it: the flood reaches its
// end only because the daemon reads them as they come, while those
// connections are still on the bus and their loads still held. The daemon's
// peak memory meanwhile stays within its idle memory and the margin; root's
// calls are answered during the flood and, on the flooded threads, after it.
TEST_F(Flood, SignalsToTheDaemonsAskingConnectionsAreReadAsTheyComeWhileTheirThreadsAreBusy) {
  constexpr int kHeld = 4;
  constexpr std::size_t kPerTarget = std::size_t{80} << 20;
  sandbox::clear_journal();
  sandbox::SyslogCatcher log;
  ASSERT_NO_FATAL_FAILURE(hold_loads(kHeld));
  const auto targets = asking_connections(daemon_->pid());
  ASSERT_GE(targets.size(), static_cast<std::size_t>(kHeld));
  // More than a sender may have queued, to the held threads' connections alone.
  ASSERT_GT((targets.size() - 1) * kPerTarget, kSenderQueue);
  const std::size_t idle = resident(daemon_->pid());
  ASSERT_GT(idle, 0u);
  ASSERT_TRUE(reset_peak(daemon_->pid()));

  const pid_t flood = start_flood(targets, kPerTarget, false);
  ASSERT_GT(flood, 0);
  expect_root_answered("during uid 1000's flood");
  const int status = await_flood(flood);
  ASSERT_NE(status, -1) << "uid 1000's flood of " << mib(targets.size() * kPerTarget)
                        << " to the daemon's connections did not reach its end in "
                        << kFloodLimit.count() << " minutes: the bus daemon holds it for connections nobody reads"
                        << everything_logged(log);
  ASSERT_EQ(status, 0) << "uid 1000's flood failed";
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
  // Read by the daemon, not dropped with connections that left the bus: the
  // loads held their threads (and so their connections) throughout.
  EXPECT_EQ(gone_from_bus(targets), std::vector<std::string>{})
      << "the flood reached its end only once the daemon's connections it was sent to had left the bus";
  EXPECT_TRUE(gave_up_lines(log).empty()) << everything_logged(log);
  const std::size_t during = peak(daemon_->pid());
  if (kResidentTells) {
    EXPECT_LE(during, idle + kMargin) << "the daemon's peak memory during the flood, idle " << mib(idle);
  }

  release_loads();
  // The loads' threads are free again; root's next calls, one after another,
  // run on them.
  for (int i = 0; i < kHeld; ++i) expect_root_answered("after uid 1000's flood");
  std::size_t now = 0;
  if (kResidentTells) {
    EXPECT_TRUE(sandbox::await([&] { return (now = resident(daemon_->pid())) <= idle + kMargin; }))
        << "idle " << mib(idle) << ", peak during the flood " << mib(during) << ", " << mib(now) << " after it";
  }
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}

// A flood queued at the bus daemon for a connection on which the daemon is
// about to ask: root's call runs on the daemon's one worker thread, then the
// daemon's reading of its idle connections is held (the thread that reads
// them stopped, as a machine too busy to run it would hold it) while uid 1000
// queues 96 MiB of signals for each of the daemon's asking connections, each
// from a connection of its own (less than a sender may have queued: the flood
// reaches its end). Root's next call runs its checks on that thread, whose
// questions are answered behind the 96 MiB: it is answered, and the daemon's
// peak memory across it stays within its idle memory and the margin: the
// check read what it did not ask for one message at a time and dropped it.
TEST_F(Flood, ACheckBehindAQueuedFloodDropsItAsItReadsIt) {
  constexpr std::size_t kPerTarget = std::size_t{96} << 20;
  static_assert(kPerTarget < kSenderQueue);
  sandbox::SyslogCatcher log;
  expect_root_answered("before the flood");
  const auto targets = asking_connections(daemon_->pid());
  ASSERT_GE(targets.size(), 1u);
  // Where the daemon reads its idle connections on a thread of their own, that
  // thread is stopped while it waits for them; elsewhere nobody reads them.
  std::optional<StoppedThread> drain;
  if (const pid_t tid = thread_named_now(daemon_->pid(), "pexar-drain"); tid > 0) {
    drain.emplace(daemon_->pid(), tid);
    ASSERT_TRUE(drain->stopped()) << "the daemon's thread " << tid << " could not be stopped";
  }
  // The worker thread's connection was used a moment ago: the thread is not
  // left idle long enough to end.
  expect_root_answered("before the flood, with the drain thread stopped");
  const pid_t flood = start_flood(targets, kPerTarget, true);
  ASSERT_GT(flood, 0);
  const int status = await_flood(flood);
  ASSERT_NE(status, -1) << "uid 1000's flood did not reach its end in " << kFloodLimit.count() << " minutes"
                        << everything_logged(log);
  ASSERT_EQ(status, 0) << "uid 1000's flood failed";

  const std::size_t idle = resident(daemon_->pid());
  ASSERT_GT(idle, 0u);
  ASSERT_TRUE(reset_peak(daemon_->pid()));
  expect_root_answered("behind the queued flood");
  const std::size_t across = peak(daemon_->pid());
  if (kResidentTells) {
    EXPECT_LE(across, idle + kMargin) << "the daemon's peak memory across root's check behind "
                                      << mib(kPerTarget) << " queued for its connection, idle " << mib(idle)
                                      << everything_logged(log);
  }
  drain.reset();
  expect_root_answered("after the flood");
  std::size_t now = 0;
  if (kResidentTells) {
    EXPECT_TRUE(sandbox::await([&] { return (now = resident(daemon_->pid())) <= idle + kMargin; }))
        << "idle " << mib(idle) << ", " << mib(now) << " after the flood";
  }
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}

// A file another user sends the service in a message never reaches the
// daemon: the service's connection takes no descriptors, so the bus daemon
// refuses to pass one on. Were one passed on, the bus thread would close it as
// it drops the message, and the last close of a pipe's file waits for the
// pipe's lock, which the sender can hold (in a blocked splice) for as long as
// it likes: every call would wait with it. uid 1000 calls the service with a
// file (kept open by itself, so that no close here waits): the bus daemon
// refuses the call, saying the service takes no descriptors (an answer of the
// service's own would be InvalidArgs). (The connections the daemon asks the
// bus daemon on: the next test.)
TEST_F(Flood, ACallCarryingAFileNeverReachesTheService) {
  const auto answer = said_by(1000, [](std::string& out) {
    auto conn = bus::Connection::open_system();
    int ends[2];
    if (!conn || ::pipe2(ends, O_CLOEXEC) != 0) return 1;
    auto call = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "IsSmEnabled");
    if (!call || sd_bus_message_append(call->get(), "bh", 0, ends[1]) < 0) return 2;
    auto answer = conn->call(*call, kCallLimit);
    out = answer ? std::string("answered") : answer.error().name + ": " + answer.error().message;
    return 0;
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("org.freedesktop.DBus.Error.NotSupported: ", 0), 0u) << *answer;
  EXPECT_TRUE(bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false).has_value());
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}

// The same for every connection on which the daemon asks the bus daemon (the
// owner question's of the bus thread, and those of the threads that run
// checks, read by the thread that drops what nobody asked for): the bus
// policy lets anyone send them signals, and uid 1000 sends each a signal
// carrying a file while root's loads hold two threads with their
// connections. The bus daemon refuses every one, saying the connection takes
// no descriptors; a signal passed on would get no answer at all.
TEST_F(Flood, AFileSentToAnyOfTheDaemonsAskingConnectionsIsRefusedByTheBusDaemon) {
  ASSERT_NO_FATAL_FAILURE(hold_loads(2));
  const auto targets = asking_connections(daemon_->pid());
  ASSERT_GE(targets.size(), 3u) << "the bus thread's connection and the two held threads'";
  const auto answers = said_by(1000, [&](std::string& out) {
    auto conn = bus::Connection::open_system();
    int ends[2];
    if (!conn || ::pipe2(ends, O_CLOEXEC) != 0) return 1;
    struct Refusal {
      std::uint64_t cookie = 0;
      std::string text;
    } refusal;
    // The bus daemon's refusal of a signal comes as an error nobody waits for.
    auto on_error = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
      auto* r = static_cast<Refusal*>(userdata);
      const sd_bus_error* e = sd_bus_message_get_error(m);
      std::uint64_t replied = 0;
      if (e && sd_bus_message_get_reply_cookie(m, &replied) >= 0 && replied == r->cookie)
        r->text = std::string(e->name) + ": " + (e->message ? e->message : "");
      return 0;
    };
    if (sd_bus_add_filter(conn->get(), nullptr, on_error, &refusal) < 0) return 2;
    for (const auto& target : targets) {
      refusal = {};
      sd_bus_message* m = nullptr;
      const bool sent = sd_bus_message_new_signal(conn->get(), &m, "/com/vardo/Flood", "com.vardo.Flood", "File") >= 0 &&
                        sd_bus_message_set_destination(m, target.c_str()) >= 0 &&
                        sd_bus_message_append(m, "h", ends[1]) >= 0 && sd_bus_send(conn->get(), m, &refusal.cookie) >= 0;
      sd_bus_message_unref(m);
      if (!sent) return 3;
      // Answered once the bus daemon has dealt with the signal; its refusal,
      // if any, is then read.
      if (!bus::call_method<std::string>(*conn, bus::kBusDriver, "GetId", kCallLimit)) return 4;
      while (sd_bus_process(conn->get(), nullptr) > 0) {
      }
      out += target + " " + (refusal.text.empty() ? "passed on" : refusal.text) + "\n";
    }
    return 0;
  });
  ASSERT_TRUE(answers.has_value());
  std::istringstream lines(*answers);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::string answer = line.substr(line.find(' ') + 1);
    EXPECT_EQ(answer.rfind("org.freedesktop.DBus.Error.NotSupported: ", 0), 0u) << line;
  }
  EXPECT_EQ(count, targets.size()) << *answers;
  release_loads();
  expect_root_answered("after the files");
  ASSERT_TRUE(daemon_->running()) << daemon_->output();
}
