// Whose a connection's calls are: the daemon asks the bus daemon once per
// connection (GetConnectionCredentials), on a connection of its own beside the
// service's, and keeps the answer while the connection stays, for a number of
// connections of each owner. A monitor of the bus (root may be one) sees each
// question and who asked it: the tests count questions, never time.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonProcess;
using pexar::bustest::kCallLimit;
using pexar::bustest::PrivateBus;

namespace {

// A question seen on the bus: who asked, about which connection.
struct Question {
  std::string asker, about;
};

// A monitor of the bus that notes every GetConnectionCredentials question, read
// as it comes by a thread of its own (so that the bus daemon keeps nothing for
// it, however many questions come).
class Monitor {
 public:
  Monitor() {
    auto conn = bus::Connection::open_system();
    if (!conn) throw std::runtime_error("no monitor connection: " + conn.error().to_string());
    conn_ = std::move(*conn);
    const std::vector<std::string> rules = {
        "type='method_call',interface='org.freedesktop.DBus',member='GetConnectionCredentials'"};
    auto became = bus::call_method<void>(conn_, {"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Monitoring"},
                                         "BecomeMonitor", kCallLimit, rules, std::uint32_t{0});
    if (!became) throw std::runtime_error("cannot monitor the bus: " + became.error().to_string());
    sd_bus_add_filter(conn_.get(), nullptr, &Monitor::on_message, this);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] { read(); });
  }

  ~Monitor() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    reader_.join();
    ::close(stop_);
  }

  // Waits until the bus daemon has sent the monitor everything it routed before
  // now (a round trip of the test's own through the bus daemon, which routes
  // in order, then the monitor's own reading of what came before it).
  void catch_up() {
    auto conn = bus::Connection::open_system();
    if (!conn) return;
    const std::string marker = conn->unique_name();
    auto asked_here = bus::call_method<void>(*conn, bus::kBusDriver, "GetConnectionCredentials", kCallLimit, marker);
    (void)asked_here;  // the question is the marker, whatever its answer
    sandbox::await([&] { return asked(marker, marker) > 0; });
  }

  std::vector<Question> questions() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // The questions about `about` asked by `asker`.
  std::size_t asked(const std::string& asker, const std::string& about) {
    std::size_t n = 0;
    for (const auto& q : questions()) n += q.asker == asker && q.about == about;
    return n;
  }

  // Who asked the first question about `about`; empty when none has been seen.
  std::string first_asker(const std::string& about) {
    for (const auto& q : questions())
      if (q.about == about) return q.asker;
    return {};
  }

 private:
  void read() {
    sd_bus* b = conn_.get();
    for (;;) {
      int r;
      while ((r = sd_bus_process(b, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{stop_, POLLIN, 0}, {sd_bus_get_fd(b), static_cast<short>(sd_bus_get_events(b)), 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) return;
    }
  }

  static int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Monitor*>(userdata);
    const char* name = nullptr;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "GetConnectionCredentials") > 0 &&
        sd_bus_message_read(m, "s", &name) > 0) {
      const char* sender = sd_bus_message_get_sender(m);
      std::lock_guard lock(self->mu_);
      self->seen_.push_back({sender ? sender : "", name});
    }
    return 1;  // taken here: a monitor answers nothing (the bus daemon drops one that does)
  }

  bus::Connection conn_;
  int stop_ = -1;
  std::mutex mu_;
  std::vector<Question> seen_;
  std::thread reader_;
};

// One call that runs the sender checks, answered.
bool answered(bus::Connection& conn) {
  auto r = bus::call_method<bool>(conn, {}, "IsSmEnabled", kCallLimit, false);
  return r.has_value();
}

}  // namespace

// Root's first call on a new connection: the daemon asks the bus daemon whose
// the connection is on a connection of its own, never on the service's, whose
// answers would come behind every call queued for the service before them.
TEST(Owners, ANewConnectionsOwnerIsAskedBesideTheServicesConnection) {
  PrivateBus b;
  DaemonProcess daemon(b);
  Monitor monitor;
  const auto service = b.owner_of(bus::kServiceName);
  ASSERT_TRUE(service.has_value());
  auto conn = bus::Connection::open_system();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(answered(*conn));
  const std::string root = conn->unique_name();
  monitor.catch_up();
  const std::string asker = monitor.first_asker(root);
  ASSERT_FALSE(asker.empty()) << "nobody asked whose " << root << " is";
  EXPECT_NE(asker, *service) << "the owner question was asked on the service's own connection";
  EXPECT_EQ(monitor.asked(*service, root), 0u) << "a question asked on the service's own connection";
  // The asking connection is the daemon's.
  auto pid = bus::call_method<std::uint32_t>(*conn, bus::kBusDriver, "GetConnectionUnixProcessID", kCallLimit, asker);
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  EXPECT_EQ(static_cast<pid_t>(*pid), daemon.pid());
  // Asked once: the next call of that connection goes straight to its owner.
  ASSERT_TRUE(answered(*conn));
  monitor.catch_up();
  EXPECT_EQ(monitor.asked(asker, root), 1u);
}

// The owners kept are let go of per owner, each owner's own learnt first: uid
// 1001's connection calls; then uid 1000 opens 5,000 connections, each with a
// call answered, and keeps them open (the bus lets it, here); uid 600's
// connection calls again and is not asked about again. (Were the owners let go
// of for all users together, in the order learnt, uid 600's would have gone
// after 4,096 of uid 1000's.)
TEST(Owners, AnotherUsersNewConnectionsLetGoOfNoneOfAUsersKeptOwners) {
  constexpr int kProcesses = 10, kEach = 500;  // 5,000 connections of uid 1000's
  // Room for them: descriptors for the bus daemon (inherited) and the callers,
  // and the bus's connections.
  const rlimit files{16384, 16384};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  PrivateBus b("/run/pexar-bus", {}, pexar::bustest::BusKind::DbusDaemon, {},
               "<limit name=\"max_completed_connections\">8192</limit>\n"
               "  <limit name=\"max_connections_per_user\">8192</limit>");
  DaemonProcess daemon(b);
  Monitor monitor;

  // uid 600's connection, with one call answered and kept open; 'c' on
  // `commands` makes it call again, and it reports the result.
  int commands[2], report[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t user = fork_as(600, [&] {
    ::close(commands[1]);
    ::close(report[0]);
    auto conn = bus::Connection::open_system();
    if (!conn) return 1;
    if (auto r = bus::call_method<bool>(*conn, {}, "IsSmEnabled", kCallLimit, false); !r) {
      std::fprintf(stderr, "uid 600's call: %s\n", r.error().to_string().c_str());
      return 5;
    }
    const std::string name = conn->unique_name();
    if (::write(report[1], name.c_str(), name.size() + 1) != static_cast<ssize_t>(name.size() + 1)) return 2;
    char c = 0;
    if (::read(commands[0], &c, 1) != 1) return 3;
    const char result = answered(*conn) ? 'a' : 'f';
    if (::write(report[1], &result, 1) != 1) return 4;
    (void)!::read(commands[0], &c, 1);
    return 0;
  });
  ASSERT_GT(user, 0);
  ::close(commands[0]);
  ::close(report[1]);
  std::string kept;
  for (char c = 0; ::read(report[0], &c, 1) == 1 && c != '\0';) kept += c;
  if (kept.empty()) {
    int status = -1;
    ::waitpid(user, &status, 0);
    FAIL() << "uid 600's first call was not answered (its process ended with " << status << ")" << b.output();
  }
  monitor.catch_up();
  const std::string asker = monitor.first_asker(kept);
  ASSERT_FALSE(asker.empty()) << "nobody asked whose " << kept << " is";
  ASSERT_EQ(monitor.asked(asker, kept), 1u);

  // uid 1000's 5,000 connections, each with a call answered, held open.
  int opened[2], done[2];
  ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  std::vector<pid_t> flooders;
  for (int p = 0; p < kProcesses; ++p) {
    flooders.push_back(fork_as(1000, [&] {
      // Only the parent's end may hold the pipe open: EOF tells them to go.
      ::close(done[1]);
      ::close(opened[0]);
      std::vector<bus::Connection> conns;
      for (int i = 0; i < kEach; ++i) {
        auto conn = bus::Connection::open_system();
        if (!conn || !answered(*conn)) return 1;
        conns.push_back(std::move(*conn));
      }
      if (::write(opened[1], "o", 1) != 1) return 2;
      char c = 0;
      (void)!::read(done[0], &c, 1);
      return 0;
    }));
    ASSERT_GT(flooders.back(), 0);
  }
  ::close(opened[1]);
  ::close(done[0]);
  int ready = 0;
  for (char c = 0; ready < kProcesses && ::read(opened[0], &c, 1) == 1;) ++ready;
  EXPECT_EQ(ready, kProcesses) << "uid 1000's connections were not all opened and answered";
  // Each of uid 1000's connections was asked about.
  monitor.catch_up();
  std::size_t asked_for_others = 0;
  for (const auto& q : monitor.questions()) asked_for_others += q.asker == asker && q.about != kept;
  EXPECT_GE(asked_for_others, static_cast<std::size_t>(kProcesses * kEach));

  // uid 600's connection calls again: answered, and not asked about again.
  ASSERT_EQ(::write(commands[1], "c", 1), 1);
  char result = 0;
  EXPECT_EQ(::read(report[0], &result, 1), 1);
  EXPECT_EQ(result, 'a') << "uid 600's second call was not answered";
  monitor.catch_up();
  EXPECT_EQ(monitor.asked(asker, kept), 1u) << "uid 600's connection was asked about again";

  ::close(done[1]);
  ::close(commands[1]);
  for (const pid_t f : flooders) {
    int status = -1;
    EXPECT_EQ(::waitpid(f, &status, 0), f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 1000's process: " << status;
  }
  int status = -1;
  EXPECT_EQ(::waitpid(user, &status, 0), user);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uid 600's process: " << status;
  for (int fd : {report[0], opened[0]}) ::close(fd);
  EXPECT_TRUE(daemon.running()) << daemon.output();
}
