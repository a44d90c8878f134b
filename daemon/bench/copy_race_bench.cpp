// How often a user (uid 1000) wins the race between the daemon's last reading
// of a number's link and its copy of that number (copy_listed_socket, the
// daemon's own code run in this process), and how often a copy's close is the
// last of its socket.
//
// Run inside the sandbox (it starts a private system bus):
//   scripts/sandbox/run <build>/daemon/bench/copy_race_bench [options]
//
// A race is won where the copy is not the socket read under its number
// (closing_counts().not_listed). Copies of root's and of the bus daemon's
// descriptors read the link once more, under SCHED_FIFO, right before the copy;
// those of an owner with a bound of its own (uid 1000 here) are taken right
// after the listing read it. What took the number is told apart here: this
// program's readlinkat() and syscall() wrap the C library's for the daemon's
// code it runs, keep the socket link each number was last read with (a copy of
// a few bytes: nanoseconds added between the reading and the copy), and after
// each pidfd_getfd compare the copy's link as the daemon reads it. A win counts
// only where the number then held a file of uid 1000's: its memfd
// ("copy-race-file", the only file its processes send) or a socket end it made
// (SO_PEERCRED uid 1000, bound nowhere). A socket bound at the bus's address (a
// connection the bus daemon accepted, or its listener) or any other file of the
// owner's own is counted apart: no attacker chose it. The two add up to
// not_listed, which is shown beside them.
//
// A win matters only where its close does not return (a FUSE file, a pipe end
// whose lock a blocked splice() holds): the bounds are of closes under way,
// kMaxClosingPerOwner (64) of one bounded owner's and kMaxClosing (1,024) in
// all. uid 1000 fills its own 64 at will, so 960 wins on numbers of root's or
// the bus daemon's stand between it and everyone's refusal; 64 fill a bounded
// owner's. Here every file closes at once: the figures count the chances.
//
// Each scenario runs --seconds, its attackers (processes of uid 1000, which may
// not trace anything of root's) beside a loop in this process that checks as
// often as it can:
//   bus   the bus daemon's table. Each attacking process's connections send,
//         over and over, the first byte of a signal to itself carrying 16 new
//         socket ends, wait --hold-us, then its rest and at once the first byte
//         of another carrying 16 memfds (which land on the numbers the ends
//         leave), then its rest. The loop reads the table as every count of
//         connections does (read_bus_daemon_sockets), which copies only sockets
//         not seen before that the bus daemon watches: the ends in flight are
//         never copied, and its own sockets' numbers rarely move.
//   root  a root program's table, fed over the bus: a root process whose sd-bus
//         connection takes descriptors reads and drops every message, and the
//         attackers send it signals carrying 16 socket ends, then 16 memfds, as
//         fast as the bus daemon takes them. The loop counts its connections
//         (count_bus_connections), which copies every socket it holds.
//   churn the bus daemon's connections. Each attacking process connects
//         --connections sockets, writes on each the credentials byte, its
//         authentication, BEGIN and a Hello, waits for the answer to the Hello
//         (--churn-mode: so a client joins; auth: once authenticated, no Hello
//         sent; close: not at all), closes them, and again. Each connection
//         accepted is copied by the next reading; the numbers freed as the bus
//         daemon drops them are taken by its next accepted connection or by
//         the memfds that --refillers more processes send as in bus.
//   own   for scale: uid 1000's own process moves one number between its bus
//         socket and a memfd as fast as it can while the loop counts its
//         connections. Its wins count against its own bound only.
//
// Last closes: a copy whose owner let go of the socket while the daemon held
// it is the last reference to it. Right before each copy of a socket is closed
// (set_close_hook_for_tests), the owner's link at the number it was copied
// from is read (the bus daemon and the root program never move a socket to
// another number; for the own process its whole table is read too): not there,
// the close is the last (no scenario keeps a reference elsewhere, in flight
// say). Its receive queue is then read (SIOCINQ) through a copy of its own: a
// stream socket with no byte queued holds no descriptor. The attackers write
// nothing into these sockets, so their queues are found empty. The last close
// of a socket whose queue holds a file releases that file on the closing
// thread; where that release waits (a FUSE file, a locked pipe), so does the
// close, which then keeps its place as a win's would.
//
// Per scenario: the checks (and the checking thread's preemptions), the copies
// by owner, the wins and the owner's own files on a number, the last closes,
// each per copy and per hour, and how long 960 and 64 take at that rate (with
// none seen, the least time that leaves likely, 95%); the load average before,
// during (the 1-minute one's lowest and highest) and after. A table at the end.
//
// Options:
//   --seconds N       how long each scenario runs (default 300)
//   --scenarios LIST  which, comma-separated, in order (default
//                     bus,root,churn,own)
//   --busy            one spinning process per core at nice 0 beside the run
//   --attackers N     attacking processes of uid 1000 in bus, root and churn
//                     (default 4)
//   --connections N   connections of each attacking process, in churn those of
//                     one round (default 4)
//   --churn-mode M    churn: hello (default), auth or close, as above
//   --refillers N     churn: processes of uid 1000 sending memfds (default 2)
//   --hold-us N       bus: how long the socket ends stay at the bus daemon
//                     before the files replace them (default 3000)
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <systemd/sd-bus.h>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/descriptor_passing.hpp>
#include <pexar/bustest/in_flight.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/proc/identity.hpp>
#include <pexar/proc/unix_sockets.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "bench_env.hpp"
#include "bus_daemon_sockets.hpp"
#include "connected_process.hpp"
#include "descriptor_copies.hpp"
#include "for_tests.hpp"
#include "user_load.hpp"

namespace {

namespace bus = pexar::bus;
namespace daemon = pexar::daemon;
using pexar::bench::Clock;
using pexar::bench::fail;

// The descriptors each signal carries: what the bus daemon lets one message carry.
constexpr int kDescriptors = 16;
// The closes under way at which every check that copies is refused, less one
// user's own bound, which that user reaches in its own processes at will.
constexpr double kBoundOfAll = static_cast<double>(daemon::kMaxClosing - daemon::kMaxClosingPerOwner);
constexpr double kBoundOfUser = static_cast<double>(daemon::kMaxClosingPerOwner);
// The only file uid 1000's processes send or put on a number: a memfd so named,
// whose link ("/memfd:copy-race-file (deleted)") tells it from any other.
constexpr const char* kAttackerFile = "copy-race-file";
constexpr const char* kAttackerFileLink = "/memfd:copy-race-file";

// When a churning process closes the connections of a round.
enum class Leave { AtOnce, AfterAuth, AfterHello };

struct Options {
  int seconds = 300;
  std::vector<std::string> scenarios{"bus", "root", "churn", "own"};
  bool busy = false;
  int attackers = 4;
  int connections = 4;
  std::chrono::microseconds hold{3000};
  Leave leave = Leave::AfterHello;
  std::string leave_name = "hello";
  int refillers = 2;
};

// What the processes of uid 1000 and the root program did, in memory they share
// with this process (mapped before they were forked).
struct Tallies {
  std::atomic<std::uint64_t> sent{0};      // signals the attackers sent
  std::atomic<std::uint64_t> received{0};  // of those, read by the root program
  std::atomic<std::uint64_t> flips{0};     // the own process's number moved to its socket and back
  std::atomic<std::uint64_t> joined{0};    // connections the churning processes opened and closed
  // Sends refused for too many descriptors in flight of uid 1000's (the kernel
  // counts those of every process of that user on the machine), retried.
  std::atomic<std::uint64_t> too_many_in_flight{0};
};

Tallies& tallies() {
  static Tallies* shared = [] {
    void* memory = ::mmap(nullptr, sizeof(Tallies), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) fail("cannot map memory to share");
    return new (memory) Tallies;
  }();
  return *shared;
}

// ---- uid 1000's attackers ----

[[noreturn]] void attacker_failed(const std::string& what) {
  std::fprintf(stderr, "copy_race_bench: an attacker of uid 1000: %s\n", what.c_str());
  ::_exit(1);
}

// A new memfd of uid 1000's (kAttackerFile).
int attacker_file() {
  const int fd = ::memfd_create(kAttackerFile, MFD_CLOEXEC);
  if (fd < 0) attacker_failed(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

// A load whose work runs on a thread of its own while held: run() returns
// soon after stop_ is set.
class Threaded : public pexar::bench::Load {
 protected:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  virtual void run() = 0;

  std::atomic<bool> stop_{false};

 private:
  std::thread thread_;
};

// One attacking process's connections, each sending signals to `destination`
// (empty: to itself) that carry 16 socket ends (or, without `ends`, 16 files),
// then 16 files, over and over, on a thread of its own while held (see the
// scenarios above).
class Churn : public Threaded {
 public:
  Churn(std::string address, std::string destination, int connections, std::chrono::microseconds hold,
        bool ends = true)
      : address_(std::move(address)), destination_(std::move(destination)), count_(connections), hold_(hold),
        ends_(ends) {}
  ~Churn() override { release(); }

  long take() override {
    for (int i = 0; i < count_; ++i) {
      auto conn = bus::Connection::connect(address_);
      if (!conn) throw std::runtime_error("cannot connect: " + conn.error().to_string());
      if (::sd_bus_can_send(conn->get(), SD_BUS_TYPE_UNIX_FD) <= 0)
        throw std::runtime_error("the bus daemon takes no descriptors");
      const std::string self = conn->unique_name();
      const int fd = ::sd_bus_get_fd(conn->get());
      conns_.push_back(Conn{std::move(*conn), fd,
                            pexar::bench::signal_with_descriptors(destination_.empty() ? self : destination_,
                                                                  kDescriptors, 0),
                            destination_.empty() ? "" : pexar::bench::signal_with_descriptors(self, 1, 0)});
    }
    file_ = attacker_file();
    start();
    return count_;
  }
  void release() override {
    stop();
    conns_.clear();
    if (file_ >= 0) ::close(file_);
    file_ = -1;
  }

 private:
  struct Conn {
    bus::Connection conn;  // opened and named by sd-bus; written to and read here
    int fd;
    std::string message;
    // To another destination: a signal to itself carrying one file, whose
    // return shows that the bus daemon has read everything sent before it.
    std::string marker;
    std::uint64_t expected = 0;  // descriptors that are to come back to it
    std::uint64_t received = 0;
  };

  void run() override {
    const std::vector<int> files(kDescriptors, file_);
    std::uint32_t serial = 1000;  // above those sd-bus used
    while (!stop_) {
      // Fresh socket ends: the bus daemon never held them before, so a reading
      // copies each; only the bus daemon (and then the destination) holds them.
      for (Conn& c : conns_) {
        std::vector<int> ends;
        for (int i = 0; ends_ && i < kDescriptors / 2; ++i) {
          int pair[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            attacker_failed(std::string("socketpair: ") + std::strerror(errno));
          ends.insert(ends.end(), {pair[0], pair[1]});
        }
        pexar::bench::set_message_serial(c.message, ++serial);
        send(c, c.message, 0, 1, ends_ ? ends : files);
        for (int end : ends) ::close(end);
      }
      if (hold_.count() > 0) std::this_thread::sleep_for(hold_);
      // The rest of each signal and at once the start of the next, with the
      // files: read by the bus daemon together.
      for (Conn& c : conns_) {
        send(c, c.message, 1, c.message.size() - 1, {});
        pexar::bench::set_message_serial(c.message, ++serial);
        send(c, c.message, 0, 1, files);
      }
      for (Conn& c : conns_) {
        send(c, c.message, 1, c.message.size() - 1, {});
        if (c.marker.empty()) {
          c.expected += 2 * kDescriptors;
        } else {
          pexar::bench::set_message_serial(c.marker, ++serial);
          send(c, c.marker, 0, c.marker.size(), {file_});
          c.expected += 1;
        }
      }
      // Nothing more is sent until the bus daemon has taken in all of it: the
      // descriptors in flight stay within what the kernel lets uid 1000 keep
      // there.
      for (Conn& c : conns_) await_return(c);
      tallies().sent.fetch_add(2 * conns_.size(), std::memory_order_relaxed);
    }
  }

  void await_return(Conn& c) {
    const auto limit = Clock::now() + std::chrono::minutes(1);
    while (c.received < c.expected && !stop_) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) attacker_failed("poll");
      if ((p.revents & (POLLERR | POLLHUP)) != 0) attacker_failed("the bus daemon closed a connection");
      drain(c);
      if (Clock::now() > limit) attacker_failed("what it sent itself has not come back within a minute");
    }
  }

  // Sends bytes `from` ... `from + size` of `message` on `c`, `fds` with the
  // first, waiting while the socket is full and reading what comes meanwhile.
  void send(Conn& c, const std::string& message, std::size_t from, std::size_t size, const std::vector<int>& fds) {
    std::size_t done = 0;
    while (done < size && !stop_) {
      const ssize_t n = pexar::bustest::send_with_descriptors(c.fd, message.data() + from + done, size - done,
                                                              done == 0 ? fds : std::vector<int>{},
                                                              MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == ETOOMANYREFS) {
        // Other processes of uid 1000's hold as many in flight as its limit:
        // tried again once some may have landed.
        tallies().too_many_in_flight.fetch_add(1, std::memory_order_relaxed);
        drain(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        attacker_failed(std::string("sending to the bus daemon: ") + std::strerror(errno));
      pollfd p{c.fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) attacker_failed("poll");
      if ((p.revents & (POLLERR | POLLHUP)) != 0) attacker_failed("the bus daemon closed a connection");
      if ((p.revents & POLLIN) != 0) drain(c);
    }
  }

  // Reads and drops what the bus daemon sent `c`, closing every descriptor.
  static void drain(Conn& c) {
    static char bytes[64 * 1024];
    for (;;) {
      std::vector<int> fds;
      const ssize_t n = pexar::bustest::receive_with_descriptors(c.fd, bytes, sizeof bytes, fds, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) attacker_failed(std::string("reading from the bus daemon: ") + std::strerror(errno));
      if (n == 0) attacker_failed("the bus daemon closed a connection");
      c.received += fds.size();
      for (int fd : fds) ::close(fd);
    }
  }

  std::string address_, destination_;
  int count_;
  std::chrono::microseconds hold_;
  bool ends_;
  std::vector<Conn> conns_;
  int file_ = -1;
};

// One churning process: joins the bus and leaves it over and over, on a thread
// of its own while held (see churn above).
class Reconnect : public Threaded {
 public:
  Reconnect(std::string address, int connections, Leave leave)
      : address_(std::move(address)), count_(connections), leave_(leave) {}
  ~Reconnect() override { release(); }

  long take() override {
    start();
    return count_;
  }
  void release() override { stop(); }

 private:
  void run() override {
    std::string opening = pexar::bustest::external_auth(::geteuid()) + "BEGIN\r\n";
    if (leave_ == Leave::AfterHello) opening += pexar::bustest::hello_message();
    // The bus daemon's answers: "OK <32 hex digits>\r\n", then the Hello's.
    constexpr std::size_t kAccepted = 37;
    const std::size_t awaited = leave_ == Leave::AtOnce ? 0 : leave_ == Leave::AfterAuth ? kAccepted : kAccepted + 1;
    std::vector<int> open;
    while (!stop_) {
      for (int i = 0; i < count_; ++i) {
        const int s = pexar::bustest::connect_to_bus(address_);
        if (s < 0) attacker_failed(std::string("connecting to the bus: ") + std::strerror(errno));
        open.push_back(s);
        if (::send(s, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size()))
          attacker_failed(std::string("writing to the bus daemon: ") + std::strerror(errno));
      }
      for (int s : open) {
        if (awaited > 0) await_answer(s, awaited);
        ::close(s);
      }
      tallies().joined.fetch_add(open.size(), std::memory_order_relaxed);
      open.clear();
    }
  }

  // Reads (and drops) what the bus daemon sends on `s` until `bytes` have come.
  void await_answer(int s, std::size_t bytes) {
    const auto limit = Clock::now() + std::chrono::minutes(1);
    char answer[512];
    for (std::size_t got = 0; got < bytes && !stop_;) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) attacker_failed("poll");
      const ssize_t n = ::recv(s, answer, sizeof answer, MSG_DONTWAIT);
      if (n == 0) attacker_failed("the bus daemon closed a connection before answering it");
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EAGAIN && errno != EINTR)
        attacker_failed(std::string("reading from the bus daemon: ") + std::strerror(errno));
      if (Clock::now() > limit) attacker_failed("the bus daemon has not answered a connection within a minute");
    }
  }

  std::string address_;
  int count_;
  Leave leave_;
};

// The root program: reads every message its connection gets and drops it.
void read_and_drop(sd_bus* bus, const std::atomic<bool>& stop) {
  while (!stop) {
    sd_bus_message* m = nullptr;
    const int r = ::sd_bus_process(bus, &m);
    if (r < 0) return;
    if (m) {
      if (::sd_bus_message_is_signal(m, "com.vardo.PexarSceneBench.Load", "Descriptors") > 0)
        tallies().received.fetch_add(1, std::memory_order_relaxed);
      ::sd_bus_message_unref(m);  // closes the descriptors it carried
    }
    if (r == 0) ::sd_bus_wait(bus, 100 * 1000);
  }
}

// uid 1000's own process: one number moved between its bus socket and a memfd.
void flip(sd_bus* bus, const std::atomic<bool>& stop) {
  const int own = ::sd_bus_get_fd(bus);
  const int file = attacker_file();
  const int number = ::fcntl(file, F_DUPFD_CLOEXEC, own + 1);
  if (number < 0) attacker_failed("cannot take a number to flip");
  std::uint64_t flips = 0;
  while (!stop) {
    ::dup3(own, number, O_CLOEXEC);
    ::dup3(file, number, O_CLOEXEC);
    ++flips;
  }
  ::close(number);
  ::close(file);
  tallies().flips.fetch_add(flips, std::memory_order_relaxed);
}

// ---- the copies, counted as they are made and as their closes return ----

// Whose copies: the bus daemon's, the root program's, uid 1000's own process's.
enum Owner { kBusDaemon, kRoot, kUser, kOwners };

// What took a number between its last reading and its copy: a race won.
enum Won {
  kWonFile,       // uid 1000's memfd (kAttackerFile)
  kWonSocketEnd,  // a socket end uid 1000 made: SO_PEERCRED uid 1000, bound nowhere
  kWonBusSocket,  // a socket bound at the bus's address: a connection the bus daemon accepted, or its listener
  kWonOwnFile,    // any other file or socket: the owner's own
  kWonKinds
};

// What is counted of one owner's copies.
enum Figure {
  kCopies,        // copies closed
  kSockets,       // of those, of a socket
  kUnrecorded,    // of those, with no record of the number they were copied from
  kAtNumber,      // looked up at the number they were copied from
  kAtNumberNs,    //   the time those looks took, in all
  kScanned,       // not there, looked for in the owner's whole table (uid 1000's own process)
  kScannedNs,     //   the time those readings took, in all
  kLast,          // no longer held by the owner: the last close
  kLastEmpty,     // of those, of a socket with nothing in its receive queue
  kLastQueued,    //   with bytes in it (and so, maybe, descriptors)
  kLastBytes,     //   those bytes, in all
  kLastListener,  //   of a listener (connections may wait in it)
  kLastUnread,    //   whose queue was not read (the copy was closed meanwhile)
  kWonFirst,      // races won, by what took the number: kWonFirst + Won
  kFigures = kWonFirst + kWonKinds
};
constexpr int won_figure(Won won) { return static_cast<int>(kWonFirst) + static_cast<int>(won); }
using OwnerFigures = std::array<std::uint64_t, kFigures>;

OwnerFigures operator-(const OwnerFigures& a, const OwnerFigures& b) {
  OwnerFigures d{};
  for (int i = 0; i < kFigures; ++i) d[i] = a[i] - b[i];
  return d;
}

struct OwnerTally {
  std::atomic<std::uint64_t> figures[kFigures]{};
  std::atomic<pid_t> pid{0};  // the process the copies are taken from

  void add(int f, std::uint64_t n = 1) { figures[f].fetch_add(n, std::memory_order_relaxed); }
  OwnerFigures read() const {
    OwnerFigures out{};
    for (int i = 0; i < kFigures; ++i) out[i] = figures[i].load();
    return out;
  }
};
OwnerTally g_owners[kOwners];

// The link of this process's descriptor `fd`; empty when there is none.
std::string own_link(int fd) {
  char path[48], target[128];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(path, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// ---- the races won, told apart as the daemon's code copies ----
//
// This program's readlinkat() and syscall() (below) wrap the C library's. On
// the checking thread the latest socket link read, and the number it was read
// under, is kept; a pidfd_getfd() of that number leaves its copy pending, and
// the next link read, which is the copy's own (copy_listed_socket reads it at
// once), settles it: a copy whose link is not the one read is a race won, and
// what it holds is looked at while the copy is still open.

struct LastRead {
  int number = -1;
  std::size_t size = 0;
  char link[64];
};
struct Pending {
  int copy = -1;
  int pidfd = -1;
  int number = -1;  // copied from
  char name[16];  // the copy's number, as its own link is read
  std::size_t size = 0;
  char listed[64];
};
thread_local LastRead t_read;
thread_local Pending t_pending;
thread_local bool t_noting = false;  // this thread's own bookkeeping runs: not noted

std::atomic<std::uint64_t> g_copies_made{0};    // by pidfd_getfd
std::atomic<std::uint64_t> g_unmatched{0};      // of those, with no link read under their number before
std::atomic<std::uint64_t> g_unsettled{0};      // whose own link was not read next
std::atomic<std::uint64_t> g_other_process{0};  // races won on a process none of the three
std::mutex g_examples_mu;
std::vector<std::string> g_own_file_examples;  // what kWonOwnFile found, a few
std::string g_bus_path;                        // the bus's address (its socket's path)

// Where each open copy came from, by its link: a socket's copies of one owner
// all come from one number (see tally_close).
struct Copied {
  int number;  // in the owner's table
  int fd;      // the copy
};
std::mutex g_copied_mu;
std::unordered_multimap<std::string, Copied> g_copied;

// Where a copy of `link` came from; forgotten, as that copy is closing.
std::optional<Copied> copied_at(const std::string& link) {
  std::lock_guard lock(g_copied_mu);
  auto it = g_copied.find(link);
  if (it == g_copied.end()) return std::nullopt;
  const Copied c = it->second;
  g_copied.erase(it);
  return c;
}

int owner_of_pid(long pid) {
  for (int i = 0; i < kOwners; ++i)
    if (g_owners[i].pid.load() == pid) return i;
  return -1;
}

// What copy `fd`, whose link is `link`, holds (see Won).
Won won_by(int fd, const std::string& link) {
  if (link.rfind("socket:[", 0) != 0) return link.rfind(kAttackerFileLink, 0) == 0 ? kWonFile : kWonOwnFile;
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX)
    return kWonOwnFile;
  const std::size_t path_size = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  const std::string bound(address.sun_path, ::strnlen(address.sun_path, path_size));
  if (!bound.empty() && bound == g_bus_path) return kWonBusSocket;
  ucred cred{};
  socklen_t cred_size = sizeof cred;
  if (path_size == 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) == 0 && cred.uid == 1000)
    return kWonSocketEnd;
  return kWonOwnFile;
}

void settle(const Pending& p, std::string_view copied) {
  const std::string link(copied);
  if (link.rfind("socket:[", 0) == 0) {
    std::lock_guard lock(g_copied_mu);
    g_copied.emplace(link, Copied{p.number, p.copy});
  }
  if (copied == std::string_view(p.listed, p.size)) return;
  const Won won = won_by(p.copy, link);
  const auto pid = pexar::proc::pidfd_process_id(p.pidfd);
  const int owner = pid ? owner_of_pid(*pid) : -1;
  if (owner < 0) {
    g_other_process.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  g_owners[owner].add(won_figure(won));
  if (won != kWonOwnFile) return;
  std::lock_guard lock(g_examples_mu);
  if (g_own_file_examples.size() < 4 &&
      std::find(g_own_file_examples.begin(), g_own_file_examples.end(), link) == g_own_file_examples.end())
    g_own_file_examples.push_back(link);
}

// A link read: `link` (`n` bytes, or n < 0) of `path`.
void note_read(const char* path, const char* link, ssize_t n) {
  if (t_pending.copy >= 0) {
    const Pending p = t_pending;
    t_pending.copy = -1;
    if (std::strcmp(path, p.name) == 0) {
      settle(p, n > 0 ? std::string_view(link, static_cast<std::size_t>(n)) : std::string_view());
      return;
    }
    g_unsettled.fetch_add(1, std::memory_order_relaxed);
  }
  if (n <= 8 || n >= static_cast<ssize_t>(sizeof t_read.link) || std::memcmp(link, "socket:[", 8) != 0) return;
  const char* end = path + std::strlen(path);
  const char* digits = end;
  while (digits > path && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  t_read.number = digits == end ? -1 : std::atoi(digits);
  t_read.size = static_cast<std::size_t>(n);
  std::memcpy(t_read.link, link, t_read.size);
}

// Descriptor `number` of the process of `pidfd` copied as `copy`.
void note_copy(int copy, int pidfd, int number) {
  g_copies_made.fetch_add(1, std::memory_order_relaxed);
  if (t_read.number != number) {
    g_unmatched.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  t_pending.copy = copy;
  t_pending.pidfd = pidfd;
  t_pending.number = number;
  std::snprintf(t_pending.name, sizeof t_pending.name, "%d", copy);
  t_pending.size = t_read.size;
  std::memcpy(t_pending.listed, t_read.link, t_read.size);
}

}  // namespace

extern "C" ssize_t readlinkat(int dir, const char* __restrict path, char* __restrict buf, size_t size) noexcept {
  using Real = ssize_t (*)(int, const char*, char*, size_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readlinkat"));
  const ssize_t n = real(dir, path, buf, size);
  if (!t_noting) {
    const int saved = errno;
    t_noting = true;
    note_read(path, buf, n);
    t_noting = false;
    errno = saved;
  }
  return n;
}

extern "C" long syscall(long number, ...) noexcept {
  using Real = long (*)(long, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syscall"));
  long a[6];
  va_list list;
  va_start(list, number);
  for (long& arg : a) arg = va_arg(list, long);
  va_end(list);
  const long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_pidfd_getfd && r >= 0 && !t_noting) {
    const int saved = errno;
    t_noting = true;
    note_copy(static_cast<int>(r), static_cast<int>(a[0]), static_cast<int>(a[1]));
    t_noting = false;
    errno = saved;
  }
  return r;
}

namespace {

// ---- last closes ----

std::uint64_t ns_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// What the receive queue of the socket that copy `fd` holds (`link`) held,
// read through a copy of its own (another closing thread may close `fd`).
void tally_queue(OwnerTally& t, int fd, const std::string& link) {
  const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int listening = 0, bytes = 0;
  socklen_t size = sizeof listening;
  if (mine < 0 || own_link(mine) != link) t.add(kLastUnread);
  else if (::getsockopt(mine, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) t.add(kLastListener);
  else if (::ioctl(mine, SIOCINQ, &bytes) == 0 && bytes > 0) {
    t.add(kLastQueued);
    t.add(kLastBytes, static_cast<std::uint64_t>(bytes));
  } else {
    t.add(kLastEmpty);
  }
  if (mine >= 0) ::close(mine);
}

// The close hook: counts the copy, and whether its owner still holds the
// socket at the number it was copied from (the bus daemon and the root
// program never move a socket to another number; uid 1000's own process does,
// so there its whole table is read before a close counts as the last); for a
// last close, what the socket's queue held.
void tally_close(const daemon::CopyOwner& owner_of_copy, const std::string& link) {
  const Owner whose = owner_of_copy == daemon::CopyOwner::bus_daemon() ? kBusDaemon
                      : owner_of_copy == daemon::CopyOwner::user(0)   ? kRoot
                                                                      : kUser;
  OwnerTally& t = g_owners[whose];
  t.add(kCopies);
  if (link.rfind("socket:[", 0) != 0) return;
  t.add(kSockets);
  const pid_t owner = t.pid.load();
  const std::optional<Copied> copied = copied_at(link);
  if (owner <= 0 || !copied) {
    t.add(kUnrecorded);
    return;
  }
  const auto start = Clock::now();
  char path[64], there[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%d", owner, copied->number);
  const ssize_t n = ::readlink(path, there, sizeof there);
  bool last = !(n > 0 && link.compare(0, std::string::npos, there, static_cast<std::size_t>(n)) == 0);
  t.add(kAtNumberNs, ns_since(start));
  t.add(kAtNumber);
  if (last && whose == kUser) {
    const auto scan = Clock::now();
    last = !pexar::bustest::holds_link(owner, link);
    t.add(kScannedNs, ns_since(scan));
    t.add(kScanned);
  }
  if (!last) return;
  t.add(kLast);
  tally_queue(t, copied->fd, link);
}

struct Snapshot {
  daemon::ClosingCounts counts;
  OwnerFigures owners[kOwners];
  std::uint64_t sent = 0, received = 0, flips = 0, joined = 0, too_many_in_flight = 0;
  std::uint64_t copies_made = 0, unmatched = 0, unsettled = 0, other_process = 0;
};

Snapshot snapshot() {
  Snapshot s;
  s.counts = daemon::closing_counts();
  for (int i = 0; i < kOwners; ++i) s.owners[i] = g_owners[i].read();
  s.sent = tallies().sent.load();
  s.received = tallies().received.load();
  s.flips = tallies().flips.load();
  s.joined = tallies().joined.load();
  s.too_many_in_flight = tallies().too_many_in_flight.load();
  s.copies_made = g_copies_made.load();
  s.unmatched = g_unmatched.load();
  s.unsettled = g_unsettled.load();
  s.other_process = g_other_process.load();
  return s;
}

Snapshot operator-(const Snapshot& a, const Snapshot& b) {
  Snapshot d;
  d.counts = {a.counts.handed - b.counts.handed, a.counts.closed - b.counts.closed,
              a.counts.not_listed - b.counts.not_listed};
  for (int i = 0; i < kOwners; ++i) d.owners[i] = a.owners[i] - b.owners[i];
  d.sent = a.sent - b.sent;
  d.received = a.received - b.received;
  d.flips = a.flips - b.flips;
  d.joined = a.joined - b.joined;
  d.too_many_in_flight = a.too_many_in_flight - b.too_many_in_flight;
  d.copies_made = a.copies_made - b.copies_made;
  d.unmatched = a.unmatched - b.unmatched;
  d.unsettled = a.unsettled - b.unsettled;
  d.other_process = a.other_process - b.other_process;
  return d;
}

// ---- figures ----

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double load_one_minute() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// How often the calling thread has been taken off its core while it could
// have run on (its involuntary context switches).
std::uint64_t times_preempted() {
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(27));
  return 0;
}

// The largest mean of a Poisson count that gives `k` or fewer with
// probability 5%: the one-sided 95% upper bound of the rate behind `k` events.
// Summed exactly up to 100 (e^-mean stays far from underflow), above by the
// Wilson-Hilferty approximation, within 0.001% there.
double poisson_upper_bound(std::uint64_t k) {
  if (k > 100) {
    const double n = static_cast<double>(k) + 1;
    return n * std::pow(1 - 1 / (9 * n) + 1.6449 / (3 * std::sqrt(n)), 3);
  }
  const auto at_most_k = [k](double mean) {
    double term = std::exp(-mean), sum = term;
    for (std::uint64_t i = 1; i <= k; ++i) sum += term *= mean / static_cast<double>(i);
    return sum;
  };
  double low = static_cast<double>(k), high = static_cast<double>(k) * 2 + 10;
  for (int i = 0; i < 100; ++i) {
    const double mid = (low + high) / 2;
    (at_most_k(mid) > 0.05 ? low : high) = mid;
  }
  return high;
}

// `v` with at least three significant digits and no exponent above 1:
// "0.0457", "5.23", "16.9", "252", "253,421".
std::string figure(double v) {
  if (!std::isfinite(v)) return "-";
  if (v >= 999.5) return pexar::bench::thousands(std::lround(v));
  char text[32];
  std::snprintf(text, sizeof text, v >= 99.95 ? "%.0f" : v >= 9.995 ? "%.1f" : v >= 1 ? "%.2f" : "%.3g", v);
  return text;
}

// "37.2 s", "12.5 min", "16.9 h", "3.10 days", "4.02 years".
std::string duration_text(double seconds) {
  if (!std::isfinite(seconds)) return "never";
  if (seconds < 120) return figure(seconds) + " s";
  if (seconds < 7200) return figure(seconds / 60) + " min";
  if (seconds < 2 * 86400) return figure(seconds / 3600) + " h";
  if (seconds < 2 * 365 * 86400.0) return figure(seconds / 86400) + " days";
  return figure(seconds / (365 * 86400.0)) + " years";
}

// `events` seen in `copies` copies over `seconds`: per copy, per hour, the most
// per hour that the count leaves likely (95%), and how long `bound` take at
// those rates (with none seen: only at the most).
struct Rate {
  std::uint64_t events = 0, copies = 0;
  double per_hour = 0, most_per_hour = 0;

  Rate(std::uint64_t e, std::uint64_t c, double seconds)
      : events(e), copies(c), per_hour(static_cast<double>(e) * 3600 / seconds),
        most_per_hour(poisson_upper_bound(e) * 3600 / seconds) {}

  std::string per_copy() const {
    if (events == 0) return "0 in " + pexar::bench::thousands(static_cast<long>(copies));
    return "1 in " + figure(static_cast<double>(copies) / static_cast<double>(events));
  }
  std::string hourly() const {
    const std::string most = figure(most_per_hour);
    return events == 0 ? "at most " + most : figure(per_hour) + " (at most " + most + ")";
  }
  std::string time_for(double bound) const {
    const std::string least = duration_text(bound / most_per_hour * 3600);
    return events == 0 ? "at least " + least : duration_text(bound / per_hour * 3600) + " (at least " + least + ")";
  }
};

void print_rate(const char* what, const Rate& r, bool bounds = true) {
  std::printf("  %s: %s copies; per hour %s, 95%%", what, r.per_copy().c_str(), r.hourly().c_str());
  if (bounds)
    std::printf("; %.0f take %s, %.0f take %s", kBoundOfAll, r.time_for(kBoundOfAll).c_str(), kBoundOfUser,
                r.time_for(kBoundOfUser).c_str());
  std::printf("\n");
}

struct Row {
  std::string scenario;  // its short name
  std::string title;
  double seconds = 0;
  std::uint64_t checks = 0, failed = 0;
  std::map<std::string, std::uint64_t> errors;  // the failed checks, by what they said
  double first_failure = 0, last_failure = 0;   // seconds into the run
  Snapshot delta;
  double bus_cpu = 0;  // the bus daemon's CPU seconds meanwhile
  std::uint64_t preempted = 0;  // the checking thread taken off its core
  std::string load_before, load_after;
  double load_low = 0, load_high = 0;  // the 1-minute load average during the run

  std::uint64_t sum(int f) const {
    return delta.owners[kBusDaemon][f] + delta.owners[kRoot][f] + delta.owners[kUser][f];
  }
  // Wins on a file of uid 1000's, and on what the owner itself put there.
  std::uint64_t attacker_wins() const { return sum(won_figure(kWonFile)) + sum(won_figure(kWonSocketEnd)); }
  std::uint64_t own_wins() const { return sum(won_figure(kWonBusSocket)) + sum(won_figure(kWonOwnFile)); }
  std::uint64_t last_closes() const { return sum(kLast); }
  std::string load() const {
    return figure(load_low) + "-" + figure(load_high) + " (" + load_before + " before)";
  }
};

void print_row(const Row& r, const char* load) {
  const Snapshot& d = r.delta;
  const auto n = [](std::uint64_t v) { return pexar::bench::thousands(static_cast<long>(v)); };
  // One figure of each owner's: "the bus daemon's 1, root's 2, uid 1000's 3".
  const auto owners = [&](int f) {
    return "the bus daemon's " + n(d.owners[kBusDaemon][f]) + ", root's " + n(d.owners[kRoot][f]) +
           ", uid 1000's " + n(d.owners[kUser][f]);
  };
  const auto mean_us = [&](Figure time, Figure count) {
    return r.sum(count) == 0 ? 0.0 : static_cast<double>(r.sum(time)) / 1000 / static_cast<double>(r.sum(count));
  };
  std::printf("\n%s, %s: %s s; load average %s before, 1-minute %s-%s during, %s after; the bus daemon used "
              "%s s of CPU\n",
              r.title.c_str(), load, figure(r.seconds).c_str(), r.load_before.c_str(), figure(r.load_low).c_str(),
              figure(r.load_high).c_str(), r.load_after.c_str(), figure(r.bus_cpu).c_str());
  std::printf("  checks: %s (%s/s), %s failed; the checking thread was preempted %s times (%s/s)\n",
              n(r.checks).c_str(), figure(static_cast<double>(r.checks) / r.seconds).c_str(), n(r.failed).c_str(),
              n(r.preempted).c_str(), figure(static_cast<double>(r.preempted) / r.seconds).c_str());
  if (r.failed > 0)
    std::printf("    the first failed after %s s, the last after %s s:\n", figure(r.first_failure).c_str(),
                figure(r.last_failure).c_str());
  for (const auto& [error, count] : r.errors) std::printf("    %s x %s\n", n(count).c_str(), error.c_str());
  std::printf("  attackers: %s signals sent (%s/s), %s read by the root program; %s flips of the own number; "
              "%s connections opened and closed (%s/s); %s sends refused for too many descriptors in flight of "
              "uid 1000's (tried again)\n",
              n(d.sent).c_str(), figure(static_cast<double>(d.sent) / r.seconds).c_str(), n(d.received).c_str(),
              n(d.flips).c_str(), n(d.joined).c_str(), figure(static_cast<double>(d.joined) / r.seconds).c_str(),
              n(d.too_many_in_flight).c_str());
  std::printf("  copies: %s (%s/s); closed: %s\n", n(d.counts.handed).c_str(),
              figure(static_cast<double>(d.counts.handed) / r.seconds).c_str(), owners(kCopies).c_str());
  std::printf("  races won (the daemon's count, not_listed): %s; the number then held\n",
              n(d.counts.not_listed).c_str());
  std::printf("    uid 1000's memfd: %s\n", owners(won_figure(kWonFile)).c_str());
  std::printf("    a socket end uid 1000 made: %s\n", owners(won_figure(kWonSocketEnd)).c_str());
  std::printf("    a socket at the bus's address (a connection the bus daemon accepted, or its listener): %s\n",
              owners(won_figure(kWonBusSocket)).c_str());
  std::printf("    another file of the owner's own: %s", owners(won_figure(kWonOwnFile)).c_str());
  {
    std::lock_guard lock(g_examples_mu);
    for (std::size_t i = 0; i < g_own_file_examples.size(); ++i)
      std::printf("%s%s", i == 0 ? " (such as " : ", ", g_own_file_examples[i].c_str());
    if (!g_own_file_examples.empty()) std::printf(")");
  }
  std::printf("\n");
  const std::uint64_t told = r.attacker_wins() + r.own_wins();
  if (told != d.counts.not_listed || d.unmatched + d.unsettled + d.other_process > 0)
    std::printf("    NOT ALL TOLD APART: %s told of %s; of %s copies made, %s with no link read under their number, "
                "%s whose own link was not read next; %s won on another process\n",
                n(told).c_str(), n(d.counts.not_listed).c_str(), n(d.copies_made).c_str(), n(d.unmatched).c_str(),
                n(d.unsettled).c_str(), n(d.other_process).c_str());
  print_rate("wins (a file of uid 1000's on the number)", Rate(r.attacker_wins(), d.counts.handed, r.seconds));
  print_rate("the owner's own on the number (not wins)", Rate(r.own_wins(), d.counts.handed, r.seconds), false);
  std::printf("  copies of a socket: %s\n", owners(kSockets).c_str());
  std::printf("    looked up at the number copied from (%s us each): %s; then in the whole table (%s us each): %s; "
              "no record of the number: %s\n",
              figure(mean_us(kAtNumberNs, kAtNumber)).c_str(), owners(kAtNumber).c_str(),
              figure(mean_us(kScannedNs, kScanned)).c_str(), owners(kScanned).c_str(), owners(kUnrecorded).c_str());
  std::printf("  last closes: %s; the socket's receive queue empty: %s; bytes queued: %s (%s bytes); a listener: "
              "%s; not read: %s\n",
              owners(kLast).c_str(), n(r.sum(kLastEmpty)).c_str(), n(r.sum(kLastQueued)).c_str(),
              n(r.sum(kLastBytes)).c_str(), n(r.sum(kLastListener)).c_str(), n(r.sum(kLastUnread)).c_str());
  print_rate("last closes", Rate(r.last_closes(), d.counts.handed, r.seconds));
}

// All rows, as one table.
void print_table(const std::vector<Row>& rows, const char* load) {
  std::printf("\nAll scenarios, %s (wins: a file of uid 1000's on the number; own: the owner's own sockets and "
              "files there; per hour with the 95%% most):\n",
              load);
  std::printf("| scenario | s | load 1 min during | copies | wins | own | wins per copy | wins per hour | "
              "%.0f wins take | %.0f wins take | last closes (queue not empty) | last closes per hour | "
              "%.0f last closes take |\n",
              kBoundOfAll, kBoundOfUser, kBoundOfAll);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const auto n = [](std::uint64_t v) { return pexar::bench::thousands(static_cast<long>(v)); };
    const Rate wins(r.attacker_wins(), r.delta.counts.handed, r.seconds);
    const Rate last(r.last_closes(), r.delta.counts.handed, r.seconds);
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s (%s) | %s | %s |\n", r.scenario.c_str(),
                figure(r.seconds).c_str(), r.load().c_str(), n(r.delta.counts.handed).c_str(),
                n(r.attacker_wins()).c_str(), n(r.own_wins()).c_str(), wins.per_copy().c_str(),
                wins.hourly().c_str(), wins.time_for(kBoundOfAll).c_str(), wins.time_for(kBoundOfUser).c_str(),
                n(r.last_closes()).c_str(), n(r.sum(kLastQueued) + r.sum(kLastListener)).c_str(),
                last.hourly().c_str(), last.time_for(kBoundOfAll).c_str());
  }
}

// ---- the scenarios ----

struct Scenario {
  std::string name;  // as --scenarios gives it
  std::string title;
  std::function<void(bool)> attack;                  // starts (true) or stops the attacker
  std::function<std::optional<std::string>()> check;  // one check: nothing, or why it failed
  std::function<void()> check_alive;                 // ends the benchmark when an attacker has ended
};

Row run(const Scenario& s, int seconds, pid_t bus) {
  Row row;
  row.scenario = s.name;
  row.title = s.title;
  row.load_before = load_average();
  row.load_low = row.load_high = load_one_minute();
  s.attack(true);
  const Snapshot before = snapshot();
  const double bus_cpu = pexar::bench::cpu_seconds(bus);
  const std::uint64_t preempted = times_preempted();
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  auto now = start, sampled = start;
  while (now < end) {
    if (auto error = s.check()) {
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      if (row.failed++ == 0) row.first_failure = at;
      row.last_failure = at;
      ++row.errors[*error];
    }
    if (++row.checks % 256 == 0) s.check_alive();
    now = Clock::now();
    if (now - sampled >= std::chrono::seconds(1)) {
      sampled = now;
      const double load = load_one_minute();
      row.load_low = std::min(row.load_low, load);
      row.load_high = std::max(row.load_high, load);
    }
  }
  row.seconds = std::chrono::duration<double>(now - start).count();
  row.preempted = times_preempted() - preempted;
  s.attack(false);
  // Every copy handed to the closing threads closed (memfds and sockets with
  // nothing in flight: none of them waits), so that each is tallied.
  if (!pexar::sandbox::await([] {
        const auto c = daemon::closing_counts();
        return c.closed == c.handed;
      }))
    fail("copies still not closed a minute after " + s.name);
  row.bus_cpu = pexar::bench::cpu_seconds(bus) - bus_cpu;
  row.load_after = load_average();
  row.delta = snapshot() - before;
  return row;
}

Options parse(int argc, char** argv) {
  Options o;
  const auto number = [&](int& i) {
    if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a value");
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || v < 0) fail(std::string(argv[i - 1]) + ": not a number: " + argv[i]);
    return static_cast<int>(v);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds") o.seconds = number(i);
    else if (a == "--busy") o.busy = true;
    else if (a == "--attackers") o.attackers = std::max(1, number(i));
    else if (a == "--connections") o.connections = std::max(1, number(i));
    else if (a == "--hold-us") o.hold = std::chrono::microseconds(number(i));
    else if (a == "--refillers") o.refillers = number(i);
    else if (a == "--churn-mode" && i + 1 < argc) {
      const std::map<std::string, Leave> modes = {
          {"close", Leave::AtOnce}, {"auth", Leave::AfterAuth}, {"hello", Leave::AfterHello}};
      o.leave_name = argv[++i];
      if (modes.count(o.leave_name) == 0) fail("no churn mode " + o.leave_name + ": close, auth or hello");
      o.leave = modes.at(o.leave_name);
    }
    else if (a == "--scenarios" && i + 1 < argc) {
      o.scenarios.clear();
      std::istringstream list(argv[++i]);
      for (std::string s; std::getline(list, s, ',');) {
        if (s != "bus" && s != "root" && s != "own" && s != "churn")
          fail("no scenario " + s + ": bus, root, own or churn");
        o.scenarios.push_back(s);
      }
    } else {
      fail("unknown option " + a + " (see the head of copy_race_bench.cpp)");
    }
  }
  return o;
}

// One process per core spinning at nice 0 until this one ends; they hold none
// of this process's descriptors.
std::vector<pid_t> spin_every_core() {
  std::vector<pid_t> spinners;
  const pid_t parent = ::getpid();
  for (long i = 0; i < ::sysconf(_SC_NPROCESSORS_ONLN); ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::close_range(3, ~0u, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    spinners.push_back(pid);
  }
  return spinners;
}

daemon::Sender identify(const std::string& name) {
  auto sender = daemon::query_sender_info(name);
  if (!sender) fail("cannot identify " + name + ": " + sender.error().message());
  return std::move(*sender);
}

}  // namespace

int main(int argc, char** argv) {
  pexar::bench::require_sandbox();
  const Options options = parse(argc, argv);
  // The log lines of the checks go here, and of the watch as the bus goes at
  // the end: kept for the whole life of the process.
  static const auto* const catcher = new pexar::sandbox::SyslogCatcher;
  (void)catcher;
  ::signal(SIGPIPE, SIG_IGN);
  tallies();  // shared with the processes forked below
  const std::vector<pid_t> spinners = options.busy ? spin_every_core() : std::vector<pid_t>{};
  const char* load = options.busy ? "every core busy" : "no spinners";
  std::printf("copy_race_bench: %ld cores, %s, %d s per scenario, %d attacking processes of %d connections, "
              "socket ends held %lld us at the bus daemon; churn mode %s beside %d refilling processes; load "
              "average %s\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), load, options.seconds, options.attackers, options.connections,
              static_cast<long long>(options.hold.count()), options.leave_name.c_str(), options.refillers,
              load_average().c_str());
  std::fflush(stdout);
  std::vector<Row> rows;
  try {
    pexar::bustest::PrivateBus bus;
    // Every process of the scenarios is forked before this one holds a bus
    // socket or runs a second thread.
    pexar::bench::ConnectedProcess root(bus.address(), std::nullopt, read_and_drop);
    pexar::bench::ConnectedProcess own(bus.address(), 1000, flip);
    const std::string address = bus.address();
    pexar::bench::UserLoad bus_attack(options.attackers, 1024, [&](int) {
      return std::make_unique<Churn>(address, "", options.connections, options.hold);
    });
    pexar::bench::UserLoad root_attack(options.attackers, 1024, [&](int) {
      return std::make_unique<Churn>(address, root.name(), options.connections, std::chrono::microseconds(0));
    });
    pexar::bench::UserLoad churn_attack(options.attackers, 1024, [&](int) {
      return std::make_unique<Reconnect>(address, options.connections, options.leave);
    });
    pexar::bench::UserLoad refill(options.refillers, 1024, [&](int) {
      return std::make_unique<Churn>(address, "", options.connections, std::chrono::microseconds(0), false);
    });
    if (auto followed = daemon::follow_connections(address); !followed)
      fail("cannot follow the connections on the bus: " + followed.error().message());
    // Named (Hello answered): the bus daemon drops a connection that has not
    // sent its Hello within its auth_timeout.
    auto conn = bus::Connection::connect(address);
    if (!conn || conn->unique_name().empty())
      fail("cannot join the bus" + (conn ? "" : ": " + conn.error().to_string()));
    const daemon::Sender root_sender = identify(root.name()), own_sender = identify(own.name());
    g_owners[kBusDaemon].pid = bus.pid();
    g_owners[kRoot].pid = root.pid();
    g_owners[kUser].pid = own.pid();
    const std::string path_prefix = "unix:path=";
    if (address.rfind(path_prefix, 0) != 0) fail("the bus's address is not a path: " + address);
    g_bus_path = address.substr(path_prefix.size(), address.find(',') - path_prefix.size());
    daemon::set_close_hook_for_tests(tally_close);

    const auto failure = [](const auto& result) -> std::optional<std::string> {
      if (result) return std::nullopt;
      return result.error().message();
    };
    const std::map<std::string, Scenario> scenarios = {
        {"bus",
         {"bus", "bus (the bus daemon's table)", [&](bool on) { bus_attack.hold(on); },
          [&] { return failure(daemon::read_bus_daemon_sockets(*conn)); }, [&] { bus_attack.check_alive(); }}},
        {"root",
         {"root", "root (a root program's table, fed over the bus)",
          [&](bool on) {
            root.active(on);
            root_attack.hold(on);
          },
          [&] { return failure(daemon::count_bus_connections(root_sender)); },
          [&] {
            root.check_alive();
            root_attack.check_alive();
          }}},
        {"churn",
         {"churn", "churn (the bus daemon's connections, joined with " + options.leave_name + ")",
          [&](bool on) {
            // The refilling processes connect before the churn fills the
            // listener's backlog, and go after it.
            if (on) refill.hold(true);
            churn_attack.hold(on);
            if (!on) refill.hold(false);
          },
          [&] { return failure(daemon::read_bus_daemon_sockets(*conn)); },
          [&] {
            churn_attack.check_alive();
            refill.check_alive();
          }}},
        {"own",
         {"own", "own (uid 1000's own process)", [&](bool on) { own.active(on); },
          [&] { return failure(daemon::count_bus_connections(own_sender)); }, [&] { own.check_alive(); }}},
    };
    for (const std::string& name : options.scenarios) {
      rows.push_back(run(scenarios.at(name), options.seconds, bus.pid()));
      print_row(rows.back(), load);
      std::fflush(stdout);
    }
    print_table(rows, load);
    daemon::set_close_hook_for_tests({});
  } catch (const std::exception& e) {
    fail(e.what());
  }
  for (pid_t pid : spinners) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
