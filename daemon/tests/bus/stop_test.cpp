// A stop of the daemon while one of its threads waits in a close that no
// signal ends: the daemon's names go at once, and a new daemon serves.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <pexar/bustest/descriptor_passing.hpp>
#include <pexar/daemon/own_connections.hpp>
#include <pexar/daemon/sender.hpp>

#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonProcess;
using pexar::bustest::PrivateBus;

namespace {

constexpr auto kStepLimit = std::chrono::minutes(3);

const std::string kFifo = "/run/pexar-held-close.fifo";

// Whether a closing thread of process `pid` waits uninterruptibly.
bool closing_thread_held(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "pexar-closer" &&
        LockedPipe::state_of(pid, static_cast<pid_t>(std::stol(task.path().filename().string()))) == 'D')
      return true;
  }
  return false;
}

bool answers_is_sm_enabled() { return bool(bus::call_once<bool>({}, "IsSmEnabled", kTimeout, false)); }

const bus::CallTarget kDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
const char* const kNames[] = {pexar::daemon::kConnectionWatchName, bus::kServiceName};

// The processes the bus names for the connections in `name`'s queue of owners,
// its owner first.
std::vector<pid_t> queued_processes(const PrivateBus& b, const char* name) {
  std::vector<pid_t> pids;
  auto conn = bus::Connection::connect(b.address());
  if (!conn) return pids;
  auto owners = bus::call_method<std::vector<std::string>>(*conn, kDriver, "ListQueuedOwners", kTimeout,
                                                           std::string(name));
  for (const std::string& owner : owners.value_or(std::vector<std::string>{})) {
    auto pid = bus::call_method<std::uint32_t>(*conn, kDriver, "GetConnectionUnixProcessID", kTimeout, owner);
    pids.push_back(pid ? static_cast<pid_t>(*pid) : -1);
  }
  return pids;
}

// How the process that owns the daemon's names is going away, as a stopped
// daemon's is: it has ended, its connections still held (here by this test,
// as the bus daemon holds a stopped daemon's until it has read their ends);
// or it has been told to stop (SIGTERM waits for it, as for a daemon that has
// yet to read its stop signal).
enum class Going { Ended, ToldToStop };

// The daemon's two names owned by two connections of a child's, which is going
// away as `going` says. The bus daemon drops those connections, and their
// names, once let go of: closed by this test (ended), or with the process
// killed (told to stop: both at once).
class NamesOfAProcessGoingAway {
 public:
  NamesOfAProcessGoingAway(const PrivateBus& b, Going going) : going_(going) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t stops;
      ::sigemptyset(&stops);
      ::sigaddset(&stops, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
      std::vector<bus::Connection> conns;
      std::vector<int> fds;
      for (const char* name : kNames) {
        auto conn = bus::Connection::connect(b.address());
        if (!conn || !conn->request_name(name)) ::_exit(1);
        fds.push_back(sd_bus_get_fd(conn->get()));
        conns.push_back(std::move(*conn));
      }
      const char sent = 'n';
      if (pexar::bustest::send_with_descriptors(pair[1], &sent, 1, going == Going::Ended ? fds : std::vector<int>{},
                                                MSG_NOSIGNAL) != 1)
        ::_exit(2);
      if (going == Going::Ended) ::_exit(0);
      char c;
      while (::read(pair[1], &c, 1) != 0) {  // until killed
      }
      ::_exit(3);
    }
    ::close(pair[1]);
    char got = 0;
    std::vector<int> fds;
    const ssize_t n = pid_ > 0 ? pexar::bustest::receive_with_descriptors(pair[0], &got, 1, fds, 0) : -1;
    sockets_ = fds;
    int status = -1;
    if (going == Going::Ended) {
      ::close(pair[0]);
      if (pid_ > 0) ::waitpid(pid_, &status, 0);
      if (n != 1 || fds.size() != std::size(kNames) || status != 0) throw std::runtime_error("the names' owner failed");
    } else {
      told_ = pair[0];
      if (n != 1 || ::kill(pid_, SIGTERM) != 0) throw std::runtime_error("the names' owner failed");
    }
  }
  ~NamesOfAProcessGoingAway() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) let_go(i);
  }
  NamesOfAProcessGoingAway(const NamesOfAProcessGoingAway&) = delete;
  NamesOfAProcessGoingAway& operator=(const NamesOfAProcessGoingAway&) = delete;

  pid_t pid() const { return pid_; }
  // Lets go of the connection that owns kNames[i]; whether the other one is
  // still held.
  bool let_go(std::size_t i) {
    if (going_ == Going::Ended) {
      if (sockets_[i] >= 0) ::close(sockets_[i]);
      sockets_[i] = -1;
      return std::any_of(sockets_.begin(), sockets_.end(), [](int fd) { return fd >= 0; });
    }
    if (told_ >= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::close(told_);
      told_ = -1;
    }
    return false;
  }

 private:
  Going going_;
  pid_t pid_ = -1;
  std::vector<int> sockets_;
  int told_ = -1;  // the child's end of the pair, while it lives
};

}  // namespace

TEST(Stop, AStopGivesUpTheDaemonsNamesAtOnceWhateverAClosingThreadWaitsOn) {
  // The daemon's first close of a copy waits, uninterruptibly, for the lock
  // of a pipe that this test's splice() holds. Stopped then (SIGTERM, as a
  // service manager stops it), the daemon gives up both its names while its
  // process lives on in that close, and a new daemon takes them and serves.
  // Once the splice lets go, the old process ends.
  PrivateBus b;
  LockedPipe pipe(kFifo);
  DaemonProcess held(b, {}, {PEXAR_HELD_CLOSE_DAEMON, kFifo});
  EXPECT_TRUE(answers_is_sm_enabled());
  ASSERT_TRUE(sandbox::await([&] { return closing_thread_held(held.pid()); }, kStepLimit))
      << "no closing thread of the daemon waits on the pipe";
  ASSERT_EQ(::kill(held.pid(), SIGTERM), 0);
  for (const char* name : {bus::kServiceName, pexar::daemon::kConnectionWatchName})
    EXPECT_TRUE(sandbox::await([&] { return !b.owner_of(name); }, kStepLimit)) << name << " still owned";
  EXPECT_TRUE(closing_thread_held(held.pid())) << "the old daemon's process ended before the pipe was let go";
  {
    DaemonProcess fresh(b);
    EXPECT_TRUE(answers_is_sm_enabled());
  }
  pipe.let_go();
  EXPECT_EQ(held.wait_for_exit(kStepLimit), 128 + SIGTERM);
}

TEST(Stop, AStopShutsDownTheDaemonsOwnSocketsOnlyNotWhatLaterTookTheirNumbers) {
  // A connection of the daemon's own is lost (the bus daemon drops it for a
  // message it cannot read) and sd-bus closes its descriptor; a socket of
  // another's (here a socket pair's end, as a copy of a caller's socket would
  // be) takes that number. A stop shuts down the daemon's own sockets: not
  // that one, whose peer reads no end of file. In a child process, as the stop
  // is for good.
  PrivateBus b;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto conn = bus::Connection::connect(b.address());
    if (!conn) ::_exit(10);
    pexar::daemon::OwnConnection own(std::move(*conn));
    sd_bus* bus = own.connection().get();
    const int number = sd_bus_get_fd(bus);
    static constexpr char kMalformed[] = "XXXXXXXXXXXXXXXX";  // no known byte order
    if (::send(number, kMalformed, sizeof kMalformed - 1, MSG_NOSIGNAL) < 0) ::_exit(11);
    // Until sd-bus has seen the connection go and closed its descriptor.
    const bool closed = sandbox::await([&] {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_wait(bus, 10000);
      return ::fcntl(number, F_GETFD) < 0;
    }, kStepLimit);
    if (!closed) ::_exit(12);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
        (pair[0] != number && ::dup3(pair[0], number, O_CLOEXEC) < 0))
      ::_exit(13);
    pexar::daemon::shut_own_connections();
    char c;
    const ssize_t got = ::recv(pair[1], &c, 1, MSG_DONTWAIT);
    ::_exit(got < 0 && errno == EAGAIN ? 0 : got == 0 ? 1 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "the later socket was shut down" : "setup failed");
}

TEST(Stop, ANewDaemonTakesTheNamesOfAProcessGoingAwayAsTheyAreLetGo) {
  // A stopped daemon gives up its names at once, but the bus daemon drops its
  // connections, and their names, only once it has read their ends, after
  // every message they sent before: a bus daemon busy with other users'
  // connections can take half a second. A daemon started meanwhile, or even
  // before the old one has read its stop signal, waits in each name's queue
  // and takes it as it comes, then serves. Here the names are held, for as
  // long as the test likes, by a process told to stop or one that has ended
  // (its connections held elsewhere), each on one kind of bus: the new daemon
  // waits in the watch's queue, takes that name once its connection is let go
  // of, then takes the service's the same way.
  const struct {
    const char* name;
    pexar::bustest::BusKind kind;
    Going going;
  } cases[] = {{"dbus-daemon, its owner told to stop", pexar::bustest::BusKind::DbusDaemon, Going::ToldToStop},
               {"dbus-broker, its owner ended", pexar::bustest::BusKind::DbusBroker, Going::Ended}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus b("/run/pexar-bus", {}, c.kind);
    NamesOfAProcessGoingAway held(b, c.going);
    DaemonProcess fresh(b);  // returns at once: the service's name has an owner
    const auto alive = [&] { return fresh.running(); };
    bool still_held = true;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const char* name = kNames[i];
      if (still_held) {
        ASSERT_TRUE(sandbox::await(
            [&] { return queued_processes(b, name) == std::vector<pid_t>{held.pid(), fresh.pid()}; }, kStepLimit,
            alive))
            << "the new daemon is not waiting for " << name << "; its output:\n" << fresh.output();
        still_held = held.let_go(i);
      }
      ASSERT_TRUE(sandbox::await([&] { return queued_processes(b, name) == std::vector<pid_t>{fresh.pid()}; },
                                 kStepLimit, alive))
          << "the new daemon did not take " << name << "; its output:\n" << fresh.output();
    }
    EXPECT_TRUE(answers_is_sm_enabled()) << fresh.output();
  }
}

TEST(Stop, ANewDaemonWhoseNameAProcessGoingAwayNeverLetsGoOfFailsAtTheLimit) {
  // A process going away that never lets go of a name (its connections held
  // for good: by this test after it ended, or by itself while the SIGTERM it
  // was told to stop with waits, blocked): the new daemon waits in that name's
  // queue 20 s at most, then fails to start, saying so, for its service manager
  // to start it again, instead of waiting for good. The watch's name is the
  // first it waits for; with that one let go of, the service's.
  const struct {
    const char* what;
    Going going;
    bool watch_let_go;
    const char* name;
  } cases[] = {{"the watch's name, its owner told to stop", Going::ToldToStop, false, kNames[0]},
               {"the service's name, its owner ended", Going::Ended, true, kNames[1]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBus b;
    NamesOfAProcessGoingAway held(b, c.going);
    if (c.watch_let_go) {
      ASSERT_TRUE(held.let_go(0));
    }
    DaemonProcess fresh(b);  // returns at once: the service's name has an owner
    const auto status = fresh.wait_for_exit(kStepLimit);
    if (!status) {
      ADD_FAILURE() << "the new daemon still waits for " << c.name << "; its output:\n" << fresh.output();
      // Before it serves, it reads no stop signal: only SIGKILL ends it.
      ::kill(fresh.pid(), SIGKILL);
      continue;
    }
    EXPECT_NE(*status, 0) << fresh.output();
    EXPECT_NE(fresh.output().find(std::string("failed to request name ") + c.name +
                                  ": still owned by a connection of a process that is going away after 20 s"),
              std::string::npos)
        << fresh.output();
    // The name stays with the process going away: the new daemon left its queue.
    EXPECT_EQ(queued_processes(b, c.name), std::vector<pid_t>{held.pid()});
  }
}
