// Sender identification on the bus: each thread asks the bus daemon on one
// connection of its own, kept from call to call and replaced once it has closed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bustest/bus_counter.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::PrivateBus;

namespace {

// A connection that has joined the bus (its name is known).
bus::Connection connect(const std::string& address) {
  auto conn = bus::Connection::connect(address);
  if (!conn || conn->unique_name().empty()) throw std::runtime_error("cannot join the bus " + address);
  return std::move(*conn);
}

// Counts the connections that join the bus, from the bus daemon's
// NameOwnerChanged signals.
class JoinWatcher {
 public:
  explicit JoinWatcher(const std::string& address) {
    conn_ = connect(address);
    own_ = conn_.unique_name();
    if (sd_bus_match_signal(conn_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &JoinWatcher::on_signal, this) < 0)
      throw std::runtime_error("cannot watch the bus");
    joined();  // the match is in place once the bus has answered
  }

  // The connections that joined so far (every signal sent before this call is in).
  std::set<std::string> joined() {
    const bus::CallTarget driver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
    auto id = bus::call_method<std::string>(conn_, driver, "GetId", kTimeout);
    if (!id) throw std::runtime_error(id.error().to_string());
    while (sd_bus_process(conn_.get(), nullptr) > 0) {
    }
    return joined_;
  }

 private:
  static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    auto* w = static_cast<JoinWatcher*>(self);
    if (name[0] == ':' && old_owner[0] == '\0' && new_owner[0] != '\0' && w->own_ != name) w->joined_.insert(name);
    return 0;
  }

  bus::Connection conn_;
  std::string own_;
  std::set<std::string> joined_;
};

// Identifies a connection of this process from the calling thread.
void expect_identified(const bus::Connection& conn) {
  auto sender = pexar::daemon::query_sender_info(conn.unique_name());
  ASSERT_TRUE(sender) << sender.error().short_form();
  EXPECT_EQ(sender->info.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(sender->info.uid, 0u);
}

// The NUL-terminated bus name a child writes to `fd`; empty when it wrote none.
std::string read_name(int fd) {
  std::string name;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\0') name += c;
  return name;
}

// A child process holding a bus connection of its own until told to end; on
// pass_on() it hands the connection to a grandchild of its own and closes its
// own descriptor, so that the connection lives on in a process the bus does not
// name; on end_opener() it hands it on likewise and exits.
class ConnectedChild {
 public:
  explicit ConnectedChild(const std::string& address) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      std::optional<bus::Connection> conn;
      if (auto c = bus::Connection::connect(address)) conn.emplace(std::move(*c));
      const std::string name = conn ? conn->unique_name() : std::string();
      if (::write(to_parent[1], name.c_str(), name.size() + 1) < 0) ::_exit(1);
      char c;
      while (::read(to_child[0], &c, 1) == 1) {
        if (::fork() == 0) {  // the grandchild keeps the socket until the test ends
          while (::read(to_child[0], &c, 1) > 0) {
          }
          ::_exit(0);
        }
        if (c == 'x') ::_exit(0);
        conn.reset();  // closes this process's descriptor; the grandchild's stays
        if (::write(to_parent[1], "d", 1) < 0) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    end_ = to_child[1];
    name_ = read_name(from_child_);
    if (name_.empty()) throw std::runtime_error("the child did not join the bus");
    // As the daemon's service notes each connection joining the bus.
    pexar::daemon::note_sender_appeared(name_);
  }
  ~ConnectedChild() {
    ::close(end_);
    ::close(from_child_);
    int status = 0;
    if (!ended_) ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

  void end_opener() {
    char c = 'x';
    if (::write(end_, &c, 1) != 1) throw std::runtime_error("the child is gone");
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  const std::string& name() const { return name_; }

  void pass_on() {
    char c = 'p';
    if (::write(end_, &c, 1) != 1 || ::read(from_child_, &c, 1) != 1) throw std::runtime_error("the child is gone");
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int end_ = -1;
  int from_child_ = -1;
  std::string name_;
};

// A child process whose descriptors are mostly sockets: `pairs` connected pairs,
// then a bus connection of its own, close-on-exec or (as if inherited) not. It
// waits until the object goes.
class SocketHoarder {
 public:
  SocketHoarder(const std::string& address, int pairs, bool close_on_exec) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      // Nothing of this test's own: its bus connections would count as the child's.
      const int keep[] = {std::min(to_parent[1], to_child[0]), std::max(to_parent[1], to_child[0])};
      ::close_range(3, static_cast<unsigned>(keep[0]) - 1, 0);
      ::close_range(static_cast<unsigned>(keep[0]) + 1, static_cast<unsigned>(keep[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(keep[1]) + 1, ~0u, 0);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      std::string name;
      for (int i = 0; i < pairs; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(1);
      }
      std::optional<bus::Connection> conn;
      if (auto c = bus::Connection::connect(address)) conn.emplace(std::move(*c));
      if (conn && !close_on_exec) ::fcntl(sd_bus_get_fd(conn->get()), F_SETFD, 0);
      if (conn) name = conn->unique_name();
      if (::write(to_parent[1], name.c_str(), name.size() + 1) < 0) ::_exit(1);
      char c;
      while (::read(to_child[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    end_ = to_child[1];
    name_ = read_name(to_parent[0]);
    ::close(to_parent[0]);
    if (name_.empty()) throw std::runtime_error("the child did not join the bus");
    pexar::daemon::note_sender_appeared(name_);
  }
  ~SocketHoarder() {
    ::close(end_);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  std::string name_;
};

// A child of this process started with process id `pid` (free at the time),
// waiting until the object goes.
class ProcessWithPid {
 public:
  explicit ProcessWithPid(pid_t pid) {
    int release[2];
    if (::pipe(release) != 0) throw std::runtime_error("pipe");
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(release[0]);
    release_ = release[1];
  }
  ~ProcessWithPid() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Returns once the clock in which the kernel gives process start times (clock
// ticks since boot) has moved on.
void wait_for_next_clock_tick() {
  const auto ticks = [] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long hz = ::sysconf(_SC_CLK_TCK);
    return now.tv_sec * hz + now.tv_nsec / (1000000000L / hz);
  };
  const long start = ticks();
  while (ticks() == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

}  // namespace

TEST(SenderQuery, EachThreadAsksOnOneConnectionOfItsOwn) {
  PrivateBus b;
  JoinWatcher watcher(b.address());
  const bus::Connection caller = connect(b.address());
  const auto before = watcher.joined();

  for (int thread = 1; thread <= 2; ++thread) {
    std::thread([&] {
      for (int i = 0; i < 10; ++i) expect_identified(caller);
      // A sender that is not on the bus is an error and leaves the connection in use.
      EXPECT_FALSE(pexar::daemon::query_sender_info(":1.999999"));
      expect_identified(caller);
    }).join();
    EXPECT_EQ(watcher.joined().size(), before.size() + static_cast<std::size_t>(thread)) << "after thread " << thread;
  }
}

TEST(SenderQuery, AConnectionThatClosedIsReplacedAndTheQuestionAskedAgain) {
  auto first = std::make_unique<PrivateBus>();
  {
    const bus::Connection caller = connect(first->address());
    expect_identified(caller);  // this thread now keeps a connection to the first bus
  }
  first.reset();
  PrivateBus second;
  const bus::Connection caller = connect(second.address());
  expect_identified(caller);
  expect_identified(caller);
}

TEST_F(DaemonOnBusTest, SequentialCallsOpenNoConnectionPerCall) {
  sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
  JoinWatcher watcher(bus_->address());
  auto caller = connect(bus_->address());
  const auto before = watcher.joined();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    auto r = bus::call_method<bus::Bytes>(caller, {}, "LoadJson", kTimeout, std::string("/etc/pexar-scene/scene/read.json"));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The daemon's worker threads each open one connection; sequential calls need few.
  EXPECT_LT(watcher.joined().size() - before.size(), static_cast<std::size_t>(kCalls / 4));
}

TEST(SenderQuery, AConnectionIsAskedAboutOnceUntilItIsForgotten) {
  PrivateBus b;
  const bus::Connection caller = connect(b.address());
  // This thread's questions about senders count as the daemon's side.
  pexar::bustest::BusCounter questions(b.address(), "");
  expect_identified(caller);
  const long first = questions.settle().daemon_calls;
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 2);  // the credentials, and the pid once more where no process handle is offered
  for (int i = 0; i < 10; ++i) expect_identified(caller);
  EXPECT_EQ(questions.settle().daemon_calls, first);
  EXPECT_EQ(pexar::daemon::known_sender_count(), 1u);

  pexar::daemon::forget_sender(caller.unique_name());
  EXPECT_EQ(pexar::daemon::known_sender_count(), 0u);
  expect_identified(caller);
  EXPECT_EQ(questions.settle().daemon_calls, 2 * first);
}

TEST(SenderQuery, AConnectionItsOpenerPassedOnAfterItsFirstCallIsNoLongerCredited) {
  PrivateBus b;
  ConnectedChild child(b.address());
  auto first = pexar::daemon::query_sender_info(child.name());
  ASSERT_TRUE(first) << first.error().short_form();
  EXPECT_EQ(first->info.pid, static_cast<std::uint32_t>(child.pid()));
  child.pass_on();
  auto again = pexar::daemon::query_sender_info(child.name());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().long_form().find("holds no bus connection of its own"), std::string::npos)
      << again.error().long_form();
}

TEST(SenderQuery, ANameGivenAgainByARestartedBusIsAskedAboutAnew) {
  auto first = std::make_unique<PrivateBus>();
  std::string reused;
  {
    ConnectedChild child(first->address());
    auto sender = pexar::daemon::query_sender_info(child.name());
    ASSERT_TRUE(sender) << sender.error().short_form();
    EXPECT_EQ(sender->info.pid, static_cast<std::uint32_t>(child.pid()));
    reused = child.name();
  }
  first.reset();
  // A new bus daemon hands out its names from the start again: the first
  // connection made on it gets the name the child had.
  PrivateBus second;
  const bus::Connection caller = connect(second.address());
  ASSERT_EQ(caller.unique_name(), reused);
  expect_identified(caller);
}

TEST_F(DaemonOnBusTest, ConnectionsThatLeaveTheBusAreForgotten) {
  sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
  auto warm = bus::call_once<bus::Bytes>({}, "LoadJson", kTimeout, std::string("/etc/pexar-scene/scene/read.json"));
  ASSERT_TRUE(warm) << warm.error().to_string();
  const std::size_t before = open_descriptors(daemon_->pid());
  // More one-call connections than the daemon keeps at once.
  for (int i = 0; i < 300; ++i) {
    auto r = bus::call_once<bus::Bytes>({}, "LoadJson", kTimeout, std::string("/etc/pexar-scene/scene/read.json"));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The bus daemon announces each departure; the daemon drops what it kept.
  const auto limit = std::chrono::steady_clock::now() + kTimeout;
  std::size_t now = open_descriptors(daemon_->pid());
  while (now > before + 2 && std::chrono::steady_clock::now() < limit) {
    ASSERT_TRUE(daemon_->running()) << daemon_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = open_descriptors(daemon_->pid());
  }
  EXPECT_LE(now, before + 2);
}

TEST(SenderQuery, ACallerFullOfSocketsCostsOneListingAndItsRefusalIsRemembered) {
  PrivateBus b;
  const bus::Connection caller = connect(b.address());
  expect_identified(caller);  // this thread has learnt the bus daemon's listener
  using pexar::proc::UnixSocketDiag;
  struct Case {
    int pairs;
    bool close_on_exec;
    std::string refusal;
  };
  // Sockets beyond the first 1024 are not examined: a bus connection opened after
  // them is not found.
  const Case cases[] = {
      {300, false, "holds no bus connection of its own: the connection was passed on"},
      {600, true, "holds no bus connection of its own among its first 1024 sockets: the connection was passed on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(2 * c.pairs);
    SocketHoarder hoarder(b.address(), c.pairs, c.close_on_exec);
    for (int call = 1; call <= 2; ++call) {
      const auto asked = UnixSocketDiag::questions_asked();
      auto sender = pexar::daemon::query_sender_info(hoarder.name());
      ASSERT_FALSE(sender);
      EXPECT_NE(sender.error().message().find(c.refusal), std::string::npos) << sender.error().message();
      // One listing of the namespace's sockets for the first call, nothing for a
      // later one: the refusal holds for the connection's life.
      EXPECT_EQ(UnixSocketDiag::questions_asked() - asked, call == 1 ? 1u : 0u) << "call " << call;
    }
  }
}

TEST(SenderQuery, ALaterProcessWithThePidOfAConnectionsEndedOpenerIsRefused) {
  PrivateBus b;
  // Held by this test, and so by the process that gets the pid: a bus connection
  // of its own.
  const bus::Connection own = connect(b.address());
  for (bool first_call : {false, true}) {
    SCOPED_TRACE(first_call ? "after a first call" : "no call before the opener ended");
    ConnectedChild orphan(b.address());
    if (first_call) {
      auto sender = pexar::daemon::query_sender_info(orphan.name());
      ASSERT_TRUE(sender) << sender.error().long_form();
      EXPECT_EQ(sender->info.pid, static_cast<std::uint32_t>(orphan.pid()));
    }
    orphan.end_opener();
    if (first_call) {
      // One-call connections push the first out of the identities kept.
      for (int i = 0; i < 256; ++i) {
        const bus::Connection other = connect(b.address());
        pexar::daemon::note_sender_appeared(other.unique_name());
        ASSERT_TRUE(pexar::daemon::query_sender_info(other.unique_name()));
      }
    }
    // A pid is given again only once its process has ended, which takes longer
    // than the clock tick in which the kernel gives start times; here it is given
    // at once, so wait for the next tick.
    wait_for_next_clock_tick();
    // A process of this test (which holds bus connections of its own) gets the pid.
    ProcessWithPid later(orphan.pid());
    ASSERT_EQ(later.pid(), orphan.pid()) << "the pid was not given again";
    auto sender = pexar::daemon::query_sender_info(orphan.name());
    ASSERT_FALSE(sender) << "credited to " << sender->info.pid;
    EXPECT_NE(sender.error().message().find("started after its connection joined the bus: the pid was reused"),
              std::string::npos)
        << sender.error().long_form();
  }
}
