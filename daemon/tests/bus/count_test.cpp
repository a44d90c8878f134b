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
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <pexar/daemon/sender.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;

namespace {

constexpr auto kStepLimit = std::chrono::minutes(3);

// How the process's own connection is made.
enum class Own {
  Joined,     // authenticated and named (a bus library's connection)
  Connected,  // connect() only: the bus daemon has accepted it and named nothing
};

// A child process that joins the bus (C1), hands C1 to a child of its own
// (which keeps it until the test ends) unless told to keep it, and makes a
// connection of its own. It then does what the test writes to it, one letter
// at a time, and answers each with the same letter:
//   'c'  closes its own connection;
//   'l'  puts a TCP socket lingering on unsent data on its own connection's
//        descriptor (the socket stays open under a second descriptor);
//   'd'  closes both descriptors of that TCP socket;
//   'r'  closes the TCP socket's other end, which resets it.
class CountedProcess {
 public:
  CountedProcess(const std::string& address, Own own, bool lend = true) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      close_all_but(to[0], from[1]);
      run(address, own, lend, to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
    lent_ = read_text();
    own_descriptor_ = std::stoi(read_text());
    own_name_ = read_text();
    if (lent_.empty()) throw std::runtime_error("the child did not join the bus");
  }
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

 private:
  [[noreturn]] static void run(const std::string& address, Own own, bool lend, int in, int out) {
    const auto say = [&](const std::string& text) {
      if (::write(out, text.c_str(), text.size() + 1) < 0) ::_exit(1);
    };
    auto connected = bus::Connection::connect(address);
    if (!connected || connected->unique_name().empty()) ::_exit(1);
    std::optional<bus::Connection> c1(std::move(*connected));
    say(c1->unique_name());
    if (lend) {
      int alive[2];
      if (::pipe(alive) != 0) ::_exit(1);
      if (::fork() == 0) {  // keeps C1 until this process ends
        ::close(alive[1]);
        ::close(in);
        char c;
        while (::read(alive[0], &c, 1) > 0) {
        }
        ::_exit(0);
      }
      ::close(alive[0]);
      c1.reset();
    }
    int own_fd = -1;
    std::optional<bus::Connection> joined;
    if (own == Own::Joined) {
      auto conn = bus::Connection::connect(address);
      if (!conn) ::_exit(1);
      joined.emplace(std::move(*conn));
      own_fd = sd_bus_get_fd(joined->get());
    } else {
      own_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      const std::string path = address.substr(address.find('=') + 1);
      std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
      if (::connect(own_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(1);
    }
    say(std::to_string(own_fd));
    say(joined ? joined->unique_name() : std::string());
    int tcp = -1, peer = -1;
    char step;
    while (::read(in, &step, 1) == 1) {
      if (step == 'c') {
        joined.reset();
        ::close(own_fd);
      } else if (step == 'l') {
        if (!lingering_tcp(tcp, peer) || ::dup3(tcp, own_fd, O_CLOEXEC) < 0) ::_exit(1);
      } else if (step == 'd') {
        ::close(own_fd);
        ::close(tcp);
      } else if (step == 'r') {
        ::close(peer);
      }
      if (::write(out, &step, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }

  // A TCP connection on the loopback whose far end reads nothing, its own end
  // set to linger for an hour on the data it cannot send: its last close waits.
  static bool lingering_tcp(int& tcp, int& peer) {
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
    if (peer < 0) return false;
    const linger hour{1, 3600};
    if (::setsockopt(tcp, SOL_SOCKET, SO_LINGER, &hour, sizeof hour) != 0) return false;
    ::fcntl(tcp, F_SETFL, O_NONBLOCK);
    static char block[65536];
    while (::send(tcp, block, sizeof block, MSG_NOSIGNAL) > 0) {
    }
    ::fcntl(tcp, F_SETFL, 0);
    return errno == EAGAIN || errno == EWOULDBLOCK;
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

class ConnectionCount : public ::testing::Test {
 protected:
  // The identity of the process behind C1.
  static pexar::daemon::Sender identify(const CountedProcess& p) {
    auto sender = pexar::daemon::query_sender_info(p.lent());
    if (!sender) throw std::runtime_error(sender.error().long_form());
    if (sender->info.pid != static_cast<std::uint32_t>(p.pid())) throw std::runtime_error("another process");
    return std::move(*sender);
  }
};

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
    pexar::daemon::set_count_hook_for_tests([&] {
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
  // closing it waits out the linger. The count returns at once, without that
  // socket, and the copy waits on the closing thread until the far end resets.
  pexar::bustest::PrivateBus b;
  CountedProcess p(b.address(), Own::Connected);
  ASSERT_TRUE(pexar::daemon::follow_connections(b.address()));
  auto sender = pexar::daemon::query_sender_info(p.lent());
  ASSERT_TRUE(sender) << sender.error().long_form();
  // Other copies handed on so far (the bus daemon's sockets of other families)
  // are closed first.
  const auto settled = std::chrono::steady_clock::now() + kStepLimit;
  while (pexar::daemon::closing_counts().closed != pexar::daemon::closing_counts().handed) {
    ASSERT_LT(std::chrono::steady_clock::now(), settled);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto before = pexar::daemon::closing_counts();
  std::atomic<bool> swapped{false};
  pexar::daemon::set_copy_hook_for_tests([&](pid_t pid, int descriptor, bool copied) {
    if (pid != p.pid() || descriptor != p.own_descriptor()) return;
    if (!copied && !swapped.exchange(true)) {
      EXPECT_TRUE(p.tell('l'));
    } else if (copied && swapped) {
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
  const auto handed = pexar::daemon::closing_counts();
  EXPECT_EQ(handed.handed, before.handed + 1);
  EXPECT_EQ(handed.closed, before.closed);  // still lingering
  ASSERT_TRUE(p.tell('r'));
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  while (pexar::daemon::closing_counts().closed == before.closed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pexar::daemon::closing_counts().closed, before.closed + 1);
}
