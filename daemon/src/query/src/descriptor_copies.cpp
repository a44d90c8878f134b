#include "descriptor_copies.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <pexar/daemon/sender.hpp>
#include <pexar/proc/unix_sockets.hpp>

namespace pexar::daemon {
namespace {

// How long a copy waits at its owner's bound, at most, while the owner's
// closing thread gets on (it fails at once when that thread is stalled), and
// how long a close found asleep is given before the thread counts as stalled.
constexpr auto kBoundWaitLimit = std::chrono::seconds(25);
constexpr auto kStallPause = std::chrono::milliseconds(20);

std::atomic<std::uint64_t> g_handed{0};
std::atomic<std::uint64_t> g_closed{0};

// Set by tests while the closing threads run: read and replaced under a lock.
using CloseHook = std::function<void(std::optional<std::uint32_t>)>;
std::mutex g_close_hook_mu;
std::shared_ptr<const CloseHook> g_close_hook;

std::shared_ptr<const CloseHook> close_hook() {
  std::lock_guard lock(g_close_hook_mu);
  return g_close_hook;
}

// Whether thread `tid` of this process sleeps in the kernel (state S or D).
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] == 'S' || stat[close + 2] == 'D';
}

// One owner's copies: the bound on those open, and the thread that closes
// those given back. Every copy of the owner's is in one of three states while
// open: in use (taken a moment ago, its kind not known yet), held (a UNIX
// socket a check looks at, or a listener kept), or waiting on the closing
// thread. Together they never exceed kMaxCopiesClosing.
class OwnerCloser {
 public:
  explicit OwnerCloser(CopyOwner owner) : owner_(owner) {}

  // A place for one copy, taken before it is made; the reason when none is
  // left. At the bound it waits while the closing thread gets on (copies in
  // use and held are let go within a few system calls), and gives up once
  // the thread has been found asleep in one and the same close twice, a
  // pause apart: that close waits on something the owner controls.
  std::optional<std::string> reserve() {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kBoundWaitLimit;
    bool seen_asleep = false;
    std::uint64_t asleep_in = 0;  // the close it was seen asleep in
    while (in_use_ + held_ + waiting_ >= kMaxCopiesClosing) {
      if (in_close_.load() && asleep(tid_)) {
        if (seen_asleep && asleep_in == close_number_) return full();
        seen_asleep = true;
        asleep_in = close_number_;
      } else {
        seen_asleep = false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return full();
      progress_.wait_until(lock, std::min(now + kStallPause, deadline));
    }
    ++in_use_;
    return std::nullopt;
  }

  // A copy in use turned out to be a UNIX socket that a check holds.
  void hold() {
    std::lock_guard lock(mu_);
    --in_use_;
    ++held_;
  }

  // A copy in use was closed at once.
  void closed_at_once() {
    std::lock_guard lock(mu_);
    --in_use_;
    progress_.notify_all();
  }

  // A copy in use (or held, `was_held`) goes to the closing thread.
  void hand(int fd, bool was_held) {
    std::lock_guard lock(mu_);
    --(was_held ? held_ : in_use_);
    ++waiting_;
    queue_.push_back(fd);
    g_handed.fetch_add(1, std::memory_order_relaxed);
    if (!started_) {
      started_ = true;
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "pexar-closer");
        run();
      }).detach();
    }
    work_.notify_one();
  }

  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  // Why no copy may be taken (at the bound, none in use).
  std::string full() const {
    return std::to_string(waiting_) + " descriptors copied from " + owner_.describe() +
           " are still waiting to be closed" + (held_ > 0 ? ", beside " + std::to_string(held_) + " held open" : "");
  }

  void run() {
    std::unique_lock lock(mu_);
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      const int fd = queue_.front();
      queue_.pop_front();
      ++close_number_;
      lock.unlock();
      // Asleep while this is set: in the close (or a test's hook standing for
      // one), not waiting for a lock of this process's.
      const auto hook = close_hook();
      in_close_.store(true);
      if (hook)
        (*hook)(owner_.is_bus_daemon() ? std::nullopt
                                       : std::optional<std::uint32_t>(static_cast<std::uint32_t>(owner_.key())));
      ::close(fd);
      in_close_.store(false);
      g_closed.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      --waiting_;
      progress_.notify_all();
    }
  }

  const CopyOwner owner_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::deque<int> queue_;
  std::size_t in_use_ = 0;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  bool started_ = false;
  pid_t tid_ = 0;
  std::atomic<bool> in_close_{false};
  std::uint64_t close_number_ = 0;
};

// Every owner's closer, made on its first copy; their threads run until the
// process ends.
OwnerCloser& closer_of(CopyOwner owner) {
  static std::mutex mu;
  static auto* closers = new std::unordered_map<std::uint64_t, std::unique_ptr<OwnerCloser>>();
  std::lock_guard lock(mu);
  auto& c = (*closers)[owner.key()];
  if (!c) c = std::make_unique<OwnerCloser>(owner);
  return *c;
}

// This process's own descriptor directory, opened once: the link of a copy is
// read below it.
int own_descriptors() {
  static const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir;
}

// The link of this process's descriptor `fd` ("socket:[INODE]" for a socket):
// reading a link asks no file system.
std::string link_of(int fd) {
  const int dir = own_descriptors();
  if (dir < 0) return {};
  char target[64];
  const ssize_t n = ::readlinkat(dir, std::to_string(fd).c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

// Whether closing copy `fd` (whose link is `link`) never waits: a socket that
// neither lingers nor carries files in flight (a datagram, raw, packet or
// netlink socket). A UNIX socket's queue may hold files whose last close the
// closing thread runs.
bool closes_at_once(int fd, const std::string& link) {
  if (link.rfind("socket:[", 0) != 0) return false;
  switch (socket_option(fd, SO_DOMAIN)) {
    case AF_NETLINK:
    case AF_PACKET:
      return true;
    case AF_INET:
    case AF_INET6: {
      const int type = socket_option(fd, SO_TYPE);
      return type == SOCK_DGRAM || type == SOCK_RAW;
    }
    default:
      return false;
  }
}

std::function<void(pid_t, int, bool)>& copy_hook() {
  static std::function<void(pid_t, int, bool)> hook;  // set by tests before calls are made
  return hook;
}

void run_copy_hook(int pidfd, int descriptor, bool copied) {
  if (!copy_hook()) return;
  auto pid = proc::pidfd_process_id(pidfd);
  copy_hook()(pid ? static_cast<pid_t>(*pid) : -1, descriptor, copied);
}

}  // namespace

// Makes the copies a check holds.
struct CopyMaker {
  static SocketCopy make(int fd, CopyOwner owner) { return SocketCopy(fd, owner); }
};

std::string CopyOwner::describe() const {
  return is_bus_daemon() ? "the bus daemon" : "processes of uid " + std::to_string(key_);
}

void set_copy_hook_for_tests(std::function<void(pid_t, int, bool)> hook) { copy_hook() = std::move(hook); }

void set_close_hook_for_tests(std::function<void(std::optional<std::uint32_t>)> hook) {
  std::lock_guard lock(g_close_hook_mu);
  g_close_hook = hook ? std::make_shared<const CloseHook>(std::move(hook)) : nullptr;
}

SocketCopy& SocketCopy::operator=(SocketCopy&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    owner_ = o.owner_;
    o.fd_ = -1;
  }
  return *this;
}

void SocketCopy::release() {
  if (fd_ < 0) return;
  closer_of(owner_).hand(fd_, true);
  fd_ = -1;
}

bool copies_refused(int error) { return error == ENOSYS || error == EPERM || error == EACCES; }

CopyOutcome copy_listed_socket(int pidfd, int descriptor, std::uint64_t inode, CopyOwner owner) {
  CopyOutcome out;
  OwnerCloser& closer = closer_of(owner);
  if (auto full = closer.reserve()) {
    out.kind = CopyOutcome::Kind::Bounded;
    out.why = std::move(*full);
    return out;
  }
  run_copy_hook(pidfd, descriptor, false);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
  if (fd < 0) {
    const int error = errno;
    closer.closed_at_once();
    if (error == EBADF) return out;  // closed since it was listed
    out.kind = copies_refused(error) ? CopyOutcome::Kind::Refused : CopyOutcome::Kind::Failed;
    out.error = error;
    return out;
  }
  run_copy_hook(pidfd, descriptor, true);
  // pidfd_getfd gives the copy close-on-exec. The link first: only once it names
  // the socket listed is the copy asked anything, and then only as a socket.
  const std::string link = link_of(fd);
  if (link == "socket:[" + std::to_string(inode) + "]") {
    if (socket_option(fd, SO_DOMAIN) == AF_UNIX) {
      closer.hold();
      out.kind = CopyOutcome::Kind::Socket;
      out.copy = CopyMaker::make(fd, owner);
      return out;
    }
    out.kind = CopyOutcome::Kind::OtherSocket;
  }
  if (closes_at_once(fd, link)) {
    ::close(fd);
    closer.closed_at_once();
  } else {
    closer.hand(fd, false);
  }
  return out;
}

std::size_t copies_closing(CopyOwner owner) { return closer_of(owner).waiting(); }

std::size_t copies_waiting_to_close(std::optional<std::uint32_t> uid) {
  return copies_closing(uid ? CopyOwner::user(*uid) : CopyOwner::bus_daemon());
}

ClosingCounts closing_counts() {
  return ClosingCounts{g_handed.load(std::memory_order_relaxed), g_closed.load(std::memory_order_relaxed)};
}

}  // namespace pexar::daemon
