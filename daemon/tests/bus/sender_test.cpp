// Sender identification on the bus: each thread asks the bus daemon on one
// connection of its own, kept from call to call and replaced once it has closed.
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <pexar/bustest/bus_counter.hpp>
#include <pexar/daemon/sender.hpp>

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

// A child process holding a bus connection of its own until told to end; on
// pass_on() it hands the connection to a grandchild of its own and closes its
// own descriptor, so that the connection lives on in a process the bus does not
// name.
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
        conn.reset();  // closes this process's descriptor; the grandchild's stays
        if (::write(to_parent[1], "d", 1) < 0) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    end_ = to_child[1];
    char buf[256] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      const ssize_t n = ::read(from_child_, buf + got, 1);
      if (n <= 0 || buf[got] == '\0') break;
      ++got;
    }
    name_.assign(buf, got);
    if (name_.empty()) throw std::runtime_error("the child did not join the bus");
    // As the daemon's service notes each connection joining the bus.
    pexar::daemon::note_sender_appeared(name_);
  }
  ~ConnectedChild() {
    ::close(end_);
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  void pass_on() {
    char c = 'p';
    if (::write(end_, &c, 1) != 1 || ::read(from_child_, &c, 1) != 1) throw std::runtime_error("the child is gone");
  }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  int from_child_ = -1;
  std::string name_;
};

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
