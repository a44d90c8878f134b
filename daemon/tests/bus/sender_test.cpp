// Sender identification on the bus: each thread asks the bus daemon on one
// connection of its own, kept from call to call and replaced once it has closed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bustest/bus_counter.hpp>
#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include "bus_driver.hpp"
#include "bus_test_support.hpp"
#include "for_tests.hpp"
#include "socket_examination.hpp"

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
  // `earlier`: opens another connection first, which close_earlier() closes at
  // the bus daemon's end.
  explicit ConnectedChild(const std::string& address, bool earlier = false) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      close_all_but(to_parent[1], to_child[0]);
      std::optional<bus::Connection> first;
      if (earlier) {
        if (auto c = bus::Connection::connect(address)) first.emplace(std::move(*c));
        if (!first) ::_exit(1);
      }
      std::optional<bus::Connection> conn;
      if (auto c = bus::Connection::connect(address)) conn.emplace(std::move(*c));
      const std::string name = conn ? conn->unique_name() : std::string();
      if (::write(to_parent[1], name.c_str(), name.size() + 1) < 0) ::_exit(1);
      char c;
      while (::read(to_child[0], &c, 1) == 1) {
        if (c == 'c') {
          // The bus daemon reads the end of the stream and closes its end: the
          // socket, still held here, hangs up.
          pollfd hung{sd_bus_get_fd(first->get()), POLLIN, 0};
          bool closed = ::shutdown(hung.fd, SHUT_WR) == 0;
          char unread[4096];
          while (closed && ::poll(&hung, 1, 120000) == 1 && (hung.revents & POLLHUP) == 0) {
            if (::recv(hung.fd, unread, sizeof unread, MSG_DONTWAIT) < 0 && errno != EAGAIN) closed = false;
          }
          closed = closed && (hung.revents & POLLHUP) != 0;
          if (::write(to_parent[1], closed ? "d" : "f", 1) < 0) ::_exit(1);
          continue;
        }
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

  void close_earlier() {
    char c = 'c';
    if (::write(end_, &c, 1) != 1 || ::read(from_child_, &c, 1) != 1) throw std::runtime_error("the child is gone");
    if (c != 'd') throw std::runtime_error("the bus daemon did not close the earlier connection");
  }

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
// then a bus connection of its own, close-on-exec or (as if inherited) not, then
// whatever `then` does (false: it failed). It waits until the object goes.
class SocketHoarder {
 public:
  SocketHoarder(const std::string& address, int pairs, bool close_on_exec, const std::function<bool()>& then = {}) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      close_all_but(to_parent[1], to_child[0]);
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
      if (then && !then()) name.clear();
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

// A bus daemon of the test's own, on a socket below /run, for answers a real one
// never gives. It serves one connection at a time on a thread of its own, answers
// Hello, and hands every other call to `answer`, which replies (true) or has the
// connection end unanswered (false). DBUS_SYSTEM_BUS_ADDRESS names it while it lives.
class FakeBusDaemon {
 public:
  using Answer = std::function<bool(sd_bus_message* call)>;

  explicit FakeBusDaemon(Answer answer) : answer_(std::move(answer)) {
    path_ = "/run/fake-bus-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBusDaemon() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends the wait in accept
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    if (saved_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  int connections() const { return connections_; }

  // Replies to `call` with what `fill` appends, as the bus daemon.
  template <class Fill>
  static bool reply(sd_bus_message* call, Fill fill) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_return(call, &m) < 0) return false;
    bool sent = sd_bus_message_set_sender(m, "org.freedesktop.DBus") >= 0 && fill(m) >= 0 &&
                sd_bus_send(sd_bus_message_get_bus(call), m, nullptr) >= 0;
    sd_bus_message_unref(m);
    return sent;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      sd_bus* b = nullptr;
      sd_id128_t id;
      if (sd_id128_randomize(&id) < 0 || sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fd, fd) < 0 ||
          sd_bus_set_server(b, 1, id) < 0 || sd_bus_start(b) < 0) {
        if (b) sd_bus_unref(b);
        ::close(fd);
        continue;
      }
      for (bool open = true; open && !stop_;) {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(b, &m);
        if (r < 0) break;
        if (m) {
          if (sd_bus_message_is_method_call(m, nullptr, "Hello"))
            open = reply(m, [](sd_bus_message* out) { return sd_bus_message_append(out, "s", ":1.7"); });
          else if (sd_bus_message_is_method_call(m, nullptr, nullptr) > 0)
            open = answer_(m);
          sd_bus_message_unref(m);
        } else if (r == 0 && sd_bus_wait(b, 100000) < 0) {
          break;
        }
      }
      sd_bus_flush_close_unref(b);
    }
  }

  Answer answer_;
  std::string path_;
  int listener_ = -1;
  std::optional<std::string> saved_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The descriptors of process `pid` that are the /proc directory of process
// `process`: what the daemon keeps of each connection `process` opened.
std::size_t proc_directories_held(pid_t pid, pid_t process) {
  const std::filesystem::path dir = "/proc/" + std::to_string(process);
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    if (std::filesystem::read_symlink(e.path(), ec) == dir) ++n;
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

// A thread's connection for its questions takes no descriptors: the bus daemon
// passes none to it, so no client can have the thread close a file of its
// choosing (whose close may never return) as it drops a message.
TEST(SenderQuery, TheThreadsConnectionTakesNoDescriptors) {
  PrivateBus b;
  const bus::Connection caller = connect(b.address());
  std::thread([&] {
    expect_identified(caller);
    bus::Connection* own = pexar::daemon::thread_driver();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(sd_bus_can_send(own->get(), SD_BUS_TYPE_UNIX_FD), 0);
  }).join();
}

TEST(SenderQuery, AConnectionFoundClosedBeforeAQuestionIsReplaced) {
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

// The kept connection ends while a question is on it (the bus daemon closes it as
// the question arrives): a new connection is opened and the question asked again.
TEST(SenderQuery, AConnectionThatClosedIsReplacedAndTheQuestionAskedAgain) {
  std::atomic<int> asked{0};
  FakeBusDaemon fake([&](sd_bus_message* call) {
    const std::string member = sd_bus_message_get_member(call);
    if (member == "GetConnectionCredentials") {
      if (asked++ == 0) return false;
      return FakeBusDaemon::reply(call, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "a{sv}", 2, "ProcessID", "u", static_cast<std::uint32_t>(::getpid()),
                                     "UnixUserID", "u", 0u);
      });
    }
    if (member == "GetConnectionUnixProcessID")
      return FakeBusDaemon::reply(call, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", static_cast<std::uint32_t>(::getpid()));
      });
    return false;
  });
  std::thread([] {
    auto sender = pexar::daemon::query_sender_info(":1.43");
    ASSERT_TRUE(sender) << sender.error().long_form();
    EXPECT_EQ(sender->info.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(sender->info.uid, 0u);
  }).join();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(fake.connections(), 2);
}

// Credentials replies the daemon cannot use: each is an error, never an identity.
TEST(SenderQuery, AMalformedCredentialsReplyIsAnError) {
  using Fill = std::function<int(sd_bus_message*)>;
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* what;
    Fill fill;
    std::string error;
  };
  const Case cases[] = {
      {"not a dictionary", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 5u); },
       "unexpected credentials reply u"},
      {"no process id", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "UnixUserID", "u", 0u); },
       "the bus daemon gave no process id for :1.42"},
      {"a process id of another type",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "a{sv}", 2, "ProcessID", "s", "1", "UnixUserID", "u", 0u);
       },
       "the bus daemon gave no process id for :1.42"},
      {"no user id", [pid](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "ProcessID", "u", pid); },
       "the bus daemon gave no user id for :1.42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBusDaemon fake([&](sd_bus_message* call) {
      if (std::string(sd_bus_message_get_member(call)) != "GetConnectionCredentials") return false;
      return FakeBusDaemon::reply(call, c.fill);
    });
    std::thread([&] {  // a thread of its own opens a connection of its own to this bus
      auto sender = pexar::daemon::query_sender_info(":1.42");
      ASSERT_FALSE(sender);
      EXPECT_NE(sender.error().long_form().find(c.error), std::string::npos) << sender.error().long_form();
    }).join();
  }
}
TEST(SenderQuery, AConnectionIsAskedAboutOnceUntilItIsForgotten) {
  PrivateBus b;
  // The bus daemon's own process is asked for once per bus daemon, at the first
  // identification: not counted below.
  {
    const bus::Connection warm = connect(b.address());
    expect_identified(warm);
    pexar::daemon::forget_sender(warm.unique_name());
  }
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

// The service's bus thread asks which process opened each connection as it
// joins. With that answer the daemon opens the process's directory before its
// one question, whose answer then proves what a second question proves
// otherwise; an answer still to come is waited for. An answer naming another
// process misleads nothing: the directory of the process the bus daemon names
// at the first call is opened and the pid asked once more.
TEST(SenderQuery, TheOpenerNamedWhenTheConnectionJoinedSavesAQuestion) {
  using pexar::daemon::PidAnswer;
  PrivateBus b;
  // The bus daemon's own process is asked for once per bus daemon, at the first
  // identification: not counted below.
  expect_identified(connect(b.address()));
  pexar::bustest::BusCounter questions(b.address(), "");
  // A live process that opened none of the connections below.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Case {
    const char* what;
    std::optional<std::uint32_t> joined;  // the pid the bus thread learnt; nothing: no question asked
    bool answered_later;
    long asked;  // questions of this thread at the first call
  };
  const Case cases[] = {
      {"named when it joined", static_cast<std::uint32_t>(::getpid()), false, 1},
      {"named while the first call waits", static_cast<std::uint32_t>(::getpid()), true, 1},
      {"another process named", static_cast<std::uint32_t>(other), false, 2},
      {"never asked about", std::nullopt, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bus::Connection caller = connect(b.address());
    const std::string name = caller.unique_name();
    std::thread answer;
    if (c.joined) {
      const auto number = pexar::daemon::note_pid_question(name);
      ASSERT_TRUE(number);
      const auto give = [number, name, pid = *c.joined] {
        pexar::daemon::note_pid_answer(*number, name, PidAnswer{PidAnswer::Kind::Pid, pid});
      };
      if (c.answered_later)
        answer = std::thread([give] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          give();
        });
      else
        give();
    }
    const long before = questions.settle().daemon_calls;
    expect_identified(caller);
    if (answer.joinable()) answer.join();
    EXPECT_EQ(questions.settle().daemon_calls - before, c.asked);
    pexar::daemon::forget_sender(name);
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(SenderQuery, AConnectionItsOpenerPassedOnAfterItsFirstCallIsNoLongerCredited) {
  PrivateBus b;
  // Also when the opener still holds the socket of an earlier connection of its
  // own (the one found at the first call) that the bus daemon has closed since.
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier connection closed by the bus daemon" : "one connection");
    for (const auto& how : kExaminations) {
      SCOPED_TRACE(how.name);
      const ExaminedBy examined(how);
      ConnectedChild child(b.address(), earlier);
      auto first = pexar::daemon::query_sender_info(child.name());
      ASSERT_TRUE(first) << first.error().short_form();
      EXPECT_EQ(first->info.pid, static_cast<std::uint32_t>(child.pid()));
      if (earlier) child.close_earlier();
      child.pass_on();
      auto again = pexar::daemon::query_sender_info(child.name());
      ASSERT_FALSE(again);
      EXPECT_NE(again.error().long_form().find("holds no bus connection of its own"), std::string::npos)
          << again.error().long_form();
    }
  }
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

// What the daemon keeps of a connection (the caller's /proc directory among it)
// goes when the bus daemon announces that the connection left: after more one-call
// connections than the daemon keeps at once, it holds none of this process's
// directories. Kept ones would stay: nothing else drops them.
TEST_F(DaemonOnBusTest, ConnectionsThatLeaveTheBusAreForgotten) {
  sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
  for (int i = 0; i < 300; ++i) {
    auto r = bus::call_once<bus::Bytes>({}, "LoadJson", kTimeout, std::string("/etc/pexar-scene/scene/read.json"));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The bus daemon announces each departure; the daemon drops what it kept as
  // each announcement arrives.
  const auto limit = std::chrono::steady_clock::now() + kTimeout;
  std::size_t held = proc_directories_held(daemon_->pid(), ::getpid());
  while (held > 0 && std::chrono::steady_clock::now() < limit) {
    ASSERT_TRUE(daemon_->running()) << daemon_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = proc_directories_held(daemon_->pid(), ::getpid());
  }
  EXPECT_EQ(held, 0u);
}

TEST(SenderQuery, ACallerFullOfSocketsAsksNoSocketLookupsAndItsRefusalIsRemembered) {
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
  // them is not found. The refusal says what was found.
  const Case cases[] = {
      {300, false, "holds no bus connection of its own: its socket to the bus daemon, descriptor "},
      {600, true,
       "holds no bus connection of its own: it holds no socket connected to the bus daemon among its first 1024 "
       "sockets"},
  };
  for (const auto& how : kExaminations) {
    SCOPED_TRACE(how.name);
    const ExaminedBy examined(how);
    expect_identified(caller);  // the listener, for the socket diagnostics, learnt before counting
    for (const auto& c : cases) {
      SCOPED_TRACE(2 * c.pairs);
      SocketHoarder hoarder(b.address(), c.pairs, c.close_on_exec);
      for (int call = 1; call <= 2; ++call) {
        const auto asked = UnixSocketDiag::questions_asked();
        auto sender = pexar::daemon::query_sender_info(hoarder.name());
        ASSERT_FALSE(sender);
        EXPECT_NE(sender.error().message().find(c.refusal), std::string::npos) << sender.error().message();
        if (!c.close_on_exec) {
          EXPECT_TRUE(sender.error().message().ends_with(", is not close-on-exec (kept across an exec)"))
              << sender.error().message();
        }
        // Through copies nothing is asked. Through the diagnostics, the first call
        // asks about its first 8 sockets (each connected to another: its peer, and
        // whether that is the bus daemon's) and lists the namespace's sockets once
        // for the rest. A later call asks nothing: the refusal holds for the
        // connection's life.
        const std::uint64_t first = how.by_diagnostics ? 2u * 8u + 1u : 0u;
        EXPECT_EQ(UnixSocketDiag::questions_asked() - asked, call == 1 ? first : 0u) << "call " << call;
      }
    }
  }
}

// Makes, in a mount namespace of its own, a listener at the bus daemon's very
// path (`address`), and holds a close-on-exec socket connected to it.
bool listen_at_the_bus_path(const std::string& address) {
  const std::string path = address.substr(std::string("unix:path=").size());
  const std::string dir = path.substr(0, path.rfind('/'));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) == 0 &&
         ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0 &&
         ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
         ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0;
}

TEST(SenderQuery, ASocketToAListenerAtTheBusPathMadeByAnotherProcessIsNotABusConnection) {
  PrivateBus b;
  expect_identified(connect(b.address()));
  for (const auto& how : kExaminations) {
    SCOPED_TRACE(how.name);
    const ExaminedBy examined(how);
    // Its bus socket is kept across an exec: not its own.
    SocketHoarder impostor(b.address(), 0, false, [&] { return listen_at_the_bus_path(b.address()); });
    auto sender = pexar::daemon::query_sender_info(impostor.name());
    ASSERT_FALSE(sender) << "credited to " << sender->info.pid;
    EXPECT_NE(sender.error().message().find("holds no bus connection of its own: its socket to the bus daemon, "
                                            "descriptor "),
              std::string::npos)
        << sender.error().message();
  }
}

TEST(SenderQuery, RootsFirstCallWhileAnotherUserHoldsManySocketsAsksNoSocketLookups) {
  PrivateBus b;
  SocketHoarder other_user(b.address(), 2000, true,
                           [] { return ::setresgid(1000, 1000, 1000) == 0 && ::setresuid(1000, 1000, 1000) == 0; });
  using pexar::proc::UnixSocketDiag;
  // The daemon's own connection to the bus daemon is looked up once, as it is
  // opened (the bus daemon's end of it): never for a caller.
  expect_identified(connect(b.address()));
  // Each on a new connection: its first call, then one confirming the socket
  // found at the first.
  for (int connection = 0; connection < 2; ++connection) {
    const bus::Connection caller = connect(b.address());
    for (int call = 1; call <= 2; ++call) {
      const auto asked = UnixSocketDiag::questions_asked();
      expect_identified(caller);
      EXPECT_EQ(UnixSocketDiag::questions_asked() - asked, 0u) << "connection " << connection << ", call " << call;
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

namespace {

// How far ahead the checks below have their deadline, and how long what holds
// them up (a stopped bus daemon, a full backlog) stays at most while one runs:
// a check that waits the bus library's own 25 s for an answer, or for good, is
// still waiting then.
constexpr auto kShortDeadline = std::chrono::seconds(1);
constexpr auto kHeldLimit = std::chrono::seconds(15);

// What a check gave: its error ("" when it passed), and whether it returned
// while what held it up still did.
struct HeldOutcome {
  std::string error;
  bool while_held = false;
};

// Runs `check` on this thread with its deadline at `deadline`, and runs
// `release` once the check has returned, or after kHeldLimit.
HeldOutcome check_until(std::chrono::steady_clock::time_point deadline, const std::function<std::string()>& check,
                        const std::function<void()>& release) {
  std::mutex mu;
  std::condition_variable returned;
  bool done = false, released = false;
  std::thread releaser([&] {
    std::unique_lock lock(mu);
    returned.wait_for(lock, kHeldLimit, [&] { return done; });
    released = true;
    release();
  });
  HeldOutcome out;
  {
    const pexar::daemon::CheckDeadline scope(deadline);
    out.error = check();
  }
  {
    std::lock_guard lock(mu);
    out.while_held = !released;
    done = true;
  }
  returned.notify_all();
  releaser.join();
  return out;
}

// Stops bus daemon `pid` (SIGSTOP, waiting until it is stopped), runs `check`
// with its deadline kShortDeadline ahead, and resumes the bus daemon once the
// check has returned, or after kHeldLimit.
HeldOutcome check_while_stopped(pid_t pid, const std::function<std::string()>& check) {
  if (::kill(pid, SIGSTOP) != 0) return {"the bus daemon could not be stopped", false};
  const auto state = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.rfind(')');
    return at == std::string::npos || at + 2 >= text.size() ? '?' : text[at + 2];
  };
  const auto resume = [pid] { ::kill(pid, SIGCONT); };
  if (!sandbox::await([&] { return state() == 'T'; })) {
    resume();
    return {"the bus daemon did not stop", false};
  }
  return check_until(std::chrono::steady_clock::now() + kShortDeadline, check, resume);
}

template <class T>
std::string error_of(const pexar::Result<T>& r) {
  return r ? std::string() : r.error().long_form();
}

}  // namespace

// A check against a stopped bus daemon (SIGSTOP, as a bus daemon frozen on a
// close waits) is refused at its deadline, with the deadline's error, while the
// bus daemon is still stopped: whether its question goes on the connection its
// thread keeps or on one the bus daemon has yet to take, in the identity or in
// the count.
TEST(SenderQuery, AStoppedBusDaemonRefusesACheckAtItsDeadline) {
  PrivateBus b;
  ConnectedChild counted(b.address()), asked(b.address()), first_of_thread(b.address());
  auto sender = pexar::daemon::query_sender_info(counted.name());  // this thread's connection is kept
  ASSERT_TRUE(sender) << sender.error().long_form();
  struct Case {
    const char* what;
    bool new_thread;
    std::function<std::string()> check;
  };
  const Case cases[] = {
      {"the identity, asked on the connection the thread keeps", false,
       [&] { return error_of(pexar::daemon::query_sender_info(asked.name())); }},
      {"the identity, on a thread whose own connection the bus daemon has yet to take", true,
       [&] { return error_of(pexar::daemon::query_sender_info(first_of_thread.name())); }},
      {"the count", false, [&] { return error_of(pexar::daemon::count_bus_connections(*sender)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldOutcome outcome;
    if (c.new_thread)
      std::thread([&] { outcome = check_while_stopped(b.pid(), c.check); }).join();
    else
      outcome = check_while_stopped(b.pid(), c.check);
    EXPECT_TRUE(outcome.while_held) << "the check did not end while the bus daemon was stopped";
    EXPECT_NE(outcome.error.find("the call's time for its checks ran out"), std::string::npos)
        << (outcome.error.empty() ? "passed" : outcome.error);
  }
}

// The check of a connection whose opener the watch has asked the bus daemon
// for and not yet heard waits for that answer until the check's deadline, then
// has no time left for its own question to the bus daemon, which it does not
// ask: the deadline is the check's, not each wait's.
TEST(SenderQuery, ACheckThatSpentItsTimeInOneWaitHasNoneForTheNext) {
  PrivateBus b;
  ConnectedChild child(b.address());
  ASSERT_TRUE(pexar::daemon::note_pid_question(child.name()));
  std::string error;
  {
    const pexar::daemon::CheckDeadline deadline(std::chrono::steady_clock::now() + kShortDeadline);
    error = error_of(pexar::daemon::query_sender_info(child.name()));
  }
  EXPECT_NE(error.find("the call's time for its checks ran out before the bus daemon answered"), std::string::npos)
      << (error.empty() ? "passed" : error);
}

namespace {

// A UNIX stream socket connected, or connecting, to the bus's socket; -1 when
// the listener's backlog is full (or on another failure).
int connect_to_bus(const PrivateBus& b, bool nonblocking) {
  const std::string path = b.address().substr(b.address().find('=') + 1);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// A count whose deadline has passed by the time it looks at the bus daemon's
// backlog, while that backlog is full (the bus daemon at its limit of 64
// connections that have not authenticated, more connections waiting than the
// listener queues): it does not wait for room there, for good, to queue a
// connection of its own behind them, but fails at once with the deadline's
// error.
TEST(SenderQuery, ACountWithNoTimeLeftDoesNotWaitForRoomInAFullBacklog) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  PrivateBus b;
  ConnectedChild child(b.address());
  auto sender = pexar::daemon::query_sender_info(child.name());  // the bus daemon's listeners are known now
  ASSERT_TRUE(sender) << sender.error().long_form();
  // The incomplete ones each send the first byte of the protocol: once the bus
  // daemon has read it from all 64, it accepts no more.
  std::vector<int> incomplete, waiting;
  const auto close_all = [](std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  for (int i = 0; i < 64; ++i) {
    incomplete.push_back(connect_to_bus(b, false));
    ASSERT_GE(incomplete.back(), 0);
    ASSERT_EQ(::send(incomplete.back(), "", 1, MSG_NOSIGNAL), 1);
  }
  const auto unread = [](int fd) {
    int queued = -1;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
  };
  ASSERT_TRUE(sandbox::await([&] {
    return std::all_of(incomplete.begin(), incomplete.end(), [&](int fd) { return unread(fd) == 0; });
  })) << "the bus daemon did not read from its 64 incomplete connections";
  for (int fd; (fd = connect_to_bus(b, true)) >= 0;) waiting.push_back(fd);
  ASSERT_FALSE(waiting.empty());
  // Room comes once the incomplete ones leave: the bus daemon accepts again.
  const auto outcome = check_until(
      std::chrono::steady_clock::now(), [&] { return error_of(pexar::daemon::count_bus_connections(*sender)); },
      [&] { close_all(incomplete); });
  EXPECT_TRUE(outcome.while_held) << "the count waited for room in the backlog";
  EXPECT_NE(outcome.error.find("the call's time for its checks ran out"), std::string::npos)
      << (outcome.error.empty() ? "passed" : outcome.error);
  close_all(incomplete);
  close_all(waiting);
}

namespace {

// How far ahead the checks below that the bus daemon is stopped in the middle
// of have their deadline: room for the steps before (milliseconds), and far
// short of kHeldLimit, after which the bus daemon serves again.
constexpr auto kHookedDeadline = std::chrono::seconds(5);

// What a count gave that the bus daemon was stopped in the middle of: its
// error ("" when it passed), whether it reached the step at which the bus
// daemon was stopped, and whether it returned while the bus daemon was still
// stopped.
struct StoppedOutcome {
  std::string error;
  bool reached = false;
  bool while_stopped = false;
};

// Counts `sender`'s connections with its deadline kHookedDeadline ahead. At
// the count's step `at` (count hook), bus daemon `b` is stopped (SIGSTOP,
// waited for) and, for `backlog`, a socket of this process's connected to it,
// which waits in its listener's backlog (closed once this returns). The bus
// daemon is resumed once the count has returned, or kHeldLimit after it was
// stopped: a question that waits the bus library's own 25 s for its answer,
// or for good, has its answer only then.
StoppedOutcome count_stopping_at(const PrivateBus& b, pexar::daemon::CountStep at, bool backlog,
                                 const pexar::daemon::Sender& sender) {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false, done = false, resumed = false;
  int waiting = -1;
  pexar::daemon::set_count_hook_for_tests([&](pexar::daemon::CountStep step) {
    if (step != at || ::kill(b.pid(), SIGSTOP) != 0) return;
    const auto state = [&] {
      std::ifstream in("/proc/" + std::to_string(b.pid()) + "/stat");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto end = text.rfind(')');
      return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
    };
    const bool is_stopped = sandbox::await([&] { return state() == 'T'; });
    if (is_stopped && backlog) waiting = connect_to_bus(b, true);
    std::lock_guard lock(mu);
    stopped = true;
    changed.notify_all();
  });
  std::thread resumer([&] {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stopped || done; });
    if (stopped) changed.wait_for(lock, kHeldLimit, [&] { return done; });
    resumed = stopped;
    lock.unlock();
    if (resumed) ::kill(b.pid(), SIGCONT);
  });
  StoppedOutcome out;
  {
    const pexar::daemon::CheckDeadline scope(std::chrono::steady_clock::now() + kHookedDeadline);
    out.error = error_of(pexar::daemon::count_bus_connections(sender));
  }
  {
    std::lock_guard lock(mu);
    out.reached = stopped;
    out.while_stopped = stopped && !resumed;
    done = true;
  }
  changed.notify_all();
  resumer.join();
  pexar::daemon::set_count_hook_for_tests({});
  if (waiting >= 0) ::close(waiting);
  return out;
}

}  // namespace

// Every question a count puts to the bus daemon, and every wait on it, ends
// at the count's deadline: with the bus daemon stopped right before it, the
// count is refused with the deadline's words while the bus daemon is still
// stopped, whichever question or wait it is, with the connections on the bus
// followed (the round trip on the connection watch) or not (on the thread's
// own connection), and where the count rests on what the watch heard (a
// connection asked about again). And so is an identity that waits for the
// watch to hear a connection that joined before it.
TEST(SenderQuery, EveryQuestionOfACheckToTheBusDaemonEndsAtItsDeadline) {
  using pexar::daemon::CountStep;
  PrivateBus b;
  ConnectedChild counted(b.address());
  // A connection of this process's that joined (its name is known) before the
  // connections were followed, and that the watch has not heard of.
  const bus::Connection unheard = connect(b.address());
  const std::string unheard_name = unheard.unique_name();
  auto sender = pexar::daemon::query_sender_info(counted.name());  // this thread's connection is kept
  ASSERT_TRUE(sender) << sender.error().long_form();
  auto first = pexar::daemon::count_bus_connections(*sender);  // the bus daemon's listeners are known now
  ASSERT_TRUE(first) << first.error().long_form();
  const std::string ran_out = "the call's time for its checks ran out ";
  struct Case {
    const char* what;
    bool followed;
    CountStep at;
    bool backlog;
    std::string words;
    // The bus daemon's descriptors are not copied (the count rests on what the
    // watch heard the bus daemon name), and the watch's question about one
    // connection had no answer that named a process or its departure: the
    // count asks about it once more.
    bool named_only = false;
  };
  const Case cases[] = {
      {"the round trip on the thread's connection", false, CountStep::CallersSocketsRead, false,
       ran_out + "before the bus daemon answered"},
      {"the wait for the connections in the backlog", false, CountStep::CallersSocketsRead, true,
       ran_out + "before the bus daemon accepted the connections waiting for it"},
      {"the question about the connection the call came on", false, CountStep::AttributedCounted, false,
       ran_out + "before the bus daemon answered"},
      {"the round trip on the connection watch", true, CountStep::CallersSocketsRead, false,
       ran_out + "before the bus daemon answered the connection watch"},
      {"the wait for the connections in the backlog, the connections followed", true,
       CountStep::CallersSocketsRead, true, ran_out + "before the bus daemon accepted the connections waiting for it"},
      {"the question about the connection the call came on, the connections followed", true,
       CountStep::AttributedCounted, false, ran_out + "before the bus daemon answered"},
      {"the question again about a connection the watch heard no process named for", true,
       CountStep::BusDaemonRead, false, ran_out + "before the bus daemon answered", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.followed) {
      ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
    }
    if (c.named_only) {
      const std::string unnamed = ":1.unnamed";
      const auto question = pexar::daemon::note_pid_question(unnamed);
      ASSERT_TRUE(question);
      pexar::daemon::note_pid_answer(*question, unnamed, pexar::daemon::PidAnswer{});
    }
    pexar::daemon::examine_sockets_by_diagnostics(c.named_only);
    const auto outcome = count_stopping_at(b, c.at, c.backlog, *sender);
    pexar::daemon::examine_sockets_by_diagnostics(false);
    ASSERT_TRUE(outcome.reached) << "the count ended before the step: "
                                 << (outcome.error.empty() ? "passed" : outcome.error);
    EXPECT_TRUE(outcome.while_stopped) << "the count did not end while the bus daemon was stopped";
    EXPECT_NE(outcome.error.find(c.words), std::string::npos) << (outcome.error.empty() ? "passed" : outcome.error);
  }
  // The identity of the connection the watch has not heard of waits for the
  // watch's round trip.
  SCOPED_TRACE("the identity's wait for the connection watch");
  const auto outcome =
      check_while_stopped(b.pid(), [&] { return error_of(pexar::daemon::query_sender_info(unheard_name)); });
  EXPECT_TRUE(outcome.while_held) << "the check did not end while the bus daemon was stopped";
  EXPECT_NE(outcome.error.find(ran_out + "before the bus daemon answered the connection watch"), std::string::npos)
      << (outcome.error.empty() ? "passed" : outcome.error);
}

// A count that waits for the watch to hear which processes opened the
// connections on the bus (where the kernel refuses copies of the bus daemon's
// descriptors, the count rests on that), and one that waits for a reading of
// the bus daemon's table another check has begun, end at the deadline with the
// deadline's words, as every other wait of a check does.
TEST(SenderQuery, EveryOtherWaitOfACountEndsAtItsDeadlineWithItsWords) {
  PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  ConnectedChild counted(b.address());
  auto sender = pexar::daemon::query_sender_info(counted.name());
  ASSERT_TRUE(sender) << sender.error().long_form();
  ASSERT_TRUE(pexar::daemon::count_bus_connections(*sender));
  const std::string ran_out = "the call's time for its checks ran out ";
  {
    SCOPED_TRACE("a reading another check has begun");
    // Another thread's count reads the bus daemon's table, which holds a
    // socket not seen before (`fresh`'s): its copy of that socket waits
    // until this count has returned.
    auto fresh = bus::Connection::connect(b.address());
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    std::mutex mu;
    std::condition_variable changed;
    bool copying = false, let_go = false;
    pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int, pexar::daemon::CopyStep step) {
      if (pid != b.pid() || step != pexar::daemon::CopyStep::Copied) return;
      std::unique_lock lock(mu);
      copying = true;
      changed.notify_all();
      changed.wait(lock, [&] { return let_go; });
    });
    std::thread reading([&] { (void)pexar::daemon::count_bus_connections(*sender); });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(changed.wait_for(lock, kHeldLimit * 8, [&] { return copying; })) << "no reading copied a socket";
    }
    const auto outcome = check_until(
        std::chrono::steady_clock::now() + kShortDeadline,
        [&] { return error_of(pexar::daemon::count_bus_connections(*sender)); },
        [&] {
          std::lock_guard lock(mu);
          let_go = true;
          changed.notify_all();
        });
    reading.join();
    pexar::daemon::set_copy_hook_for_tests({});
    EXPECT_TRUE(outcome.while_held) << "the count did not end while the other reading was held";
    EXPECT_NE(outcome.error.find(ran_out + "before a reading under way for other checks ended"), std::string::npos)
        << (outcome.error.empty() ? "passed" : outcome.error);
  }
  {
    SCOPED_TRACE("the processes the bus daemon named, where its descriptors are not copied");
    // A question of the watch's that has no answer yet (never asked: it never
    // gets one), for a connection that joined before the count.
    ASSERT_TRUE(pexar::daemon::note_pid_question(":1.unanswered"));
    pexar::daemon::examine_sockets_by_diagnostics(true);
    std::string error;
    {
      const pexar::daemon::CheckDeadline deadline(std::chrono::steady_clock::now() + kShortDeadline);
      error = error_of(pexar::daemon::count_bus_connections(*sender));
    }
    pexar::daemon::examine_sockets_by_diagnostics(false);
    EXPECT_NE(error.find(ran_out + "before the bus daemon said which processes opened the connections on the bus"),
              std::string::npos)
        << (error.empty() ? "passed" : error);
  }
}
