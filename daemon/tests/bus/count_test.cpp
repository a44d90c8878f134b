// The count of a process's bus connections, in this test's own process, against
// a private bus: the connections the bus daemon holds that the process
// connected, whether or not the bus daemon has named them yet, against the bus
// sockets the process holds itself; a process that lets go of a socket while
// it is counted; and a copy of a descriptor that turned into another file
// before it was copied.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <pexar/bustest/in_flight.hpp>
#include <pexar/bustest/syscall_filter.hpp>

#include "bus_daemon_sockets.hpp"
#include "bus_test_support.hpp"
#include "for_tests.hpp"
#include "socket_examination.hpp"

using namespace bustest_support;
using pexar::daemon::CopyOwner;
using pexar::daemon::CopyStep;
using pexar::daemon::CountStep;

namespace {

constexpr auto kStepLimit = std::chrono::minutes(3);

// Waits until `done` holds, at most kStepLimit; whether it did.
bool eventually(const std::function<bool()>& done) { return pexar::sandbox::await(done, kStepLimit); }

// How the process's own connection is made.
enum class Own {
  Joined,     // authenticated and named (a bus library's connection)
  Connected,  // connect() only: the bus daemon has accepted it and named nothing
};

// How the counted process is set up.
struct ProcessSetup {
  Own own = Own::Joined;
  bool lend = true;                      // C1 goes to a child that keeps it
  std::optional<unsigned> uid{};         // the process's user (nothing: root)
  bool udp = false;                      // it also holds a UDP socket, below its bus sockets
  bool tcp = false;                      // it also holds a connected TCP socket
  // It runs as kSubordinateUid (as one of a user's subordinate ids), in a user
  // namespace that this user made, instead of as `uid`.
  std::optional<unsigned> namespace_of{};
  // Socket pairs it holds, close-on-exec, made before its bus connections (so
  // below them).
  std::size_t pairs = 0;
  // Numbers it holds one more socket under, close-on-exec, below its bus
  // connections.
  std::size_t numbers_of_one_socket = 0;
};

// The user id of a counted process in a user namespace of its own, the same
// inside and out (so that its bus library names the user id the bus daemon
// sees).
constexpr unsigned kSubordinateUid = 100000;

// Where a counted process listens when told to.
constexpr const char* kListenerPath = "/run/pexar-count-listener";

// Where a service of uid 1000's listens, on a listener root made for it (as a
// service manager makes it, socket activation).
constexpr const char* kServicePath = "/run/pexar-count-service";

// The name of a file put on a number a count is about to copy (a memfd, which
// nothing else holds), and the start of its link, by which its close is held.
constexpr const char* kPutFileName = "pexar-put-on-the-number";
const std::string kPutFileLink = std::string("/memfd:") + kPutFileName;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// Connects a UNIX stream socket to the bus at `address` ("unix:path=..."),
// close-on-exec; -1 on failure.
int connect_to(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = address.substr(address.find('=') + 1);
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// The threads of this process that close copies.
std::size_t closing_threads() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "pexar-closer") ++n;
  }
  return n;
}

// A child process that joins the bus (C1), hands C1 to a child of its own
// (the holder, which keeps it until the test ends) unless told to keep it, and
// makes a connection of its own. It then does what the test writes to it, one
// letter at a time, and answers each with the same letter (some with a number
// after it):
//   'c'  closes its own connection;
//   'l'  puts a TCP socket lingering on unsent data on its own connection's
//        descriptor (the socket stays open under a second descriptor);
//   'd'  closes both descriptors of that TCP socket;
//   'x'  has the holder close C1;
//   'r'  has the holder shut C1 down for writing (it keeps its descriptor);
//   'm'  has the holder write a malformed message on C1 (the bus daemon drops
//        C1; the holder keeps its descriptor);
//   'f'  clears the close-on-exec flag of its own connection's descriptor;
//   'k'  keeps its own connection's socket under a second descriptor, not
//        close-on-exec (answers that descriptor);
//   'w'  puts one end of a fresh socket pair on its own connection's
//        descriptor, close-on-exec;
//   's'  connects a second socket to the bus, close-on-exec (answers its
//        descriptor), and writes nothing on it;
//   'b'  writes the first bytes of an authentication on that second socket;
//   'e'  closes the second socket;
//   'L'  listens at kListenerPath (a UNIX stream socket that never accepts);
//   'h'  keeps its own connection's socket under a second descriptor,
//        close-on-exec, and puts a memfd named kPutFileName on its number;
//   'g'  puts that socket back on its number (the memfd is closed there) and
//        closes the second descriptor;
//   'v'  connects a socket to the listener at kServicePath and closes it again
//        (a service it asked something of, which keeps its end).
class CountedProcess {
 public:
  CountedProcess(const std::string& address, ProcessSetup setup) {
    // A child forked while a closing thread of this process allocates can
    // inherit the allocator's lock held (the sanitizers' allocator takes no
    // lock across a fork) and hang at its first allocation: the only closing
    // threads left must be those in closes a test holds.
    if (!eventually([] { return closing_threads() == pexar::daemon::copy_counts(std::nullopt).closing; }))
      throw std::runtime_error("closing threads still at work");
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      close_all_but(to[0], from[1]);
      run(address, setup, to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
    if (setup.namespace_of && !map_namespace()) throw std::runtime_error("the child's user namespace was not mapped");
    lent_ = read_text();
    own_descriptor_ = std::stoi("0" + read_text());
    own_name_ = read_text();
    if (lent_.empty()) throw std::runtime_error("the child did not join the bus");
  }
  CountedProcess(const std::string& address, Own own, bool lend = true)
      : CountedProcess(address, ProcessSetup{own, lend}) {}
  ~CountedProcess() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CountedProcess(const CountedProcess&) = delete;
  CountedProcess& operator=(const CountedProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& lent() const { return lent_; }  // C1's name
  int own_descriptor() const { return own_descriptor_; }
  const std::string& own_name() const { return own_name_; }  // Own::Joined only

  // Has the process do `step`; false when it did not answer.
  bool tell(char step) {
    char c = 0;
    return ::write(to_, &step, 1) == 1 && ::read(from_, &c, 1) == 1 && c == step;
  }
  // The same for a step that answers a number; -1 when it did not answer.
  int ask(char step) { return tell(step) ? std::stoi("0" + read_text()) : -1; }

 private:
  [[noreturn]] static void run(const std::string& address, const ProcessSetup& setup, int in, int out) {
    const auto say = [&](const std::string& text) {
      if (::write(out, text.c_str(), text.size() + 1) < 0) ::_exit(1);
    };
    if (setup.uid && (::setresgid(*setup.uid, *setup.uid, *setup.uid) != 0 ||
                      ::setresuid(*setup.uid, *setup.uid, *setup.uid) != 0))
      ::_exit(1);
    if (const auto maker = setup.namespace_of) {
      // Made by that user; kSubordinateUid inside once the test has mapped it.
      char go = 0;
      if (::setresgid(*maker, *maker, *maker) != 0 || ::setresuid(*maker, *maker, *maker) != 0 ||
          ::unshare(CLONE_NEWUSER) != 0)
        ::_exit(1);
      say("made");
      constexpr unsigned id = kSubordinateUid;
      if (::read(in, &go, 1) != 1 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(1);
    }
    if (setup.udp && ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) < 0) ::_exit(1);
    if (setup.pairs > 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (std::size_t i = 0; i < setup.pairs; ++i) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(1);
    }
    if (setup.numbers_of_one_socket > 0) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(1);
      for (std::size_t i = 1; i < setup.numbers_of_one_socket; ++i)
        if (::fcntl(pair[0], F_DUPFD_CLOEXEC, 0) < 0) ::_exit(1);
    }
    int tcp_peer = -1;
    if (setup.tcp && !connected_tcp(tcp_peer)) ::_exit(1);
    auto connected = bus::Connection::connect(address);
    if (!connected || connected->unique_name().empty()) ::_exit(1);
    std::optional<bus::Connection> c1(std::move(*connected));
    say(c1->unique_name());
    int hold_to = -1, hold_from = -1;
    if (setup.lend) {
      const int c1_fd = sd_bus_get_fd(c1->get());  // sd-bus answers nothing in a forked child
      int cmd[2], ack[2];
      if (::pipe(cmd) != 0 || ::pipe(ack) != 0) ::_exit(1);
      if (::fork() == 0) {  // keeps C1 until this process ends
        ::close(cmd[1]);
        ::close(ack[0]);
        ::close(in);
        hold(c1_fd, cmd[0], ack[1]);
      }
      ::close(cmd[0]);
      ::close(ack[1]);
      hold_to = cmd[1];
      hold_from = ack[0];
      c1.reset();
    }
    int own_fd = -1;
    std::optional<bus::Connection> joined;
    if (setup.own == Own::Joined) {
      auto conn = bus::Connection::connect(address);
      if (!conn) ::_exit(1);
      joined.emplace(std::move(*conn));
      own_fd = sd_bus_get_fd(joined->get());
    } else if ((own_fd = connect_to(address)) < 0) {
      ::_exit(1);
    }
    say(std::to_string(own_fd));
    say(joined ? joined->unique_name() : std::string());
    int tcp = -1, peer = -1, second = -1, aside = -1;
    char step;
    while (::read(in, &step, 1) == 1) {
      std::optional<int> number;
      if (step == 'c') {
        joined.reset();
        ::close(own_fd);
      } else if (step == 'l') {
        if (!lingering_tcp(tcp, peer) || ::dup3(tcp, own_fd, O_CLOEXEC) < 0) ::_exit(1);
      } else if (step == 'd') {
        ::close(own_fd);
        ::close(tcp);
      } else if (step == 'x' || step == 'm' || step == 'r') {
        char c = 0;
        if (::write(hold_to, &step, 1) != 1 || ::read(hold_from, &c, 1) != 1 || c != step) ::_exit(1);
      } else if (step == 'f') {
        if (::fcntl(own_fd, F_SETFD, 0) != 0) ::_exit(1);
      } else if (step == 'k') {
        number = ::dup(own_fd);
      } else if (step == 'w') {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
            ::dup3(pair[0], own_fd, O_CLOEXEC) < 0)
          ::_exit(1);
        ::close(pair[0]);
      } else if (step == 's') {
        number = second = connect_to(address);
      } else if (step == 'b') {
        if (::send(second, "\0AUTH\r\n", 7, MSG_NOSIGNAL) != 7) ::_exit(1);
      } else if (step == 'e') {
        ::close(second);
      } else if (step == 'L') {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un sa = unix_address(kListenerPath);
        ::unlink(kListenerPath);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listener, 8) != 0)
          ::_exit(1);
      } else if (step == 'h') {
        const int file = ::memfd_create(kPutFileName, MFD_CLOEXEC);
        if (file < 0 || (aside = ::fcntl(own_fd, F_DUPFD_CLOEXEC, 0)) < 0 || ::dup3(file, own_fd, O_CLOEXEC) < 0)
          ::_exit(1);
        ::close(file);
      } else if (step == 'g') {
        if (::dup3(aside, own_fd, O_CLOEXEC) < 0) ::_exit(1);
        ::close(aside);
      } else if (step == 'v') {
        const int visit = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un sa = unix_address(kServicePath);
        if (visit < 0 || ::connect(visit, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ::_exit(1);
        ::close(visit);
      }
      if (::write(out, &step, 1) != 1) ::_exit(1);
      if (number) say(std::to_string(*number));
    }
    ::_exit(0);
  }

  // The holder: keeps C1 (descriptor `c1`) and does what it is told: 'x'
  // closes it; 'r' shuts it down for writing; 'm' writes a message the bus
  // daemon cannot read on it.
  [[noreturn]] static void hold(int c1, int in, int out) {
    char step;
    while (::read(in, &step, 1) == 1) {
      if (step == 'x') ::close(c1);
      if (step == 'r') ::shutdown(c1, SHUT_WR);
      if (step == 'm') {
        static constexpr char kMalformed[] = "XXXXXXXXXXXXXXXX";  // no known byte order
        if (::send(c1, kMalformed, sizeof kMalformed - 1, MSG_NOSIGNAL) < 0) ::_exit(1);
      }
      if (::write(out, &step, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }

  // A TCP connection on the loopback: `tcp` its connecting end, `peer` the
  // accepted one; false on failure.
  static bool tcp_pair(int& tcp, int& peer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return false;
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return peer >= 0;
  }

  static bool connected_tcp(int& peer) {
    int tcp = -1;
    return tcp_pair(tcp, peer);
  }

  // A TCP connection on the loopback whose far end reads nothing, its own end
  // set to linger for an hour on the data it cannot send: its last close waits.
  static bool lingering_tcp(int& tcp, int& peer) {
    if (!tcp_pair(tcp, peer)) return false;
    const linger hour{1, 3600};
    if (::setsockopt(tcp, SOL_SOCKET, SO_LINGER, &hour, sizeof hour) != 0) return false;
    ::fcntl(tcp, F_SETFL, O_NONBLOCK);
    static char block[65536];
    while (::send(tcp, block, sizeof block, MSG_NOSIGNAL) > 0) {
    }
    ::fcntl(tcp, F_SETFL, 0);
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  // Maps kSubordinateUid of the child's new user namespace to itself outside
  // (and the group likewise), as only a process privileged outside may, and
  // lets it go on.
  bool map_namespace() {
    if (read_text() != "made") return false;
    const std::string proc = "/proc/" + std::to_string(pid_) + "/";
    const std::string map = std::to_string(kSubordinateUid) + " " + std::to_string(kSubordinateUid) + " 1";
    for (const char* file : {"uid_map", "gid_map"}) {
      std::ofstream out(proc + file);
      if (!(out << map << std::flush)) return false;
    }
    const char go = 'g';
    return ::write(to_, &go, 1) == 1;
  }

  std::string read_text() {
    std::string text;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\0') text += c;
    return text;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string lent_;
  int own_descriptor_ = -1;
  std::string own_name_;
};

// The identity of the process behind C1.
pexar::daemon::Sender identify(const CountedProcess& p) {
  auto sender = pexar::daemon::query_sender_info(p.lent());
  if (!sender) throw std::runtime_error(sender.error().long_form());
  if (sender->info.pid != static_cast<std::uint32_t>(p.pid())) throw std::runtime_error("another process");
  return std::move(*sender);
}

// The identity of the process behind `name` and the count of its connections:
// nothing, or the error of the first that failed.
std::optional<std::string> check(const std::string& name) {
  auto sender = pexar::daemon::query_sender_info(name);
  if (!sender) return sender.error().long_form();
  auto count = pexar::daemon::count_bus_connections(*sender);
  if (!count) return count.error().long_form();
  if (count->attributed != count->held)
    return std::to_string(count->attributed) + " attributed, " + std::to_string(count->held) + " held";
  return std::nullopt;
}

class ConnectionCount : public ::testing::Test {};

}  // namespace

TEST_F(ConnectionCount, EveryConnectionTheProcessConnectedCountsWhetherOrNotTheBusDaemonNamedIt) {
  // Its own connection, named or only connected, is on both sides; C1 is on
  // the bus daemon's side alone once lent, on both while kept.
  struct Case {
    Own own;
    bool lend;
    std::size_t attributed, held;
  };
  const Case cases[] = {{Own::Joined, true, 2, 1},
                        {Own::Connected, true, 2, 1},
                        {Own::Connected, false, 2, 2},
                        {Own::Joined, false, 2, 2}};
  pexar::bustest::PrivateBus b;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own == Own::Joined ? "joined" : "connected") + (c.lend ? ", C1 lent" : ", C1 kept"));
    CountedProcess p(b.address(), c.own, c.lend);
    ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
    auto count = pexar::daemon::count_bus_connections(identify(p));
    ASSERT_TRUE(count) << count.error().long_form();
    EXPECT_EQ(count->attributed, c.attributed);
    EXPECT_EQ(count->held, c.held);
  }
}

TEST_F(ConnectionCount, AProcessThatLetsGoOfABusSocketWhileItIsCountedIsNotCredited) {
  // After its sockets were examined, the process closes its own connection (or
  // is killed, and not reaped) and the bus daemon sees that connection leave:
  // what it held and what the bus daemon holds in its name then balance.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed its own connection");
    CountedProcess p(b.address(), Own::Joined);
    auto sender = identify(p);
    pexar::daemon::set_count_hook_for_tests([&](CountStep step) {
      if (step != CountStep::CallersSocketsRead) return;
      if (killed) {
        ::kill(p.pid(), SIGKILL);
      } else {
        ASSERT_TRUE(p.tell('c'));
      }
      // The bus daemon has seen the process's own connection leave.
      const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
      while (b.owner_of(p.own_name())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto count = pexar::daemon::count_bus_connections(sender);
    pexar::daemon::set_count_hook_for_tests({});
    ASSERT_FALSE(count) << count->attributed << " attributed, " << count->held << " held";
    EXPECT_NE(count.error().long_form().find("while its connections were counted"), std::string::npos)
        << count.error().long_form();
  }
}

TEST(DescriptorCopies, AFilePutOnTheNumberBeforeTheCopyIsNeitherUsedNorClosedOnTheCallersThread) {
  // Between the listing of the process's descriptors and the copy, the process
  // puts a TCP socket lingering on unsent data on its bus socket's number, and
  // drops its own references right after the copy: the copy is the last, and
  // closing it waits out the linger, an hour. The count returns at once,
  // without that socket, and the closing thread's wait is interrupted: the
  // copy is closed while the far end still reads nothing.
  pexar::bustest::PrivateBus b;
  CountedProcess p(b.address(), Own::Connected);
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  auto sender = pexar::daemon::query_sender_info(p.lent());
  ASSERT_TRUE(sender) << sender.error().long_form();
  std::atomic<bool> swapped{false};
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    if (pid != p.pid() || descriptor != p.own_descriptor()) return;
    if (step == CopyStep::InWindow && !swapped.exchange(true)) {
      EXPECT_TRUE(p.tell('l'));
    } else if (step == CopyStep::Copied && swapped) {
      EXPECT_TRUE(p.tell('d'));
    }
  });
  // On a thread of its own, let go if it never returns.
  std::packaged_task<pexar::Result<pexar::daemon::ConnectionCount>()> task(
      [&] { return pexar::daemon::count_bus_connections(*sender); });
  auto counted = task.get_future();
  std::thread(std::move(task)).detach();
  const bool returned = counted.wait_for(kStepLimit) == std::future_status::ready;
  if (!returned) {
    // The count is stuck in the close of a socket that lingers for an hour.
    std::fprintf(stderr, "FAILED: the count waited on the copy's close\n");
    std::_Exit(1);
  }
  pexar::daemon::set_copy_hook_for_tests({});
  auto count = counted.get();
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_EQ(count->held, 0u);
  EXPECT_TRUE(eventually([] { return pexar::daemon::copy_counts(CopyOwner::user(0)).open == 0; }))
      << pexar::daemon::copy_counts(CopyOwner::user(0)).open << " copies of root's still open";
}

namespace {

// The link of process `pid`'s descriptor `descriptor` ("socket:[INODE]", a
// path...); empty for none.
std::string link_of(pid_t pid, int descriptor) {
  std::error_code ec;
  const auto link =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), ec);
  return ec ? std::string() : link.string();
}

// The descriptors of process `pid`, in order.
std::vector<int> descriptors_of(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(std::stoi(fd.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

// The descriptor under which process `pid` holds the socket `inode`, by its
// descriptors' links; -1 for none.
int descriptor_of_socket(pid_t pid, std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (const int fd : descriptors_of(pid))
    if (link_of(pid, fd) == wanted) return fd;
  return -1;
}

// Whether process `pid` holds the socket `inode`.
bool holds_socket(pid_t pid, std::uint64_t inode) { return descriptor_of_socket(pid, inode) >= 0; }

// The inode of the socket process `pid` holds under `descriptor`; 0 for none.
std::uint64_t socket_inode(pid_t pid, int descriptor) {
  const std::string link = link_of(pid, descriptor);
  if (link.rfind("socket:[", 0) != 0) return 0;
  return std::stoull(link.substr(8));
}

// The number under which process `pid` holds the file this process holds under
// `fd` (the same link); -1 when it holds none.
int descriptor_of(pid_t pid, int fd) {
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path(), link_error) == mine) return std::stoi(entry.path().filename());
  }
  return -1;
}

// Stops the bus daemon until this goes or go() is called.
class BusDaemonStop {
 public:
  explicit BusDaemonStop(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    stopped_ = eventually([&] {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    });
  }
  ~BusDaemonStop() { go(); }
  BusDaemonStop(const BusDaemonStop&) = delete;
  BusDaemonStop& operator=(const BusDaemonStop&) = delete;
  bool stopped() const { return stopped_; }
  void go() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

}  // namespace

TEST_F(ConnectionCount, ACallWhoseConnectionLeavesBeforeTheBusDaemonIsReadIsNotCredited) {
  // The call came on C1, which the holder keeps: after the process's sockets
  // were examined and before the bus daemon's table is read, the holder closes
  // C1, or writes on it a message the bus daemon cannot read, so that the bus
  // daemon drops C1 while the holder keeps its descriptor. The table then
  // holds the process's own connection alone, which it holds: only C1's
  // departure tells. The same where the kernel refuses copies, and the
  // connections the bus daemon has named for the process stand in for its
  // table: C1's name is gone by then. The process's own call on its own
  // connection is served.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  struct Row {
    char how;
    const SocketExamination& examination;
  };
  const auto& [by_copies, by_diagnostics] = kExaminations;
  const Row rows[] = {{'x', by_copies}, {'m', by_copies}, {'x', by_diagnostics}, {'m', by_diagnostics}};
  for (const auto& [how, examination] : rows) {
    SCOPED_TRACE(std::string(how == 'x' ? "C1 closed, " : "C1 dropped for a malformed message, ") + examination.name);
    const ExaminedBy examined(examination);
    CountedProcess p(b.address(), Own::Joined);
    auto sender = identify(p);
    pexar::daemon::set_count_hook_for_tests([&](CountStep step) {
      if (step != CountStep::CallersSocketsRead) return;
      ASSERT_TRUE(p.tell(how));
      ASSERT_TRUE(eventually([&] { return !b.owner_of(p.lent()); })) << "the bus daemon still names C1";
    });
    auto count = pexar::daemon::count_bus_connections(sender);
    pexar::daemon::set_count_hook_for_tests({});
    ASSERT_FALSE(count) << count->attributed << " attributed, " << count->held << " held";
    EXPECT_NE(count.error().long_form().find(
                  "the connection the call came on left the bus while the caller's connections were counted"),
              std::string::npos)
        << count.error().long_form();
    auto own = pexar::daemon::query_sender_info(p.own_name());
    ASSERT_TRUE(own) << own.error().long_form();
    auto counted = pexar::daemon::count_bus_connections(*own);
    ASSERT_TRUE(counted) << counted.error().long_form();
    EXPECT_EQ(counted->attributed, 1u);
    EXPECT_EQ(counted->held, 1u);
  }
}

TEST_F(ConnectionCount, AConnectionLetGoOfThatTheBusDaemonStillHoldsCountsForNoOne) {
  // A program that opens a connection for each call has let go of the one
  // before by the time it calls, and the bus daemon may drop that one later:
  // a connection whose client end is closed, or shut down for writing, counts
  // for no one once the bus daemon has dropped it, which the count waits for.
  // C1, kept open by the holder, counts:
  // the process's call on its own connection is refused. Let go of as the bus
  // daemon's table is read (after C1's socket there was listed), it does not.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  for (const char how : {'x', 'r'}) {
    SCOPED_TRACE(how == 'x' ? "C1 closed" : "C1 shut down for writing");
    CountedProcess p(b.address(), Own::Joined);
    const auto held_open = check(p.own_name());
    ASSERT_TRUE(held_open) << "served while C1 is held open elsewhere";
    EXPECT_NE(held_open->find("2 attributed, 1 held"), std::string::npos) << *held_open;
    auto sender = pexar::daemon::query_sender_info(p.own_name());
    ASSERT_TRUE(sender) << sender.error().long_form();
    // A connection the next reading copies, so that it is read with the hook.
    auto joined = bus::Connection::connect(b.address());
    ASSERT_TRUE(joined) << joined.error().to_string();
    std::atomic<bool> let_go{false};
    pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int, CopyStep step) {
      if (pid == b.pid() && step == CopyStep::Before && !let_go.exchange(true)) {
        EXPECT_TRUE(p.tell(how));
      }
    });
    auto count = pexar::daemon::count_bus_connections(*sender);
    pexar::daemon::set_copy_hook_for_tests({});
    ASSERT_TRUE(let_go) << "the bus daemon's table was read without a copy";
    ASSERT_TRUE(count) << count.error().long_form();
    EXPECT_EQ(count->attributed, 1u);
    EXPECT_EQ(count->held, 1u);
  }
}

TEST_F(ConnectionCount, AConnectionLetGoOfCountsAsGoneOnlyOnceTheBusDaemonHasDroppedIt) {
  // The call being checked may have come on a connection its sender shut down
  // right after sending it: hung up at the bus daemon's end, it has carried
  // that call, and the bus daemon names its process until it drops it. So it
  // counts as gone only once dropped: here the holder shuts C1 down for
  // writing while the bus daemon is stopped, and C1 counts as gone only once
  // the bus daemon runs again. The look is its caller's doing: its copies of
  // the bus daemon's sockets count as copies of its caller's owner's.
  pexar::bustest::PrivateBus b;
  CountedProcess p(b.address(), Own::Joined);
  auto conn = bus::Connection::connect(b.address());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // Read once the connection has reached the bus daemon (it connects in the
  // background).
  auto reading = pexar::daemon::read_bus_daemon_sockets(*conn);
  ASSERT_TRUE(eventually([&] {
    reading = pexar::daemon::read_bus_daemon_sockets(*conn);
    return reading && reading->sockets;
  })) << (reading ? std::string("the bus daemon's descriptors could not be copied") : reading.error().long_form());
  const auto pid = static_cast<std::uint32_t>(p.pid());
  ASSERT_EQ(reading->sockets->connections_of(pid), 2u);
  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{b.pid()};
  ASSERT_TRUE(p.tell('r'));
  const CopyOwner caller = CopyOwner::user(1000);
  std::size_t charged = 0;  // the caller's owner's open copies, at the look's copies
  pexar::daemon::set_copy_hook_for_tests([&](pid_t copied, int, CopyStep step) {
    if (copied == b.pid() && step == CopyStep::Copied)
      charged = std::max(charged, pexar::daemon::copy_counts(caller).open);
  });
  const auto now = std::chrono::steady_clock::now();
  auto stopped = pexar::daemon::let_go_since(*reading->sockets, pid, 1, caller, now + std::chrono::milliseconds(100));
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(stopped) << stopped.error().long_form();
  EXPECT_EQ(*stopped, 0u) << "C1 counted as gone while the bus daemon still holds it";
  EXPECT_EQ(charged, 2u) << "the look's copies are not its caller's owner's";
  ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
  auto resumed = pexar::daemon::let_go_since(*reading->sockets, pid, 1, CopyOwner::user(0),
                                             std::chrono::steady_clock::now() + kStepLimit);
  ASSERT_TRUE(resumed) << resumed.error().long_form();
  EXPECT_EQ(*resumed, 1u);
}

// Whether thread `tid` of this process waits in poll() or ppoll().
bool waits_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

TEST_F(ConnectionCount, AConnectionLetGoOfWhileTheDaemonsCopyOfItWaitsToBeClosedCountsForNoOne) {
  // A program that opens a connection for each call closes the one before as
  // soon as it has its reply, while the copy of its socket taken to check that
  // call may still wait for a closing thread (on a busy machine): the copy
  // keeps the socket open, so it hangs up at the bus daemon's end only once the
  // copy is closed. The count waits for that rather than refuse. Here the
  // closing threads are held back until the count waits, then let go. The
  // look is the caller's doing: its copies of the bus daemon's sockets, in use
  // while it waits, are root's (the caller's owner's), not the bus daemon's.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess p(b.address(), ProcessSetup{Own::Joined, false});
  auto before = pexar::daemon::query_sender_info(p.own_name());
  ASSERT_TRUE(before) << before.error().long_form();
  pexar::daemon::hold_closing_for_tests(true);
  struct LetGo {
    ~LetGo() { pexar::daemon::hold_closing_for_tests(false); }
  } let_go_at_the_end;
  auto first = pexar::daemon::count_bus_connections(*before);
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_EQ(first->attributed, 2u);
  EXPECT_EQ(first->held, 2u);
  ASSERT_GT(pexar::daemon::copy_counts(CopyOwner::user(0)).waiting, 0u) << "no copy of the process's waits";
  ASSERT_TRUE(p.tell('c'));  // its own connection closed: C1 is left
  auto sender = pexar::daemon::query_sender_info(p.lent());
  ASSERT_TRUE(sender) << sender.error().long_form();
  std::atomic<pid_t> reader{0};
  std::atomic<std::size_t> callers{0};  // the caller's owner's copies in use, at the bus daemon's copies
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int, CopyStep step) {
    if (pid != b.pid() || step != CopyStep::Copied) return;
    reader = static_cast<pid_t>(::syscall(SYS_gettid));
    callers = std::max(callers.load(), pexar::daemon::copy_counts(CopyOwner::user(0)).in_use);
  });
  std::atomic<bool> done{false};
  auto counting = std::async(std::launch::async, [&] {
    auto count = pexar::daemon::count_bus_connections(*sender);
    done = true;
    return count;
  });
  // Let go once the count, past the bus daemon's table, waits (or has ended).
  EXPECT_TRUE(eventually([&] { return done || (reader != 0 && waits_in_poll(reader)); }));
  pexar::daemon::hold_closing_for_tests(false);
  auto count = counting.get();
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_EQ(count->attributed, 1u);
  EXPECT_EQ(count->held, 1u);
  EXPECT_GT(callers, 0u) << "the look's copies of the bus daemon's sockets are not its caller's owner's";
}

TEST_F(ConnectionCount, ASocketConfirmedAtALaterCallMustStillBeTheSocketFoundCloseOnExec) {
  // The process was identified holding its own connection's socket; before
  // the next call it clears that descriptor's close-on-exec flag (as before an
  // exec that keeps it), or, while the daemon copies that descriptor, puts a
  // socket pair's end on its number, the bus socket kept under a second
  // descriptor without the flag. Either way it no longer holds a bus socket
  // close-on-exec: refused, naming the descriptor that holds one.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  for (const char how : {'f', 'w'}) {
    SCOPED_TRACE(how == 'f' ? "flag cleared" : "a socket pair's end put on the number as it is copied");
    CountedProcess p(b.address(), Own::Joined);
    auto first = pexar::daemon::query_sender_info(p.own_name());
    ASSERT_TRUE(first) << first.error().long_form();
    int holding = p.own_descriptor();
    std::atomic<bool> swapped{false};
    if (how == 'f') {
      ASSERT_TRUE(p.tell('f'));
    } else {
      holding = p.ask('k');
      ASSERT_GT(holding, 0);
      pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
        if (pid == p.pid() && descriptor == p.own_descriptor() && step == CopyStep::Before &&
            !swapped.exchange(true)) {
          EXPECT_TRUE(p.tell('w'));
        }
      });
    }
    auto again = pexar::daemon::query_sender_info(p.own_name());
    pexar::daemon::set_copy_hook_for_tests({});
    ASSERT_FALSE(again) << "served as " << pexar::daemon::to_log_text(again->info);
    EXPECT_NE(again.error().long_form().find("its socket to the bus daemon, descriptor " + std::to_string(holding) +
                                             ", is not close-on-exec (kept across an exec)"),
              std::string::npos)
        << again.error().long_form();
  }
}

TEST_F(ConnectionCount, ASocketWhoseBytesTheBusDaemonHasNotReadIsHeldAndMustStayHeld) {
  // Besides its own connection, the process has connected a second socket
  // and written its first bytes while the bus daemon was stopped: they are
  // unread when its sockets are examined, and the bus daemon goes on before
  // its table is read. Kept, that socket is on both sides; let go of during
  // the count (the bus daemon drops it) while C1 is held elsewhere, the two
  // sides would balance, and the process is not credited.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go of during the count, C1 lent" : "kept, C1 kept");
    CountedProcess p(b.address(), ProcessSetup{Own::Joined, let_go});
    auto sender = identify(p);
    const int second = p.ask('s');
    ASSERT_GT(second, 0);
    const std::uint64_t inode = socket_inode(p.pid(), second);
    ASSERT_NE(inode, 0u);
    auto diag = pexar::proc::UnixSocketDiag::open();
    ASSERT_TRUE(diag);
    auto far_end = diag->peer_of(inode);
    ASSERT_TRUE(far_end && *far_end);
    BusDaemonStop stop(b.pid());
    ASSERT_TRUE(stop.stopped());
    ASSERT_TRUE(p.tell('b'));
    pexar::daemon::set_count_hook_for_tests([&](CountStep step) {
      if (step != CountStep::CallersSocketsRead) return;
      stop.go();
      if (!let_go) return;
      ASSERT_TRUE(p.tell('e'));
      ASSERT_TRUE(eventually([&] { return !holds_socket(b.pid(), **far_end); }))
          << "the bus daemon still holds the second socket's far end";
    });
    auto count = pexar::daemon::count_bus_connections(sender);
    pexar::daemon::set_count_hook_for_tests({});
    if (let_go) {
      ASSERT_FALSE(count) << count->attributed << " attributed, " << count->held << " held";
      EXPECT_NE(count.error().long_form().find("let go of a bus socket while its connections were counted"),
                std::string::npos)
          << count.error().long_form();
    } else {
      ASSERT_TRUE(count) << count.error().long_form();
      EXPECT_EQ(count->attributed, 3u);
      EXPECT_EQ(count->held, 3u);
    }
  }
}

TEST_F(ConnectionCount, AClientSocketBoundElsewhereThatTheBusDaemonHoldsCountsForNoOne) {
  // The process listens at a path of its own. A client socket connected to
  // that listener carries the process's credentials: bound first (to a path of
  // its own, or to one spelled like the bus's listener in a user and mount
  // namespace of its own) and kept in the bus daemon's table in a message the
  // bus daemon is still reading, it is a connected UNIX stream socket of the
  // bus daemon's, bound, whose SO_PEERCRED names the process. The bus daemon
  // does not watch it, so it is never copied; and where every socket of the bus
  // daemon's is copied (as where it waits on no epoll instance), it is
  // not bound where the bus daemon's listener is. Either way the process's
  // count stays its own two.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  const std::string bus_path = b.address().substr(b.address().find('=') + 1);
  struct Case {
    const char* what;
    std::string path;
    bool own_mounts;
  };
  const Case cases[] = {{"bound to a path of its own", "/run/pexar-count-client", false},
                        {"bound to the bus's path in a user and mount namespace of its own", bus_path, true}};
  for (const bool every : {false, true}) {
    pexar::daemon::copy_every_bus_daemon_socket(every);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (every ? ", every socket of the bus daemon's copied" : ""));
      CountedProcess p(b.address(), ProcessSetup{Own::Joined, false});
      ASSERT_TRUE(p.tell('L'));
      const int client = pexar::bustest::bound_client(c.path, kListenerPath, c.own_mounts ? b.dir() : "");
      ASSERT_GE(client, 0);
      pexar::bustest::InFlight kept(b.address(), {client});
      ASSERT_TRUE(eventually([&] { return pexar::bustest::holds_same_file(b.pid(), client); }))
          << "the bus daemon does not hold the client socket";
      const int number = descriptor_of(b.pid(), client);
      ASSERT_GE(number, 0);
      ::close(client);
      std::atomic<bool> copied{false};
      pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
        if (pid == b.pid() && descriptor == number && step == CopyStep::Copied) copied = true;
      });
      auto count = pexar::daemon::count_bus_connections(identify(p));
      pexar::daemon::set_copy_hook_for_tests({});
      ASSERT_TRUE(count) << count.error().long_form();
      EXPECT_EQ(count->attributed, 2u);
      EXPECT_EQ(count->held, 2u);
      EXPECT_EQ(copied, every);
    }
  }
  pexar::daemon::copy_every_bus_daemon_socket(false);
}

namespace {

// Numbers below this are the ones an epoll instance of kept_in_flight_watching
// watches a file under.
constexpr int kWatchedNumbers = 512;

// In a process of uid 1000's (InFlightOfUser's `make`), handed the listener at
// kServicePath at descriptor 4 (see InFlightOfUser), which a root process has
// connected to: two epoll instances of its own, one watching that listener and
// one the socket it accepts from there, then those two sockets. Each instance
// watches its socket under every number below kWatchedNumbers, whichever the
// bus daemon gives it, so that it answers as one the bus daemon watches it in
// would however it is asked. Everything else it holds is moved above those
// numbers.
std::vector<int> kept_in_flight_watching() {
  const auto high = [](int fd) {
    const int moved = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, kWatchedNumbers + 100);
    if (fd >= 0) ::close(fd);
    return moved;
  };
  const int listener = high(4);
  const int accepted = high(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  const int watching_listener = high(::epoll_create1(EPOLL_CLOEXEC));
  const int watching_accepted = high(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<int> out{watching_listener, watching_accepted, listener, accepted};
  for (const auto& [poll, fd] : {std::pair{watching_listener, listener}, std::pair{watching_accepted, accepted}}) {
    epoll_event in{};
    in.events = EPOLLIN;
    for (int n = 4; n < kWatchedNumbers && poll >= 0 && fd >= 0; ++n) {
      if (::fcntl(n, F_GETFD) >= 0 || ::dup2(fd, n) != n) return {-1};
      if (::epoll_ctl(poll, EPOLL_CTL_ADD, n, &in) != 0) return {-1};
      ::close(n);
    }
  }
  return out;
}

// uid 1000 runs a service whose listener root made, as a service manager makes
// it; a process of root's, counted, connected to it once, and the service
// keeps the socket it accepted, whose SO_PEERCRED names that process. uid 1000
// then keeps in the table of the bus daemon of `b` (followed), in a message the
// bus daemon is still reading, two epoll instances of its own, one watching
// the listener and one the accepted socket, then those two sockets; `more`
// sockets of this process's own are connected to the bus as well. The bus
// daemon waits on neither instance of uid 1000's: neither socket is copied, and
// the process's count stays its own two connections, both held.
void expect_epoll_instances_sent_count_nothing(const pexar::bustest::PrivateBus& b, std::size_t more) {
  CountedProcess p(b.address(), ProcessSetup{Own::Joined, false});
  std::vector<pexar::fs::UniqueFd> connected;
  for (std::size_t i = 0; i < more; ++i) {
    connected.emplace_back(connect_to(b.address()));
    ASSERT_GE(connected.back().get(), 0);
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = unix_address(kServicePath);
  ::unlink(kServicePath);
  ASSERT_TRUE(listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
              ::listen(listener, 8) == 0);
  ASSERT_TRUE(p.tell('v'));
  pexar::bustest::InFlightOfUser kept(1000, b.address(), kept_in_flight_watching, {listener});
  ::close(listener);
  ASSERT_TRUE(pexar::sandbox::await([&] { return kept.held_by(b.pid()); }, kStepLimit, [&] { return kept.running(); }))
      << "the bus daemon does not hold them";
  const std::vector<std::string> links = kept.links();
  ASSERT_EQ(links.size(), 4u);
  std::vector<std::string> copied;
  std::mutex copying;
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    const std::lock_guard<std::mutex> lock(copying);
    if (pid == b.pid() && step == CopyStep::Before) copied.push_back(link_of(pid, descriptor));
  });
  auto count = pexar::daemon::count_bus_connections(identify(p));
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_EQ(count->attributed, 2u);
  EXPECT_EQ(count->held, 2u);
  for (const std::string& link : {links[2], links[3]})
    EXPECT_EQ(std::count(copied.begin(), copied.end(), link), 0) << link << " was copied";
}

}  // namespace

TEST_F(ConnectionCount, AnEpollInstanceAClientSentTheBusDaemonMakesNoneOfItsSocketsCount) {
  // See expect_epoll_instances_sent_count_nothing. In the second case this
  // process has connected 34 sockets to the bus: the bus daemon's sockets not
  // seen before are then too many to ask about one by one, and its instance is
  // read whole.
  struct Case {
    const char* what;
    std::size_t more;
  };
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  for (const Case& c : {Case{"the sockets asked about one by one", 0}, Case{"the instance read whole", 34}}) {
    SCOPED_TRACE(c.what);
    expect_epoll_instances_sent_count_nothing(b, c.more);
  }
}

TEST_F(ConnectionCount, AnEpollInstanceAClientSentTheBusDaemonMakesNoneOfItsSocketsCountWithoutKcmp) {
  // The same where the kernel answers no kcmp (every thread of this process
  // filtered so): the bus daemon's instance is found, and read, through its
  // fdinfo.
  ASSERT_EQ(pexar::bustest::install_filter({SYS_kcmp}, SECCOMP_RET_ERRNO | ENOSYS, SECCOMP_FILTER_FLAG_TSYNC), 0)
      << std::strerror(errno);
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  expect_epoll_instances_sent_count_nothing(b, 0);
}

namespace {

// Holds, until let go (or until this goes, which also removes the hold), the
// closes of the copies of `owners`' whose link begins with `link` (every one
// when empty): the first `at_most` of them, each on the closing thread that
// took it up, as a close that never returns would; the others go on.
class CloseHold {
 public:
  explicit CloseHold(std::vector<CopyOwner> owners, std::string link = {},
                     std::size_t at_most = std::numeric_limits<std::size_t>::max())
      : state_(std::make_shared<State>()) {
    pexar::daemon::set_close_hook_for_tests(
        [state = state_, owners, link, at_most](const CopyOwner& of, const std::string& closed) {
          if (std::find(owners.begin(), owners.end(), of) == owners.end() || closed.rfind(link, 0) != 0) return;
          std::unique_lock lock(state->mu);
          if (state->taken == at_most) return;
          ++state->taken;
          ++state->holding;
          state->cv.notify_all();
          state->cv.wait(lock, [&] { return state->let_go; });
          --state->holding;
        });
  }
  ~CloseHold() {
    pexar::daemon::set_close_hook_for_tests({});
    let_go();
  }
  CloseHold(const CloseHold&) = delete;
  CloseHold& operator=(const CloseHold&) = delete;
  void let_go() {
    {
      std::lock_guard lock(state_->mu);
      state_->let_go = true;
    }
    state_->cv.notify_all();
  }
  // The closes held now.
  std::size_t holding() const {
    std::lock_guard lock(state_->mu);
    return state_->holding;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool let_go = false;
    std::size_t taken = 0;
    std::size_t holding = 0;
  };
  std::shared_ptr<State> state_;
};

// The refusal of the first check of `name` that is refused for closes that
// have not returned, checking on until one is (for kStepLimit at most), the
// closes of `owner`'s copies under way never above `most` meanwhile; nothing
// when none is. A check that waited out its deadline for a place, while the
// closes under way grew (by one every 10 ms at most, later on a busy
// machine), is not that refusal: the next check goes on.
std::optional<std::string> check_until_refused(const std::string& name, const CopyOwner& owner, std::size_t most) {
  std::optional<std::string> refusal;
  const auto limit = std::chrono::steady_clock::now() + kStepLimit;
  for (int n = 0; !refusal && std::chrono::steady_clock::now() < limit; ++n) {
    refusal = check(name);
    EXPECT_LE(pexar::daemon::copy_counts(owner).closing, most) << "check " << n;
    if (refusal && refusal->find("that are still open take") != std::string::npos) refusal.reset();
  }
  return refusal;
}

// With one close of the copies of `owner`'s held by `hold`: the processes
// behind `names` are checked 40 times each, a connection of this process's
// joining the bus before each round (a socket of the bus daemon's that the
// round's reading copies once and gives back), and every check is served;
// every other copy of `owner`'s is closed while that close is held, and none
// is under way once it is let go.
void expect_the_held_close_holds_up_nothing(CloseHold& hold, const CopyOwner& owner, const std::string& address,
                                            const std::vector<std::string>& names) {
  std::vector<bus::Connection> joined;
  for (int n = 0; n < 40; ++n) {
    auto conn = bus::Connection::connect(address);
    ASSERT_TRUE(conn) << conn.error().to_string();
    joined.push_back(std::move(*conn));
    for (const std::string& name : names) {
      const auto refused = check(name);
      ASSERT_FALSE(refused) << "round " << n << ", " << name << ": " << *refused;
    }
  }
  EXPECT_EQ(hold.holding(), 1u);
  const auto one_held = [&] {
    const auto c = pexar::daemon::copy_counts(owner);
    return c.closing == 1 && c.waiting == 0;
  };
  EXPECT_TRUE(eventually(one_held)) << pexar::daemon::copy_counts(owner).closing << " closes under way, "
                                    << pexar::daemon::copy_counts(owner).waiting << " copies waiting";
  hold.let_go();
  EXPECT_TRUE(eventually([&] { return pexar::daemon::copy_counts(owner).closing == 0; }));
}

// The inode of the user namespace of process `pid`.
std::uint64_t user_namespace_of(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Raises this process's limit of open descriptors to its hard limit: the
// copies open at once go beyond the usual 1,024.
void allow_many_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

TEST(DescriptorCopies, ClosesThatNeverReturnRefuseTheirOwnersChecksOnlyFromExactlyTheBound) {
  // Every close of a copy of one owner's is held (as by a file system that
  // never answers). Each of the owner's checks leaves its copies there: once
  // 64 of its closes are under way, and never more, its checks are refused.
  // Meanwhile root's process, which holds a UDP socket beside its bus sockets,
  // is served 40 times, and the closing threads are those the held closes
  // keep; once let go, the owner is served again and the closing threads end. A process running as a subordinate id in a user
  // namespace that uid 1000 made is uid 1000's doing: its copies are bounded
  // with uid 1000's. One in a user namespace that root made (a container, a
  // service with private users) has a bound of its own, not root's (none).
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false, std::nullopt, true});
  struct Case {
    const char* what;
    ProcessSetup setup;
    bool own_namespace;  // the owner is the process's user namespace, else uid 1000
  };
  const Case cases[] = {
      {"a process of uid 1000", ProcessSetup{Own::Joined, false, 1000u}, false},
      {"a process in a user namespace of uid 1000's", ProcessSetup{Own::Joined, false, {}, false, false, 1000u}, false},
      {"a process in a user namespace of root's", ProcessSetup{Own::Joined, false, {}, false, false, 0u}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountedProcess user(b.address(), c.setup);
    const CopyOwner owner =
        c.own_namespace ? CopyOwner::user_namespace(user_namespace_of(user.pid())) : CopyOwner::user(1000);
    const std::string whose =
        c.own_namespace ? "processes in user namespace " + std::to_string(user_namespace_of(user.pid()))
                        : std::string("processes of uid 1000");
    CloseHold hold({owner});
    const auto refusal = check_until_refused(user.own_name(), owner, 64);
    ASSERT_TRUE(refusal) << "never refused";
    EXPECT_NE(refusal->find("64 closes of descriptors copied from " + whose + " have not returned"),
              std::string::npos)
        << *refusal;
    EXPECT_EQ(pexar::daemon::copy_counts(owner).closing, 64u);
    for (int n = 0; n < 40; ++n) {
      const auto refused = check(root.own_name());
      ASSERT_FALSE(refused) << "root's check " << n << ": " << *refused;
    }
    EXPECT_EQ(pexar::daemon::copy_counts(owner).closing, 64u);
    // A thread per held close, and none that may close nothing.
    EXPECT_TRUE(eventually([] { return closing_threads() == 64; })) << closing_threads() << " closing threads";
    hold.let_go();
    EXPECT_TRUE(eventually([&] { return pexar::daemon::copy_counts(owner).open == 0; }));
    const auto served = check(user.own_name());
    EXPECT_FALSE(served) << *served;
    EXPECT_TRUE(eventually([] { return closing_threads() == 0; })) << closing_threads() << " closing threads left";
  }
}

TEST(DescriptorCopies, CopiesWaitingForAClosingThreadRefuseNoOne) {
  // The closing threads take up no copy, as on a machine too busy to run
  // them: the copies of a process of uid 1000 that holds 1,000 sockets of its
  // own beside its bus connection wait, far beyond the bound of closes under
  // way, and its checks go on. At the bound of the time open copies take to
  // close (250 ms of one owner's, each copy charged 250 us at least: 1,000
  // copies at most, fewer where a close of one of these sockets took longer
  // and is charged what it took) a check waits for the closing threads
  // instead of being refused; once they run again, every check is served and
  // every copy closed.
  allow_many_descriptors();
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  ProcessSetup setup{Own::Joined, false, 1000u};
  setup.pairs = 500;
  CountedProcess user(b.address(), setup);
  const CopyOwner owner = CopyOwner::user(1000);
  ASSERT_FALSE(check(user.own_name()));
  pexar::daemon::hold_closing_for_tests(true);
  std::vector<std::optional<std::string>> refusals;
  std::thread checks([&] {
    for (int n = 0; n < 4; ++n) refusals.push_back(check(user.own_name()));
  });
  const bool reached = eventually([] { return pexar::daemon::closing_counts().checks_waiting > 0; });
  const auto at_bound = pexar::daemon::copy_counts(owner);
  pexar::daemon::hold_closing_for_tests(false);
  checks.join();
  ASSERT_TRUE(reached) << "no check waited for a place; " << at_bound.open << " copies open";
  EXPECT_EQ(at_bound.closing, 0u);
  EXPECT_GT(at_bound.open, 64u);
  EXPECT_LE(at_bound.open, 1000u);
  EXPECT_LE(at_bound.charged, std::chrono::milliseconds(250));
  ASSERT_EQ(refusals.size(), 4u);
  for (const auto& refused : refusals) EXPECT_FALSE(refused) << *refused;
  EXPECT_TRUE(eventually([&] { return pexar::daemon::copy_counts(owner).open == 0; }))
      << pexar::daemon::copy_counts(owner).open << " copies still open";
}

TEST(DescriptorCopies, AClosingThreadThatFailsToStartIsLoggedAndItsCopiesAreClosedByTheNext) {
  // With no closing thread left and none able to start, a check's copies wait
  // (the check is served all the same) and the failure is logged; the next
  // check that hands copies over starts a thread, and one for the copies left
  // waiting too: here a check of uid 1000's process, whose copies are another
  // owner's, so that only the copies left waiting bring a thread to root's.
  pexar::sandbox::SyslogCatcher log;
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  CountedProcess user(b.address(), ProcessSetup{Own::Joined, false, 1000u});
  const CopyOwner owner = CopyOwner::user(0);
  ASSERT_FALSE(check(root.own_name()));
  // Nothing left of that check's: no copy of root's open, no closing thread
  // counted.
  ASSERT_TRUE(eventually([&] {
    return pexar::daemon::copy_counts(owner).open == 0 && pexar::daemon::copy_counts(std::nullopt).threads == 0;
  })) << pexar::daemon::copy_counts(owner).open << " copies of root's open, "
      << pexar::daemon::copy_counts(std::nullopt).threads << " closing threads left";
  pexar::daemon::fail_closing_thread_starts_for_tests(1000);
  const auto refused = check(root.own_name());
  EXPECT_FALSE(refused) << *refused;
  EXPECT_GT(pexar::daemon::copy_counts(owner).waiting, 0u);
  EXPECT_EQ(pexar::daemon::copy_counts(std::nullopt).threads, 0u);
  EXPECT_FALSE(log.await([](const pexar::sandbox::LogLine& l) {
                    return l.message.find("failed to start a thread to close copied descriptors") != std::string::npos;
                  }).empty());
  pexar::daemon::fail_closing_thread_starts_for_tests(0);
  const auto other = check(user.own_name());
  EXPECT_FALSE(other) << *other;
  EXPECT_TRUE(eventually([&] {
    return pexar::daemon::copy_counts(owner).open == 0 && pexar::daemon::copy_counts(std::nullopt).waiting == 0;
  })) << pexar::daemon::copy_counts(owner).open << " copies of root's still open, "
      << pexar::daemon::copy_counts(std::nullopt).waiting << " copies waiting";
  const auto served = check(root.own_name());
  EXPECT_FALSE(served) << *served;
  EXPECT_TRUE(eventually([&] { return pexar::daemon::copy_counts(owner).open == 0; }))
      << pexar::daemon::copy_counts(owner).open << " copies of root's still open";
}

namespace {

// The link most numbers of process `pid` hold, and how many do.
std::pair<std::string, std::size_t> most_held_link(pid_t pid) {
  std::map<std::string, std::size_t> held;
  for (const int n : descriptors_of(pid)) ++held[link_of(pid, n)];
  const auto most = std::max_element(held.begin(), held.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == held.end()) return {};
  return {most->first, most->second};
}

}  // namespace

TEST(DescriptorCopies, ASocketHeldUnderManyNumbersIsCopiedOnceBySearch) {
  // A process of uid 1000 holds one socket under 300 numbers: a count of its
  // connections copies that socket once, not once per number, so what a check
  // costs in copies and closes grows with the sockets a caller holds.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  ProcessSetup setup{Own::Joined, false, 1000u};
  setup.numbers_of_one_socket = 300;
  CountedProcess user(b.address(), setup);
  const auto [many, numbers] = most_held_link(user.pid());
  ASSERT_EQ(numbers, 300u) << many;
  auto sender = identify(user);
  std::map<std::string, int> copies;  // of the process's descriptors, by link
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    if (pid == user.pid() && step == CopyStep::Copied) ++copies[link_of(pid, descriptor)];
  });
  auto count = pexar::daemon::count_bus_connections(sender);
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_EQ(count->held, 2u);
  EXPECT_EQ(copies[many], 1);
  for (const auto& [link, n] : copies) EXPECT_EQ(n, 1) << link;
}

namespace {

// The socket links ("socket:[INODE]") of the sockets process `pid` holds.
std::vector<std::string> socket_links(pid_t pid) {
  std::vector<std::string> out;
  for (const int n : descriptors_of(pid))
    if (const std::string link = link_of(pid, n); link.rfind("socket:[", 0) == 0) out.push_back(link);
  return out;
}

// Takes `t` of this thread's processor time, as the close of a file with a
// long lock list takes it walking the list.
void take_processor_time(std::chrono::milliseconds t) {
  const auto used = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  for (const auto until = used() + t; used() < until;) {
  }
}

// Has every close of a copy of the sockets `links` take `takes` of processor
// time (a close hook) while `copy` copies them, until each socket's close is
// known to take that long and no copy waits or is in a close.
void teach_close_time(const std::vector<std::string>& links, std::chrono::milliseconds takes,
                      const std::function<void()>& copy) {
  pexar::daemon::set_close_hook_for_tests([links, takes](const CopyOwner&, const std::string& link) {
    if (std::find(links.begin(), links.end(), link) != links.end()) take_processor_time(takes);
  });
  struct Unhook {
    ~Unhook() { pexar::daemon::set_close_hook_for_tests({}); }
  } unhook;
  copy();
  for (const std::string& link : links) {
    const std::uint64_t inode = std::stoull(link.substr(link.find('[') + 1));
    ASSERT_TRUE(eventually([&] { return pexar::daemon::close_time_of(inode) >= takes; }))
        << link << "'s close is not known to take long: " << pexar::daemon::close_time_of(inode).count() << " us";
  }
  ASSERT_TRUE(eventually([] {
    const auto all = pexar::daemon::copy_counts(std::nullopt);
    return all.waiting == 0 && all.closing == 0;
  }));
}

}  // namespace

TEST(DescriptorCopies, OpenCopiesAreBoundedByTheTimeTheirClosesTake) {
  // A close of a copy of one socket of uid 1000's process took 20 ms of
  // processor time (as the close of a file with a long lock list walks it),
  // and so each further copy of it counts as taking as long: the closes of
  // the open copies of uid 1000's may take 250 ms in all, which bounds what
  // a stop leaves to the kernel to close. With the closing threads held back,
  // uid 1000's checks go on until the next copy of that socket would pass
  // the 250 ms: that check waits, and, its deadline past (kCheckLimit), is
  // refused. Root is served meanwhile; once the closing threads run again, so
  // is uid 1000.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  ProcessSetup setup{Own::Joined, false, 1000u};
  setup.numbers_of_one_socket = 3;
  CountedProcess user(b.address(), setup);
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  const auto [slow, numbers] = most_held_link(user.pid());
  ASSERT_EQ(numbers, 3u) << slow;
  const CopyOwner owner = CopyOwner::user(1000);
  constexpr auto kCloseTakes = std::chrono::milliseconds(20);
  teach_close_time({slow}, kCloseTakes, [&] { ASSERT_FALSE(check(user.own_name())); });
  struct LetGo {
    ~LetGo() { pexar::daemon::hold_closing_for_tests(false); }
  } let_go_at_the_end;
  pexar::daemon::hold_closing_for_tests(true);
  int copies = 0;
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    if (pid == user.pid() && step == CopyStep::Copied && link_of(pid, descriptor) == slow) ++copies;
  });
  // A check that never gives up is let go on at last by the closing threads,
  // which then run again.
  auto checks = std::async(std::launch::async, [&] {
    std::optional<std::string> refusal;
    for (int n = 0; n < 200 && !refusal; ++n) refusal = check(user.own_name());
    return refusal;
  });
  const bool ended = checks.wait_for(4 * pexar::daemon::kCheckLimit) == std::future_status::ready;
  if (!ended) pexar::daemon::hold_closing_for_tests(false);
  const auto refusal = checks.get();
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(ended) << "a check waiting for a place did not give up by its deadline";
  ASSERT_TRUE(refusal) << copies << " copies of the slow socket open, never refused";
  EXPECT_NE(refusal->find("the descriptors copied from processes of uid 1000 that are still open take"),
            std::string::npos)
      << *refusal;
  EXPECT_LE(copies, std::chrono::milliseconds(250) / kCloseTakes + 1);
  EXPECT_LE(pexar::daemon::copy_counts(owner).charged, std::chrono::milliseconds(250));
  const auto served = check(root.own_name());
  EXPECT_FALSE(served) << *served;
  pexar::daemon::hold_closing_for_tests(false);
  EXPECT_TRUE(eventually([&] { return pexar::daemon::copy_counts(owner).open == 0; }));
  const auto again = check(user.own_name());
  EXPECT_FALSE(again) << *again;
}

TEST(DescriptorCopies, TheTimeAllOwnersOpenCopiesTakeToCloseIsBoundedTogether) {
  // The processes of nine owners (uid 1000, and eight user namespaces that
  // root made) each hold a socket whose close takes 240 ms: a copy of it fits
  // its owner's 250 ms, but the nine do not fit the two seconds of all. With
  // the closing threads held back, the first eight owners' counts are served
  // and their copies stay open; the ninth's waits, and is refused at its
  // deadline, the open copies' charges never above two seconds. Once the
  // closing threads run again, the ninth is served.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  std::vector<std::unique_ptr<CountedProcess>> users;
  std::vector<std::string> slow;
  constexpr std::size_t kOwners = 9;
  for (std::size_t i = 0; i < kOwners; ++i) {
    ProcessSetup setup = i == 0 ? ProcessSetup{Own::Joined, false, 1000u}
                                : ProcessSetup{Own::Joined, false, {}, false, false, 0u};
    setup.numbers_of_one_socket = 3;
    users.push_back(std::make_unique<CountedProcess>(b.address(), setup));
    slow.push_back(most_held_link(users.back()->pid()).first);
  }
  std::vector<pexar::daemon::Sender> senders;
  teach_close_time(slow, std::chrono::milliseconds(240), [&] {
    for (const auto& user : users) senders.push_back(identify(*user));
  });
  ASSERT_EQ(senders.size(), kOwners);
  pexar::daemon::hold_closing_for_tests(true);
  struct LetGo {
    ~LetGo() { pexar::daemon::hold_closing_for_tests(false); }
  } let_go_at_the_end;
  std::chrono::microseconds most{0};  // the open copies' charges, at each copy
  pexar::daemon::set_copy_hook_for_tests([&](pid_t, int, CopyStep step) {
    if (step == CopyStep::Copied) most = std::max(most, pexar::daemon::copy_counts(std::nullopt).charged);
  });
  for (std::size_t i = 0; i + 1 < kOwners; ++i) {
    auto count = pexar::daemon::count_bus_connections(senders[i]);
    ASSERT_TRUE(count) << i << ": " << count.error().long_form();
  }
  std::optional<pexar::Result<pexar::daemon::ConnectionCount>> last;
  {
    const pexar::daemon::CheckDeadline soon(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    last = pexar::daemon::count_bus_connections(senders.back());
  }
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_FALSE(*last) << "the ninth owner served beside the others' copies";
  EXPECT_NE(last->error().long_form().find("the descriptors copied from other processes that are still open take"),
            std::string::npos)
      << last->error().long_form();
  EXPECT_LE(most, std::chrono::seconds(2));
  pexar::daemon::hold_closing_for_tests(false);
  ASSERT_TRUE(eventually([] { return pexar::daemon::copy_counts(std::nullopt).waiting == 0; }));
  auto served = pexar::daemon::count_bus_connections(senders.back());
  EXPECT_TRUE(served) << served.error().long_form();
}

TEST(DescriptorCopies, ACopyWhoseCloseTakesLongerThanItsOwnersWholeBoundIsRefusedAtOnce) {
  // uid 1000's process holds a socket whose close takes 300 ms: no copy of it
  // ever fits uid 1000's 250 ms, so its count is refused at once, saying so,
  // instead of waiting for room that cannot come. Its deadline is an hour
  // away: a count that waited for room until then is still waiting when this
  // test gives up on it (minutes), and one that waited at all shows among the
  // checks waiting for a place, which this one never does.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  ProcessSetup setup{Own::Joined, false, 1000u};
  setup.numbers_of_one_socket = 3;
  CountedProcess user(b.address(), setup);
  std::optional<pexar::daemon::Sender> sender;
  teach_close_time({most_held_link(user.pid()).first}, std::chrono::milliseconds(300),
                   [&] { sender = identify(user); });
  ASSERT_EQ(pexar::daemon::closing_counts().checks_waiting, 0u);
  struct Outcome {
    std::atomic<bool> done{false};
    std::optional<std::string> refusal;  // set before `done`
  };
  const auto outcome = std::make_shared<Outcome>();
  // Detached: a count that waits until its deadline outlives the test.
  std::thread([outcome, counted = *sender] {
    const pexar::daemon::CheckDeadline far(std::chrono::steady_clock::now() + std::chrono::hours(1));
    auto count = pexar::daemon::count_bus_connections(counted);
    if (!count) outcome->refusal = count.error().long_form();
    outcome->done = true;
  }).detach();
  bool waited = false;
  const bool ended = eventually([&] {
    waited = waited || pexar::daemon::closing_counts().checks_waiting > 0;
    return waited || outcome->done.load();
  });
  ASSERT_FALSE(waited) << "the count waited for a place instead of being refused at once";
  ASSERT_TRUE(ended) << "the count waited for room instead of being refused at once";
  ASSERT_TRUE(outcome->refusal) << "served with a copy that takes longer to close than uid 1000's bound";
  const std::string& refusal = *outcome->refusal;
  EXPECT_NE(refusal.find("a descriptor copied from processes of uid 1000 takes "), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(" ms to close, more than the 250 ms that owner's open copies may take in all"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("time for its checks ran out"), std::string::npos) << refusal;
}

TEST(DescriptorCopies, ACheckWaitingForAPlaceHandsItsOwnCopiesToTheClosingThreadsFirst) {
  // uid 1000's process holds 13 socket pairs beside its bus connections, each
  // socket known to take 10 ms to close: 25 copies fill uid 1000's 250 ms. A
  // count copies them one after another and keeps those it is done with to
  // hand over together, 32 at a time: so it waits for a place that only its
  // own copies hold. It hands them over first, they are closed, and the count
  // is served.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  ProcessSetup setup{Own::Joined, false, 1000u};
  setup.pairs = 13;
  CountedProcess user(b.address(), setup);
  const std::vector<std::string> links = socket_links(user.pid());
  ASSERT_EQ(links.size(), 28u);
  std::optional<pexar::daemon::Sender> sender;
  teach_close_time(links, std::chrono::milliseconds(10), [&] {
    sender = identify(user);
    auto count = pexar::daemon::count_bus_connections(*sender);
    ASSERT_TRUE(count) << count.error().long_form();
  });
  std::chrono::microseconds most{0};  // uid 1000's open copies' charges, at each copy
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int, CopyStep step) {
    if (pid == user.pid() && step == CopyStep::Copied)
      most = std::max(most, pexar::daemon::copy_counts(CopyOwner::user(1000)).charged);
  });
  auto count = pexar::daemon::count_bus_connections(*sender);
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_EQ(count->attributed, 2u);
  EXPECT_EQ(count->held, 2u);
  EXPECT_GT(most, std::chrono::milliseconds(200)) << "the count never came near uid 1000's bound";
}

TEST(DescriptorCopies, NumbersOthersChooseAreCopiedUnderTheRealTimeClassAndTheThreadGoesBackAfter) {
  // A process of root's may hold what other users send it: between its
  // numbers' last reading and their copy, the checking thread runs under the
  // real-time class (where the system lets this process take it), then goes
  // back to its own class and nice value. A process of uid 1000's holds its
  // own choice: no such window.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  CountedProcess user(b.address(), ProcessSetup{Own::Joined, false, 1000u});
  const sched_param none{0}, fifo{1};
  const bool fifo_allowed = ::sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;
  ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &none), 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);
  std::vector<std::pair<pid_t, int>> windows;  // the copied process and the class in the window
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int, CopyStep step) {
    if (step == CopyStep::InWindow && (pid == root.pid() || pid == user.pid()))
      windows.emplace_back(pid, ::sched_getscheduler(0));
  });
  const auto root_refused = check(root.own_name());
  const auto user_refused = check(user.own_name());
  pexar::daemon::set_copy_hook_for_tests({});
  EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 5);
  ::sched_setscheduler(0, SCHED_OTHER, &none);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
  EXPECT_FALSE(root_refused) << *root_refused;
  EXPECT_FALSE(user_refused) << *user_refused;
  const auto of = [&](pid_t pid) {
    return std::count_if(windows.begin(), windows.end(), [&](const auto& w) { return w.first == pid; });
  };
  EXPECT_GT(of(root.pid()), 0) << "root's process was copied without a window";
  EXPECT_EQ(of(user.pid()), 0) << "uid 1000's process was copied in a window";
  for (const auto& [pid, policy] : windows) EXPECT_EQ(policy, fifo_allowed ? SCHED_FIFO : SCHED_BATCH) << pid;
}

TEST(DescriptorCopies, AFilePutOnTheNumberBeforeItsLinkIsReadAgainIsNotCopied) {
  // As the daemon is about to copy a root process's own bus socket, after the
  // listing read that number's link, the process keeps the socket under a
  // lower number and puts a memfd on this one: the link, read again right
  // before the copy, names the memfd, and nothing is copied there (no copy
  // that is not the socket listed). The process holds C1 alone.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  auto sender = pexar::daemon::query_sender_info(root.own_name());
  ASSERT_TRUE(sender) << sender.error().long_form();
  std::atomic<bool> put{false}, own_copied{false};
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    if (pid != root.pid() || descriptor != root.own_descriptor()) return;
    if (step == CopyStep::Before && !put.exchange(true)) {
      EXPECT_TRUE(root.tell('h'));
    }
    if (step == CopyStep::Copied) own_copied = true;
  });
  const std::uint64_t not_listed = pexar::daemon::closing_counts().not_listed;
  auto count = pexar::daemon::count_bus_connections(*sender);
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(put) << "the process's own socket was not about to be copied";
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_FALSE(own_copied);
  EXPECT_EQ(pexar::daemon::closing_counts().not_listed, not_listed);
  EXPECT_EQ(count->held, 1u);
}

TEST(DescriptorCopies, EveryCopyIsClosedOnAClosingThreadAndItsPlaceGivenBack) {
  // No copy is closed on the thread that checks, whatever socket it is (the
  // close of an internet socket may wait for a lock of the whole network
  // stack, a packet socket's for the stack to let go of it). With every close
  // of root's copies held, a count of a process of root's holding a UDP socket
  // beside its two bus sockets returns, none of the three copies left with it:
  // the first in a close on a closing thread, the others waiting behind it for
  // root's next. And a process of uid 1000 holding both ends of a TCP
  // connection is checked 20 times (many more copies than its bound) and
  // served every time: each copy closed gives its place back.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  {
    const CopyOwner owner = CopyOwner::user(0);
    CountedProcess root(b.address(), ProcessSetup{Own::Joined, false, std::nullopt, true});
    auto sender = identify(root);
    ASSERT_TRUE(eventually([&] { return pexar::daemon::copy_counts(owner).open == 0; }));
    CloseHold hold({owner});
    auto count = pexar::daemon::count_bus_connections(sender);
    ASSERT_TRUE(count) << count.error().long_form();
    EXPECT_TRUE(eventually([&] { return hold.holding() >= 1; })) << "no close held";
    const auto c = pexar::daemon::copy_counts(owner);
    EXPECT_EQ(c.open, 3u);
    EXPECT_EQ(c.in_use, 0u);
    EXPECT_GE(c.closing, 1u);
  }
  CountedProcess user(b.address(), ProcessSetup{Own::Joined, false, 1000u, false, true});
  for (int n = 0; n < 20; ++n) {
    const auto refused = check(user.own_name());
    ASSERT_FALSE(refused) << "check " << n << ": " << *refused;
  }
  EXPECT_TRUE(eventually([] { return pexar::daemon::copy_counts(CopyOwner::user(1000)).open == 0; }));
}

TEST(DescriptorCopies, ACloseOfTheBusDaemonsCopiesThatNeverReturnsHoldsNoOtherClose) {
  // The close of one copy of the bus daemon's is held. Each new connection on
  // the bus is a socket of the bus daemon's that the next count copies once and
  // gives back: 40 of them, each closed by another thread while that one close
  // waits, and every count goes on.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess p(b.address(), ProcessSetup{Own::Joined, false});
  const std::string name = p.own_name();
  ASSERT_FALSE(check(name));
  CloseHold hold({CopyOwner::bus_daemon()}, "", 1);
  expect_the_held_close_holds_up_nothing(hold, CopyOwner::bus_daemon(), b.address(), {name});
}

TEST(DescriptorCopies, AllOwnersCopiesAreBoundedTogether) {
  // Every close of a copy taken from root's processes and from uid 1000's is
  // held. uid 1000's checks go on until 64 of its closes are under way; root's
  // checks are not bounded apart, and go on until the closes under way of all
  // owners' copies reach 1,024, each on a closing thread of its own (no one
  // owner reaches that many: a second of closes at a millisecond each). Then
  // every check that copies is refused, that of a process in a user namespace
  // root made too; once let go, all are served again.
  allow_many_descriptors();
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  CountedProcess user(b.address(), ProcessSetup{Own::Joined, false, 1000u});
  CountedProcess other(b.address(), ProcessSetup{Own::Joined, false, {}, false, false, 0u});
  for (const std::string& name : {user.own_name(), other.own_name()}) {
    const auto served = check(name);
    ASSERT_FALSE(served) << *served;
  }
  ASSERT_TRUE(eventually([] { return pexar::daemon::copy_counts(std::nullopt).waiting == 0; }));
  const CopyOwner owner = CopyOwner::user(0);
  CloseHold hold({owner, CopyOwner::user(1000)});
  const auto users_refusal = check_until_refused(user.own_name(), CopyOwner::user(1000), 64);
  ASSERT_TRUE(users_refusal) << "uid 1000 never refused";
  EXPECT_NE(users_refusal->find("64 closes of descriptors copied from processes of uid 1000 have not returned"),
            std::string::npos)
      << *users_refusal;
  const auto refusal = check_until_refused(root.own_name(), owner, 1024 - 64);
  ASSERT_TRUE(refusal) << "never refused";
  const std::string refused_text = "1024 closes of descriptors copied from other processes have not returned";
  EXPECT_NE(refusal->find(refused_text), std::string::npos) << *refusal;
  EXPECT_EQ(pexar::daemon::copy_counts(std::nullopt).closing, 1024u);
  EXPECT_TRUE(eventually([&] { return hold.holding() == 1024u; })) << hold.holding() << " closes held";
  const auto refused = check(other.own_name());
  ASSERT_TRUE(refused) << "another owner served at the bound of all";
  EXPECT_NE(refused->find(refused_text), std::string::npos) << *refused;
  hold.let_go();
  EXPECT_TRUE(eventually([&] {
    const auto all = pexar::daemon::copy_counts(std::nullopt);
    return all.waiting == 0 && all.closing == 0;
  }));
  for (const std::string& name : {root.own_name(), user.own_name(), other.own_name()}) {
    const auto served = check(name);
    EXPECT_FALSE(served) << *served;
  }
}

namespace {

// The numbers below `below` that process `pid` holds no descriptor under.
std::vector<int> free_numbers(pid_t pid, int below) {
  const std::vector<int> held = descriptors_of(pid);
  std::vector<int> out;
  for (int n = 0; n < below; ++n)
    if (!std::binary_search(held.begin(), held.end(), n)) out.push_back(n);
  return out;
}

}  // namespace

TEST(DescriptorCopies, AFileThatTheBusDaemonTookOnANumberAsItWasCopiedHoldsNoOneUpWhenItsCloseNeverReturns) {
  // Two connections of this test's are accepted by the bus daemon. Between the
  // reading's last look at the later one's number and its copy, both close, and
  // a memfd sent in a message the bus daemon is still reading lands on that
  // number (the earlier one's number, the lowest free, goes to the connection
  // that brings it): the copy is that file, not the socket listed, and its
  // close never returns. Root's and uid 1000's processes are then checked 40
  // times each, each round behind a new connection whose socket the bus daemon
  // holds is copied and given back, and every check is served; every copy of
  // the bus daemon's but that one is closed.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  CountedProcess user(b.address(), ProcessSetup{Own::Joined, false, 1000u});
  for (const std::string& name : {root.own_name(), user.own_name()}) {
    const auto refused = check(name);
    ASSERT_FALSE(refused) << *refused;
  }
  auto diag = pexar::proc::UnixSocketDiag::open();
  ASSERT_TRUE(diag);
  int ends[2];                // this test's ends of the two connections
  std::uint64_t accepted[2];  // the bus daemon's ends
  for (int i = 0; i < 2; ++i) {
    ends[i] = connect_to(b.address());
    ASSERT_GE(ends[i], 0);
    // A connection waiting in the backlog has a far end without an inode yet.
    const std::uint64_t end = socket_inode(::getpid(), ends[i]);
    ASSERT_TRUE(eventually([&] {
      auto far_end = diag->peer_of(end);
      accepted[i] = far_end && *far_end ? **far_end : 0;
      return accepted[i] != 0 && holds_socket(b.pid(), accepted[i]);
    })) << "the bus daemon has not accepted connection " << i;
  }
  const int earlier = descriptor_of_socket(b.pid(), accepted[0]), later = descriptor_of_socket(b.pid(), accepted[1]);
  ASSERT_LT(earlier, later);
  std::optional<pexar::bustest::InFlight> kept;
  std::atomic<bool> put{false};
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    if (pid != b.pid() || descriptor != later || step != CopyStep::InWindow || put.exchange(true)) return;
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] {
      return !holds_socket(b.pid(), accepted[0]) && !holds_socket(b.pid(), accepted[1]);
    })) << "the bus daemon still holds a closed connection";
    ASSERT_EQ(free_numbers(b.pid(), later + 1), (std::vector<int>{earlier, later}));
    const int file = ::memfd_create(kPutFileName, MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    kept.emplace(b.address(), std::vector<int>{file});
    ASSERT_TRUE(eventually([&] { return pexar::bustest::holds_same_file(b.pid(), file); }))
        << "the bus daemon does not hold the memfd";
    EXPECT_EQ(link_of(b.pid(), later), link_of(::getpid(), file));
    ::close(file);
  });
  const std::uint64_t not_listed = pexar::daemon::closing_counts().not_listed;
  CloseHold hold({CopyOwner::bus_daemon()}, kPutFileLink);
  const auto refused = check(root.own_name());
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(put) << "the bus daemon's socket of the later connection was not copied";
  EXPECT_FALSE(refused) << *refused;
  EXPECT_EQ(pexar::daemon::closing_counts().not_listed, not_listed + 1);
  ASSERT_TRUE(eventually([&] { return hold.holding() == 1; })) << "the memfd's close is not held";
  expect_the_held_close_holds_up_nothing(hold, CopyOwner::bus_daemon(), b.address(), {root.own_name(), user.own_name()});
}

TEST(DescriptorCopies, AFileARootCallerPutOnItsBusSocketsNumberAsItWasCopiedHoldsNoOneUpWhenItsCloseNeverReturns) {
  // As a count copies a root process's own bus socket, the process keeps that
  // socket under another number and puts a memfd on its number: the copy is
  // that file, not the socket listed, and not counted as held (the process's
  // other connection is), and its close never returns. Once the socket is back
  // on its number, a new root process's connection is identified, root's
  // process and uid 1000's are checked 40 times each, each round behind a new
  // connection of the bus daemon's, and every check is served; every copy of
  // root's but that one is closed.
  pexar::bustest::PrivateBus b;
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  CountedProcess root(b.address(), ProcessSetup{Own::Joined, false});
  CountedProcess user(b.address(), ProcessSetup{Own::Joined, false, 1000u});
  auto sender = pexar::daemon::query_sender_info(root.own_name());
  ASSERT_TRUE(sender) << sender.error().long_form();
  std::atomic<bool> put{false};
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, CopyStep step) {
    if (pid == root.pid() && descriptor == root.own_descriptor() && step == CopyStep::InWindow &&
        !put.exchange(true)) {
      EXPECT_TRUE(root.tell('h'));
    }
  });
  const std::uint64_t not_listed = pexar::daemon::closing_counts().not_listed;
  CloseHold hold({CopyOwner::user(0)}, kPutFileLink);
  auto count = pexar::daemon::count_bus_connections(*sender);
  pexar::daemon::set_copy_hook_for_tests({});
  ASSERT_TRUE(put) << "the root process's own bus socket was not copied";
  ASSERT_TRUE(count) << count.error().long_form();
  EXPECT_EQ(count->attributed, 2u);
  EXPECT_EQ(count->held, 1u);
  EXPECT_EQ(pexar::daemon::closing_counts().not_listed, not_listed + 1);
  ASSERT_TRUE(eventually([&] { return hold.holding() == 1; })) << "the memfd's close is not held";
  ASSERT_TRUE(root.tell('g'));
  CountedProcess another(b.address(), ProcessSetup{Own::Joined, false});
  auto identified = pexar::daemon::query_sender_info(another.own_name());
  ASSERT_TRUE(identified) << identified.error().long_form();
  EXPECT_EQ(identified->info.pid, static_cast<std::uint32_t>(another.pid()));
  expect_the_held_close_holds_up_nothing(hold, CopyOwner::user(0), b.address(), {root.own_name(), user.own_name()});
}
