#include "descriptor_copies.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <pexar/daemon/sender.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/proc/unix_sockets.hpp>

namespace pexar::daemon {
namespace {

// How long a closing thread waits for another copy to close before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(1);
// How often a close that waits is interrupted.
constexpr auto kInterruptEvery = std::chrono::milliseconds(50);
// A closing thread's stack: it only closes.
constexpr std::size_t kCloserStack = 64 * 1024;

std::atomic<std::uint64_t> g_handed{0};
std::atomic<std::uint64_t> g_closed{0};
std::atomic<std::uint64_t> g_not_listed{0};

// Set by tests while the closing threads run: read and replaced under a lock.
using CloseHook = std::function<void(std::optional<std::uint32_t>, const std::string&)>;
std::mutex g_close_hook_mu;
std::shared_ptr<const CloseHook> g_close_hook;

std::shared_ptr<const CloseHook> close_hook() {
  std::lock_guard lock(g_close_hook_mu);
  return g_close_hook;
}

// This process's own descriptor directory, opened once: the link of a copy is
// read below it.
int own_descriptors() {
  static const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir;
}

// The link of descriptor `fd` below directory `dir`, in its subdirectory
// `sub` when given ("socket:[INODE]" for a socket): reading a link asks no file
// system. Empty when there is none or it is longer than a socket's.
std::string link_below(int dir, const char* sub, int fd) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%d", sub, fd);
  char target[64];
  const ssize_t n = dir < 0 ? -1 : ::readlinkat(dir, name, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::string link_of(int fd) { return link_below(own_descriptors(), "", fd); }

// Interrupts, while armed, whatever the calling thread waits for interruptibly:
// a signal every kInterruptEvery, whose handler does nothing. A close that
// waits out the linger of a socket ends at the first (the socket is closed all
// the same, in the background); a wait that no signal ends goes on.
class Interrupter {
 public:
  Interrupter() {
    static const bool handled = [] {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sa.sa_flags = SA_RESTART;
      ::sigemptyset(&sa.sa_mask);
      return ::sigaction(signal(), &sa, nullptr) == 0;
    }();
    if (!handled) return;
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigevent to_self{};
    to_self.sigev_notify = SIGEV_THREAD_ID;
    to_self.sigev_signo = signal();
    to_self._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    timer_t timer;
    if (::timer_create(CLOCK_MONOTONIC, &to_self, &timer) == 0) timer_ = timer;
  }
  ~Interrupter() {
    if (timer_) ::timer_delete(*timer_);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  void arm() const { set(kInterruptEvery); }
  void disarm() const { set(std::chrono::nanoseconds(0)); }

 private:
  static int signal() { return SIGRTMIN + 6; }
  void set(std::chrono::nanoseconds every) const {
    if (!timer_) return;
    const timespec t{static_cast<time_t>(every.count() / 1000000000), static_cast<long>(every.count() % 1000000000)};
    const itimerspec spec{t, t};
    ::timer_settime(*timer_, 0, &spec, nullptr);
  }
  std::optional<timer_t> timer_;
};

// The open copies and the threads that close those given back. A copy's place
// is taken before it is made and given back once its close has returned.
class ClosingThreads {
 public:
  // A place for one copy of `owner`'s; the reason when none is left.
  std::optional<std::string> reserve(CopyOwner owner) {
    std::lock_guard lock(mu_);
    if (open_ >= kMaxCopiesOpen) return full(std::nullopt);
    Counts& mine = counts_[owner.key()];
    if (owner.bounded_apart() && mine.open >= kMaxCopiesOpenPerUser) return full(owner);
    ++mine.open;
    ++open_;
    return std::nullopt;
  }

  // A place taken and not used (no copy made, or the copy closed at once).
  void give_back(CopyOwner owner) {
    std::lock_guard lock(mu_);
    unplace(owner);
  }

  // Copy `fd` of `owner`'s, whose place was taken, is to be closed. It is
  // closed by a thread that is not inside a close: one waiting for work, or
  // one started for it.
  void hand(int fd, CopyOwner owner) {
    std::lock_guard lock(mu_);
    queue_.push_back(Handed{fd, owner});
    ++counts_[owner.key()].waiting;
    g_handed.fetch_add(1, std::memory_order_relaxed);
    if (queue_.size() > threads_ - in_close_ && threads_ < kMaxCopiesOpen && start()) return;
    work_.notify_one();
  }

  // Copies of `owner`'s given to the closing threads and not closed yet.
  std::size_t waiting(CopyOwner owner) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(owner.key());
    return it == counts_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Handed {
    int fd;
    CopyOwner owner;
  };
  struct Counts {
    std::size_t open = 0;     // in use, held or waiting to be closed
    std::size_t waiting = 0;  // given to the closing threads, not closed yet
  };

  std::string full(std::optional<CopyOwner> owner) const {
    std::size_t waiting = 0;
    std::size_t open = open_;
    if (owner) {
      const Counts& mine = counts_.at(owner->key());
      waiting = mine.waiting;
      open = mine.open;
    } else {
      for (const auto& [key, c] : counts_) waiting += c.waiting;
    }
    return std::to_string(waiting) + " descriptors copied from " +
           (owner ? owner->describe() : std::string("other processes")) + " are still waiting to be closed" +
           (open > waiting ? ", beside " + std::to_string(open - waiting) + " held open" : "");
  }

  void unplace(CopyOwner owner) {
    --open_;
    auto it = counts_.find(owner.key());
    if (--it->second.open == 0) counts_.erase(it);
  }

  // Starts a closing thread; whether it started. Called with the lock held.
  bool start() {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kCloserStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = ::pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          ::pthread_setname_np(::pthread_self(), "pexar-closer");
          static_cast<ClosingThreads*>(self)->run();
          return nullptr;
        },
        this);
    ::pthread_attr_destroy(&attr);
    if (failed) return false;
    ++threads_;
    return true;
  }

  void run() {
    const Interrupter interrupter;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!work_.wait_for(lock, kIdleLinger, [this] { return !queue_.empty(); })) {
        --threads_;
        return;
      }
      const Handed h = queue_.front();
      queue_.pop_front();
      ++in_close_;
      lock.unlock();
      if (const auto hook = close_hook()) {
        (*hook)(h.owner.is_bus_daemon() ? std::nullopt
                                        : std::optional<std::uint32_t>(static_cast<std::uint32_t>(h.owner.key())),
                link_of(h.fd));
      }
      interrupter.arm();
      ::close(h.fd);
      interrupter.disarm();
      g_closed.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      --in_close_;
      --counts_[h.owner.key()].waiting;
      unplace(h.owner);
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Handed> queue_;
  std::unordered_map<std::uint64_t, Counts> counts_;  // by owner, while it has copies open
  std::size_t open_ = 0;
  std::size_t threads_ = 0;
  std::size_t in_close_ = 0;
};

ClosingThreads& closing_threads() {
  static auto* threads = new ClosingThreads();  // used by its threads until the process ends
  return *threads;
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

// Whether closing copy `fd` (whose link is `link`) never waits: a socket that
// neither lingers nor carries files in flight (an internet datagram or raw
// socket, a packet or a netlink socket). A UNIX socket's queue may hold files
// whose release the closing thread runs.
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

// This thread under SCHED_FIFO at the lowest priority while it lives (or from
// begin() to end()), where the system lets it: no task of an ordinary class
// preempts it meanwhile. It goes back to the class it was in, its nice value
// kept. A thread in a real-time class already, or refused one, stays as it is.
class Unpreempted {
 public:
  Unpreempted() { begin(); }
  ~Unpreempted() { end(); }
  Unpreempted(const Unpreempted&) = delete;
  Unpreempted& operator=(const Unpreempted&) = delete;

  void begin() {
    thread_local bool refused = false;
    if (on_ || refused) return;
    const int policy = ::sched_getscheduler(0);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH && policy != SCHED_IDLE) return;
    const sched_param fifo{1};
    if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
      refused = true;
      return;
    }
    policy_ = policy;
    on_ = true;
  }
  void end() {
    if (!on_) return;
    const int saved = errno;
    const sched_param none{0};
    ::sched_setscheduler(0, policy_, &none);
    errno = saved;
    on_ = false;
  }

 private:
  bool on_ = false;
  int policy_ = SCHED_OTHER;
};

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

void set_close_hook_for_tests(std::function<void(std::optional<std::uint32_t>, const std::string&)> hook) {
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
  closing_threads().hand(fd_, owner_);
  fd_ = -1;
}

CopyOwner copy_owner_of(const proc::ProcessDir& process, std::uint32_t uid) {
  static const std::string own = [] {
    char link[64];
    const ssize_t n = ::readlink("/proc/self/ns/user", link, sizeof link);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
  }();
  auto theirs = process.read_link("ns/user");
  if (!theirs || *theirs == own) return CopyOwner::user(uid);
  // Up from the process's namespace to the one whose parent is this daemon's.
  struct stat own_st {};
  fs::UniqueFd ns(::openat(process.fd(), "ns/user", O_RDONLY | O_CLOEXEC));
  if (!ns || ::stat("/proc/self/ns/user", &own_st) != 0) return CopyOwner::user(uid);
  for (int depth = 0; depth < 64; ++depth) {
    fs::UniqueFd parent(::ioctl(ns.get(), NS_GET_PARENT));
    struct stat st {};
    if (!parent || ::fstat(parent.get(), &st) != 0) break;
    if (st.st_ino == own_st.st_ino && st.st_dev == own_st.st_dev) {
      uid_t made_by = 0;
      if (::ioctl(ns.get(), NS_GET_OWNER_UID, &made_by) == 0) return CopyOwner::user(made_by);
      break;
    }
    ns = std::move(parent);
  }
  return CopyOwner::user(uid);
}

bool copies_refused(int error) { return error == ENOSYS || error == EPERM || error == EACCES; }

CopyOutcome copy_listed_socket(const proc::ProcessDir& process, int pidfd, int descriptor, std::uint64_t inode,
                               CopyOwner owner) {
  CopyOutcome out;
  ClosingThreads& closing = closing_threads();
  if (auto full = closing.reserve(owner)) {
    out.kind = CopyOutcome::Kind::Bounded;
    out.why = std::move(*full);
    return out;
  }
  // The number once more, right before the copy: a file put on it since the
  // listing is not copied. What is put on it between this reading and the copy
  // is, and is told apart below.
  const std::string listed = "socket:[" + std::to_string(inode) + "]";
  int fd = -1;
  int error = 0;
  {
    // Between the two, no task of an ordinary scheduling class preempts this
    // thread: the time anything can be put on the number is the few
    // microseconds the two calls take, not however long a loaded machine keeps
    // this thread waiting for a processor.
    Unpreempted unpreempted;
    if (link_below(process.fd(), "fd/", descriptor) != listed) {
      unpreempted.end();
      closing.give_back(owner);
      return out;
    }
    if (copy_hook()) {
      unpreempted.end();
      run_copy_hook(pidfd, descriptor, false);
      unpreempted.begin();
    }
    fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
    error = errno;
  }
  if (fd < 0) {
    closing.give_back(owner);
    if (error == EBADF) return out;  // closed since
    out.kind = copies_refused(error) ? CopyOutcome::Kind::Refused : CopyOutcome::Kind::Failed;
    out.error = error;
    return out;
  }
  run_copy_hook(pidfd, descriptor, true);
  // pidfd_getfd gives the copy close-on-exec. The link first: only once it names
  // the socket listed is the copy asked anything, and then only as a socket.
  const std::string link = link_of(fd);
  if (link == listed) {
    if (socket_option(fd, SO_DOMAIN) == AF_UNIX) {
      out.kind = CopyOutcome::Kind::Socket;
      out.copy = CopyMaker::make(fd, owner);
      return out;
    }
    out.kind = CopyOutcome::Kind::OtherSocket;
  } else {
    g_not_listed.fetch_add(1, std::memory_order_relaxed);
  }
  if (closes_at_once(fd, link)) {
    ::close(fd);
    closing.give_back(owner);
  } else {
    closing.hand(fd, owner);
  }
  return out;
}

std::size_t copies_waiting_to_close(std::optional<std::uint32_t> uid) {
  return closing_threads().waiting(uid ? CopyOwner::user(*uid) : CopyOwner::bus_daemon());
}

ClosingCounts closing_counts() {
  return ClosingCounts{g_handed.load(std::memory_order_relaxed), g_closed.load(std::memory_order_relaxed),
                       g_not_listed.load(std::memory_order_relaxed)};
}

}  // namespace pexar::daemon
