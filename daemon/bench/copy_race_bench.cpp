// How often a user of uid 1000 wins the race between the daemon's last look at
// another process's descriptor and its copy (copy_listed_socket), against the
// daemon's own copy code run in this process.
//
// Run inside the sandbox (it starts a private system bus):
//   scripts/sandbox/run <build>/daemon/bench/copy_race_bench [options]
//
// A number's link is read right before the copy; a copy that is not the socket
// listed under that number (closing_counts().not_listed) was won by whoever put
// another file there between that reading and the copy. Each scenario runs for
// the time given, its attacker (processes of uid 1000, which may not trace
// anything of root's) beside a loop in this process that checks as often as it
// can:
//   bus   the bus daemon's table. Each attacking process keeps connections that
//         take descriptors and, over and over, sends each of them the first
//         byte of a signal to itself carrying 16 fresh socket ends (the bus
//         daemon holds them while the message is incomplete: new sockets for
//         every reading to copy), waits --hold-us, then sends the rest of that
//         signal and at once the first byte of another carrying 16 files,
//         then its rest. The bus daemon reads the rest of the first signal and
//         the start of the next in one go: it passes the first on and closes
//         its socket ends, and the next connection's files, read next, land on
//         the numbers just freed. Each round waits until all it sent has
//         come back, so that the descriptors in flight stay within what the
//         kernel lets uid 1000 keep there. The loop reads the bus daemon's
//         table as every count of connections does (read_bus_daemon_sockets),
//         which copies each socket it has not seen before.
//   root  a root program's table, fed over the bus. A root process whose sd-bus
//         connection takes descriptors (the default) reads and drops every
//         message; the attacking processes send it unicast signals carrying 16
//         socket ends, then 16 files, over and over, as fast as the bus daemon
//         takes them (each round ends with a signal to itself, whose return
//         shows that the bus daemon has read the round). The loop counts that
//         process's connections (count_bus_connections after
//         query_sender_info), which copies every socket it holds and each
//         socket of the bus daemon's not seen before.
//   churn the bus daemon's table, its own connections. Each attacking process
//         joins the bus and leaves it over and over: a round connects
//         --connections sockets, writes on each the credentials byte, its
//         authentication and BEGIN at once (--churn-mode: closed at once; or
//         once the bus daemon has accepted the authentication; or, with a Hello
//         written too, once it has answered the Hello), then closes them. Every
//         connection the bus daemon accepts is a socket it watches, which the
//         next reading copies once, and which it closes as soon as it reads the
//         end; the numbers so freed are taken by the next connection it accepts
//         or by the files that --refillers processes of uid 1000 keep sending
//         in partial messages (as in bus, with files in both signals). The loop
//         reads the bus daemon's table as in bus.
//   own   for scale: uid 1000's own process moves one number between its bus
//         socket and a file as fast as it can (dup3 in a loop on a thread of its
//         own) while the loop counts its connections. What is won there counts
//         against that user's own bound of open copies only.
// Last closes: a copy whose holder let go of the socket while the daemon held
// the copy is the last reference to it, and its close releases the socket (and
// the files in flight in its queue). Right before each copy of a socket is
// closed (set_close_hook_for_tests), the process it was taken from (the bus
// daemon, the root program or the own process) is looked at for that socket: a
// socket it no longer holds is counted as a last close. Where a thread that
// reads the bus daemon's and the root program's tables over and over has seen
// the socket, one link is read, at the number it had (neither moves a socket
// to another number): microseconds. Otherwise the owner's whole table is read,
// which keeps the copy open that much longer (hundreds of microseconds for the
// bus daemon's); the table is then read once more when the socket was found,
// and a socket let go of during that second reading shows how many the first
// reading's own delay may add. The mean time of each kind of look is shown.
// Only the owner's table is read: a reference kept elsewhere (in flight in a
// queue, or in another process) would make such a close not the last, and
// none of the scenarios keeps one.
// Per scenario: the time, the checks made (and how often the checking thread
// was preempted: a win needs the number changed within the microseconds
// between the reading and the copy, unless the thread is preempted there), the
// copies made (of whose descriptors), the races won (not_listed; of them, a file put where a socket
// was, by whose descriptors) and the last closes, each per copy and per hour,
// and how long as many as the bound of open copies of all less one user's
// bound, and as one user's bound, take at that rate. With none: the most per
// hour that "none in that time" leaves likely (95%).
//
// Options:
//   --seconds N       how long each scenario runs (default 600)
//   --scenarios LIST  which, comma-separated, in order (default bus,root,own;
//                     churn too)
//   --busy            one spinning process per core at nice 0 beside the run,
//                     as scripts/shake.sh keeps them
//   --attackers N     attacking processes of uid 1000 in bus, root and churn
//                     (default 4)
//   --connections N   connections of each attacking process, in churn those of
//                     one round (default 4)
//   --churn-mode M    churn: close (at once), auth (once the authentication is
//                     accepted) or hello (once the Hello is answered); default
//                     auth
//   --refillers N     churn: processes of uid 1000 sending files (default 2)
//   --hold-us N       bus: how long the socket ends stay at the bus daemon
//                     before the files replace them (default 3000)
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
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

// When a churning process closes the connections of a round.
enum class Leave { AtOnce, AfterAuth, AfterHello };

struct Options {
  int seconds = 600;
  std::vector<std::string> scenarios{"bus", "root", "own"};
  bool busy = false;
  int attackers = 4;
  int connections = 4;
  std::chrono::microseconds hold{3000};
  Leave leave = Leave::AfterAuth;
  std::string leave_name = "auth";
  int refillers = 2;
};

// What the processes of uid 1000 and the root program did, in memory they share
// with this process (mapped before they were forked).
struct Tallies {
  std::atomic<std::uint64_t> sent{0};      // signals the attackers sent
  std::atomic<std::uint64_t> received{0};  // of those, read by the root program
  std::atomic<std::uint64_t> flips{0};     // the own process's number moved to its socket and back
  std::atomic<std::uint64_t> joined{0};    // connections the churning processes opened and closed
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
    file_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (file_ < 0) throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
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

// uid 1000's own process: one number moved between its bus socket and a file.
void flip(sd_bus* bus, const std::atomic<bool>& stop) {
  const int own = ::sd_bus_get_fd(bus);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int number = ::fcntl(file, F_DUPFD_CLOEXEC, own + 1);
  if (file < 0 || number < 0) attacker_failed("cannot open a file to flip");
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

// ---- the copies, counted as their closes return ----

// Whose copies: the bus daemon's, the root program's, uid 1000's own process's.
enum Owner { kBusDaemon, kRoot, kUser, kOwners };

// The closes of one owner's copies, counted by the close hook.
enum Figure {
  kCopies,
  kFiles,         // copies that were no socket at all: a file put where the socket was
  kSockets,       // copies of a socket
  kAtNumber,      // of those, looked up at the number the owner had it under
  kLastAtNumber,  //   and no longer there: the last close
  kAtNumberNs,    //   the time those looks took, in all
  kScanned,       // looked for in the owner's whole table (its number not known)
  kLastScanned,   //   and not found: the last close
  kScannedNs,     //   the time those readings took, in all
  kLetGo,         //   found, and then not found in a second reading of the table
  kFigures
};
using OwnerFigures = std::array<std::uint64_t, kFigures>;

OwnerFigures operator-(const OwnerFigures& a, const OwnerFigures& b) {
  OwnerFigures d{};
  for (int i = 0; i < kFigures; ++i) d[i] = a[i] - b[i];
  return d;
}

struct OwnerTally {
  std::atomic<std::uint64_t> figures[kFigures]{};
  std::atomic<pid_t> pid{0};  // the process the copies are taken from

  void add(Figure f, std::uint64_t n = 1) { figures[f].fetch_add(n, std::memory_order_relaxed); }
  OwnerFigures read() const {
    OwnerFigures out{};
    for (int i = 0; i < kFigures; ++i) out[i] = figures[i].load();
    return out;
  }
};
OwnerTally g_owners[kOwners];

// The number each socket had in the tables of some processes at the latest of
// the readings a thread of its own makes of them, one after another, while
// this lives. Neither the bus daemon nor the root program ever moves a socket
// to another number, so one link read there tells at once whether it still
// holds the socket, where reading its whole table would keep the copy open
// for as long as that takes.
class SocketNumbers {
 public:
  explicit SocketNumbers(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      auto dir = pexar::proc::ProcessDir::open(pid);
      if (!dir) fail("cannot open the table of process " + std::to_string(pid) + ": " + dir.error().message());
      dirs_.emplace_back(pid, std::move(*dir));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& [pid, dir] : dirs_) {
          auto numbers = std::make_shared<std::unordered_map<std::uint64_t, int>>();
          if (auto held = dir.sockets())
            for (const pexar::proc::HeldSocket& s : *held) (*numbers)[s.inode] = s.descriptor;
          std::lock_guard lock(mu_);
          latest_[pid] = std::move(numbers);
        }
      }
    });
  }
  ~SocketNumbers() {
    stop_ = true;
    thread_.join();
  }
  SocketNumbers(const SocketNumbers&) = delete;
  SocketNumbers& operator=(const SocketNumbers&) = delete;

  std::optional<int> number(pid_t pid, std::uint64_t inode) {
    std::shared_ptr<const std::unordered_map<std::uint64_t, int>> numbers;
    {
      std::lock_guard lock(mu_);
      auto it = latest_.find(pid);
      if (it == latest_.end()) return std::nullopt;
      numbers = it->second;
    }
    auto it = numbers->find(inode);
    if (it == numbers->end()) return std::nullopt;
    return it->second;
  }

 private:
  std::vector<std::pair<pid_t, pexar::proc::ProcessDir>> dirs_;
  std::mutex mu_;
  std::map<pid_t, std::shared_ptr<const std::unordered_map<std::uint64_t, int>>> latest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
std::atomic<SocketNumbers*> g_numbers{nullptr};  // set while the close hook runs

std::uint64_t ns_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The close hook: counts the copy, and whether its owner still holds the socket.
void tally_close(const daemon::CopyOwner& owner_of_copy, const std::string& link) {
  OwnerTally& t = g_owners[owner_of_copy == daemon::CopyOwner::bus_daemon() ? kBusDaemon
                           : owner_of_copy == daemon::CopyOwner::user(0)   ? kRoot
                                                                           : kUser];
  t.add(kCopies);
  if (link.rfind("socket:[", 0) != 0) {
    t.add(kFiles);
    return;
  }
  t.add(kSockets);
  const pid_t owner = t.pid.load();
  if (owner <= 0) return;
  const auto start = Clock::now();
  SocketNumbers* numbers = g_numbers.load();
  if (const auto number = numbers ? numbers->number(owner, std::strtoull(link.c_str() + 8, nullptr, 10))
                                  : std::nullopt) {
    char path[64], there[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", owner, *number);
    const ssize_t n = ::readlink(path, there, sizeof there);
    const bool held = n > 0 && link.compare(0, std::string::npos, there, static_cast<std::size_t>(n)) == 0;
    t.add(kAtNumberNs, ns_since(start));
    t.add(kAtNumber);
    if (!held) t.add(kLastAtNumber);
    return;
  }
  const bool held = pexar::bustest::holds_link(owner, link);
  t.add(kScannedNs, ns_since(start));
  t.add(kScanned);
  if (!held) t.add(kLastScanned);
  else if (!pexar::bustest::holds_link(owner, link)) t.add(kLetGo);
}

struct Snapshot {
  daemon::ClosingCounts counts;
  OwnerFigures owners[kOwners];
  std::uint64_t sent, received, flips, joined;
};

Snapshot snapshot() {
  Snapshot s{daemon::closing_counts(), {}, 0, 0, 0, 0};
  for (int i = 0; i < kOwners; ++i) s.owners[i] = g_owners[i].read();
  s.sent = tallies().sent.load();
  s.received = tallies().received.load();
  s.flips = tallies().flips.load();
  s.joined = tallies().joined.load();
  return s;
}

// ---- figures ----

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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
double poisson_upper_bound(std::uint64_t k) {
  if (k > 10000) return static_cast<double>(k) + 1.645 * std::sqrt(static_cast<double>(k)) + 1;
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

// "37 s", "12 min", "5.2 h", "3.1 days", "4.0 years"
std::string duration_text(double seconds) {
  char text[64];
  if (!std::isfinite(seconds)) return "never";
  if (seconds < 120) std::snprintf(text, sizeof text, "%.2g s", seconds);
  else if (seconds < 7200) std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
  else if (seconds < 2 * 86400) std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  else if (seconds < 2 * 365 * 86400.0) std::snprintf(text, sizeof text, "%.1f days", seconds / 86400);
  else std::snprintf(text, sizeof text, "%.3g years", seconds / (365 * 86400.0));
  return text;
}

struct Row {
  std::string scenario;
  double seconds = 0;
  std::uint64_t checks = 0, failed = 0;
  std::map<std::string, std::uint64_t> errors;  // the failed checks, by what they said
  double first_failure = 0, last_failure = 0;   // seconds into the run
  Snapshot delta;
  double bus_cpu = 0;  // the bus daemon's CPU seconds meanwhile
  std::uint64_t preempted = 0;  // the checking thread taken off its core
  std::string load_before, load_after;
};

// `events` seen in `copies` copies over `seconds`: per copy and per hour, and
// how long as many as each bound take at that rate; with none, the most per
// hour that "none in that time" leaves likely (95%).
void print_rate(const char* what, std::uint64_t events, std::uint64_t copies, double seconds) {
  const double hours = seconds / 3600;
  const double rate = static_cast<double>(events) / hours, most = poisson_upper_bound(events) / hours;
  if (events == 0) {
    std::printf("  %s: 0 in %s copies over %.0f s: at most %.3g/hour (95%%); %.0f take at least %s, "
                "%.0f at least %s\n",
                what, pexar::bench::thousands(static_cast<long>(copies)).c_str(), seconds, most, kBoundOfAll,
                duration_text(kBoundOfAll / most * 3600).c_str(), kBoundOfUser,
                duration_text(kBoundOfUser / most * 3600).c_str());
    return;
  }
  std::printf("  %s: %s, one per %.3g copies; %.3g/hour (at most %.3g, 95%%); %.0f take %s (at least %s), "
              "%.0f take %s (at least %s)\n",
              what, pexar::bench::thousands(static_cast<long>(events)).c_str(),
              static_cast<double>(copies) / static_cast<double>(events), rate, most, kBoundOfAll,
              duration_text(kBoundOfAll / rate * 3600).c_str(), duration_text(kBoundOfAll / most * 3600).c_str(),
              kBoundOfUser, duration_text(kBoundOfUser / rate * 3600).c_str(),
              duration_text(kBoundOfUser / most * 3600).c_str());
}

void print_row(const Row& r, const char* load) {
  const Snapshot& d = r.delta;
  const auto n = [](std::uint64_t v) { return pexar::bench::thousands(static_cast<long>(v)); };
  // One figure of each owner's: "the bus daemon's 1, root's 2, uid 1000's 3".
  const auto owners = [&](Figure f) {
    return "the bus daemon's " + n(d.owners[kBusDaemon][f]) + ", root's " + n(d.owners[kRoot][f]) +
           ", uid 1000's " + n(d.owners[kUser][f]);
  };
  const auto sum = [&](Figure f) { return d.owners[kBusDaemon][f] + d.owners[kRoot][f] + d.owners[kUser][f]; };
  const auto mean_us = [&](Figure time, Figure count) {
    return sum(count) == 0 ? 0.0 : static_cast<double>(sum(time)) / 1000 / static_cast<double>(sum(count));
  };
  std::printf("\n%s, %s: %.0f s, load average %s before, %s after; the bus daemon used %.0f s of CPU\n",
              r.scenario.c_str(), load, r.seconds, r.load_before.c_str(), r.load_after.c_str(), r.bus_cpu);
  std::printf("  checks: %s (%.0f/s), %s failed; the checking thread was preempted %s times (%.0f/s)\n",
              n(r.checks).c_str(), static_cast<double>(r.checks) / r.seconds, n(r.failed).c_str(),
              n(r.preempted).c_str(), static_cast<double>(r.preempted) / r.seconds);
  if (r.failed > 0)
    std::printf("    the first failed after %.1f s, the last after %.1f s:\n", r.first_failure, r.last_failure);
  for (const auto& [error, count] : r.errors) std::printf("    %s x %s\n", n(count).c_str(), error.c_str());
  std::printf("  attackers: %s signals sent (%.0f/s), %s read by the root program; %s flips of the own number; "
              "%s connections opened and closed (%.0f/s)\n",
              n(d.sent).c_str(), static_cast<double>(d.sent) / r.seconds, n(d.received).c_str(), n(d.flips).c_str(),
              n(d.joined).c_str(), static_cast<double>(d.joined) / r.seconds);
  std::printf("  copies: %s (%.0f/s): %s\n", n(d.counts.handed).c_str(),
              static_cast<double>(d.counts.handed) / r.seconds, owners(kCopies).c_str());
  std::printf("  races won (not_listed): %s; of them a file where the socket was: %s\n",
              n(d.counts.not_listed).c_str(), owners(kFiles).c_str());
  print_rate("wins", d.counts.not_listed, d.counts.handed, r.seconds);
  std::printf("  copies of a socket: %s\n", owners(kSockets).c_str());
  std::printf("    looked up at the number the owner had it under (%.1f us each): %s; no longer there: %s\n",
              mean_us(kAtNumberNs, kAtNumber), owners(kAtNumber).c_str(), owners(kLastAtNumber).c_str());
  std::printf("    looked for in the owner's whole table (%.0f us each): %s; not found: %s; found, then not found "
              "by a second reading: %s\n",
              mean_us(kScannedNs, kScanned), owners(kScanned).c_str(), owners(kLastScanned).c_str(),
              owners(kLetGo).c_str());
  print_rate("last closes", sum(kLastAtNumber) + sum(kLastScanned), d.counts.handed, r.seconds);
}

// ---- the scenarios ----

struct Scenario {
  std::string name;
  std::function<void(bool)> attack;                  // starts (true) or stops the attacker
  std::function<std::optional<std::string>()> check;  // one check: nothing, or why it failed
  std::function<void()> check_alive;                 // ends the benchmark when an attacker has ended
};

Row run(const Scenario& s, int seconds, pid_t bus) {
  Row row;
  row.scenario = s.name;
  row.load_before = load_average();
  s.attack(true);
  const Snapshot before = snapshot();
  const double bus_cpu = pexar::bench::cpu_seconds(bus);
  const std::uint64_t preempted = times_preempted();
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  auto now = start;
  while (now < end) {
    if (auto error = s.check()) {
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      if (row.failed++ == 0) row.first_failure = at;
      row.last_failure = at;
      ++row.errors[*error];
    }
    if (++row.checks % 256 == 0) s.check_alive();
    now = Clock::now();
  }
  row.seconds = std::chrono::duration<double>(now - start).count();
  row.preempted = times_preempted() - preempted;
  s.attack(false);
  // Every copy handed to the closing threads closed (/dev/null and sockets:
  // none of them waits), so that each is tallied.
  if (!pexar::sandbox::await([] {
        const auto c = daemon::closing_counts();
        return c.closed == c.handed;
      }))
    fail("copies still not closed a minute after " + s.name);
  row.bus_cpu = pexar::bench::cpu_seconds(bus) - bus_cpu;
  row.load_after = load_average();
  const Snapshot after = snapshot();
  Snapshot& d = row.delta;
  d.counts = {after.counts.handed - before.counts.handed, after.counts.closed - before.counts.closed,
              after.counts.not_listed - before.counts.not_listed};
  for (int i = 0; i < kOwners; ++i) d.owners[i] = after.owners[i] - before.owners[i];
  d.sent = after.sent - before.sent;
  d.received = after.received - before.received;
  d.flips = after.flips - before.flips;
  d.joined = after.joined - before.joined;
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
    SocketNumbers numbers({bus.pid(), root.pid()});
    g_numbers = &numbers;
    daemon::set_close_hook_for_tests(tally_close);

    const auto failure = [](const auto& result) -> std::optional<std::string> {
      if (result) return std::nullopt;
      return result.error().message();
    };
    const std::map<std::string, Scenario> scenarios = {
        {"bus",
         {"bus (the bus daemon's table)", [&](bool on) { bus_attack.hold(on); },
          [&] { return failure(daemon::read_bus_daemon_sockets(*conn)); }, [&] { bus_attack.check_alive(); }}},
        {"root",
         {"root (a root program's table, fed over the bus)",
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
         {"churn (the bus daemon's table, its connections)",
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
         {"own (uid 1000's own process)", [&](bool on) { own.active(on); },
          [&] { return failure(daemon::count_bus_connections(own_sender)); }, [&] { own.check_alive(); }}},
    };
    for (const std::string& name : options.scenarios) {
      rows.push_back(run(scenarios.at(name), options.seconds, bus.pid()));
      print_row(rows.back(), load);
      std::fflush(stdout);
    }
    daemon::set_close_hook_for_tests({});
    g_numbers = nullptr;
  } catch (const std::exception& e) {
    fail(e.what());
  }
  for (pid_t pid : spinners) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
