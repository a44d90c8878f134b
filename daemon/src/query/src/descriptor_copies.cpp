#include "descriptor_copies.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include "for_tests.hpp"

namespace pexar::daemon {
namespace {

using namespace std::chrono_literals;

// How long a closing thread with nothing to close waits before it ends.
constexpr auto kIdleLinger = 1s;
// How often an idle closing thread looks at copies left waiting behind closes
// that wait; and how soon one started to watch over them first looks.
constexpr auto kWatchEvery = 50ms;
constexpr auto kFirstWatch = 1ms;
// How often a close that waits is interrupted.
constexpr auto kInterruptEvery = 50ms;
// A closing thread's stack: it only closes.
constexpr std::size_t kCloserStack = 64 * 1024;

std::atomic<std::uint64_t> g_handed{0};
std::atomic<std::uint64_t> g_closed{0};
std::atomic<std::uint64_t> g_not_listed{0};

// Set by tests: read and replaced under a lock, as the closing threads run.
using CloseHook = std::function<void(const CopyOwner&, const std::string&)>;
std::mutex g_close_hook_mu;
std::shared_ptr<const CloseHook> g_close_hook;

std::shared_ptr<const CloseHook> close_hook() {
  std::lock_guard lock(g_close_hook_mu);
  return g_close_hook;
}

std::function<void(pid_t, int, bool)>& copy_hook() {
  static std::function<void(pid_t, int, bool)> hook;  // set by tests before calls are made
  return hook;
}

// The link of descriptor `fd` below directory `dir`, in its subdirectory `sub`
// when given ("socket:[INODE]" for a socket): reading a link asks no file
// system. Empty when there is none or it is longer than a socket's.
std::string link_below(int dir, const char* sub, int fd) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%d", sub, fd);
  char target[64];
  const ssize_t n = dir < 0 ? -1 : ::readlinkat(dir, name, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// The link of this process's own descriptor `fd`.
std::string link_of(int fd) {
  static const int own = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return link_below(own, "", fd);
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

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
    made_ = ::timer_create(CLOCK_MONOTONIC, &to_self, &timer_) == 0;
  }
  ~Interrupter() {
    if (made_) ::timer_delete(timer_);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  void arm(bool on) {
    if (!made_ || on == armed_) return;
    armed_ = on;
    const auto every = on ? std::chrono::nanoseconds(kInterruptEvery) : std::chrono::nanoseconds(0);
    const timespec t{static_cast<time_t>(every.count() / 1000000000), static_cast<long>(every.count() % 1000000000)};
    const itimerspec spec{t, t};
    ::timer_settime(timer_, 0, &spec, nullptr);
  }

 private:
  static int signal() { return SIGRTMIN + 6; }
  timer_t timer_{};
  bool made_ = false;
  bool armed_ = false;
};

// This thread under SCHED_FIFO at the lowest priority from begin() to end(),
// where the system lets it: no task of an ordinary class preempts it meanwhile.
// It goes back to the class it was in, its nice value kept. A thread in a
// real-time class already, or refused one, stays as it is.
class Unpreempted {
 public:
  explicit Unpreempted(bool on) {
    if (on) begin();
  }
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

struct OwnerHash {
  std::size_t operator()(const CopyOwner& o) const { return o.hash(); }
};

// A copy given to the closing threads, with its place.
struct Handed {
  int fd;
  CopyPlace place;
};

// The copies a thread has let go of and not handed over yet (CloseTogether).
thread_local std::vector<Handed> t_together;
thread_local int t_together_depth = 0;

// The places of the open copies, by owner (see the bounds in the header):
// taken before a copy is made, given back once its close has returned; the
// closes under way among them. Used under the closing threads' lock.
class Places {
 public:
  // Why `owner` may take no place: closes under way at its bound, or at all's.
  std::optional<std::string> refusal(const CopyOwner& owner) const {
    if (all_.closing >= kMaxClosing) return closing_too_long(std::nullopt);
    if (at_own_bound(owner)) return closing_too_long(owner);
    return std::nullopt;
  }
  // Takes a place for `owner`, unless its open copies or all are at their bound.
  bool take(const CopyOwner& owner) {
    Counts& mine = counts_[owner];
    if (mine.open >= kMaxOpenPerOwner || all_.open >= kMaxOpen) {
      if (mine.open == 0) counts_.erase(owner);
      return false;
    }
    ++mine.open;
    ++all_.open;
    return true;
  }
  void give_back(const CopyOwner& owner) {
    --all_.open;
    auto it = counts_.find(owner);
    if (--it->second.open == 0) counts_.erase(it);
  }
  // Whether a close of a copy of `owner`'s may begin.
  bool may_close(const CopyOwner& owner) const { return all_.closing < kMaxClosing && !at_own_bound(owner); }
  void begin_close(const CopyOwner& owner) {
    ++counts_.at(owner).closing;
    ++all_.closing;
  }
  void end_close(const CopyOwner& owner) {
    --counts_.at(owner).closing;
    --all_.closing;
  }
  // Why `owner` got no place in time: the open copies at the bound it met.
  std::string waiting_too_long(const CopyOwner& owner) const {
    auto mine = counts_.find(owner);
    const bool own = mine != counts_.end() && mine->second.open >= kMaxOpenPerOwner;
    return std::to_string(own ? mine->second.open : all_.open) + " descriptors copied from " +
           (own ? owner.describe() : std::string("other processes")) + " are still waiting to be closed";
  }
  CopyCounts counts(const std::optional<CopyOwner>& owner, std::size_t waiting) const {
    if (!owner) return CopyCounts{all_.open, all_.closing, waiting};
    auto it = counts_.find(*owner);
    return it == counts_.end() ? CopyCounts{0, 0, waiting} : CopyCounts{it->second.open, it->second.closing, waiting};
  }

 private:
  struct Counts {
    std::size_t open = 0;     // in use, waiting to be closed, or closing
    std::size_t closing = 0;  // closes under way
  };

  bool at_own_bound(const CopyOwner& owner) const {
    if (!owner.bounded()) return false;
    auto it = counts_.find(owner);
    return it != counts_.end() && it->second.closing >= kMaxClosingPerOwner;
  }

  std::string closing_too_long(const std::optional<CopyOwner>& owner) const {
    const std::size_t n = owner ? counts_.at(*owner).closing : all_.closing;
    return std::to_string(n) + " closes of descriptors copied from " +
           (owner ? owner->describe() : std::string("other processes")) + " have not returned";
  }

  std::unordered_map<CopyOwner, Counts, OwnerHash> counts_;  // by owner, while it has copies open
  Counts all_;
};

}  // namespace

// The threads that close the copies handed over, and the places they give
// back. A closing thread only closes: it takes the next copy waiting (the
// owners with copies waiting take turns), closes it, and gives its place back.
//
// One closing thread at a time gets through the copies waiting while its
// closes return. Another is woken (or started) only when none can: every
// thread inside a close is asleep there, waiting on something (an honest close
// of a copy does not sleep). A thread that takes a copy while more wait, with
// no thread idle, starts one that watches over them (kWatchEvery), so that
// copies never wait long behind a close that sleeps however few checks come.
class ClosingThreads {
 public:
  Result<CopyPlace> take_place(CopyOwner owner) {
    std::unique_lock lock(mu_);
    const auto limit = std::chrono::steady_clock::now() + kOpenWaitLimit;
    for (;;) {
      if (auto why = places_.refusal(owner)) return Error::message(*why);
      if (places_.take(owner)) return CopyPlace(owner);
      // The places are held by copies in use or waiting for a closing thread:
      // this thread's own first.
      hand_locked(t_together);
      get_going();
      const auto now = std::chrono::steady_clock::now();
      if (now >= limit) return Error::message(places_.waiting_too_long(owner));
      returned_.wait_until(lock, std::min(now + kWatchEvery, limit));
    }
  }

  // Place `owner`'s given back: its copy closed, or none made.
  void give_back(const CopyOwner& owner) {
    {
      std::lock_guard lock(mu_);
      places_.give_back(owner);
    }
    returned_.notify_all();
  }

  // Copies to close; `copies` is left empty.
  void hand(std::vector<Handed>& copies) {
    std::lock_guard lock(mu_);
    hand_locked(copies);
  }

  CopyCounts counts(const std::optional<CopyOwner>& owner) {
    std::lock_guard lock(mu_);
    auto lane = owner ? lanes_.find(*owner) : lanes_.end();
    return places_.counts(owner, !owner ? waiting_ : lane == lanes_.end() ? 0 : lane->second.size());
  }
  // Tests.
  void hold_back(bool on) {
    std::lock_guard lock(mu_);
    held_back_ = on;
    get_going();
  }
  void fail_starts(std::size_t n) {
    std::lock_guard lock(mu_);
    failing_starts_ = n;
  }

 private:
  // One closing thread, as the others see it.
  struct Closer {
    int stat = -1;                // its /proc stat, to see whether it sleeps
    bool in_close = false;
    std::uint64_t close = 0;      // the closes it began
    std::uint64_t asleep_in = 0;  // the close it was last found asleep in
  };

  // Whether a closing thread may take a copy now.
  bool takeable() const {
    if (held_back_) return false;
    for (const CopyOwner& owner : turns_)
      if (places_.may_close(owner)) return true;
    return false;
  }

  // The next copy to close, by the owners' turns.
  Handed take_next() {
    for (std::size_t n = turns_.size(); n > 0; --n) {
      const CopyOwner owner = turns_.front();
      turns_.pop_front();
      if (!places_.may_close(owner)) {
        turns_.push_back(owner);
        continue;
      }
      auto lane = lanes_.find(owner);
      Handed next = std::move(lane->second.front());
      lane->second.pop_front();
      if (lane->second.empty()) {
        lanes_.erase(lane);
      } else {
        turns_.push_back(owner);
      }
      --waiting_;
      places_.begin_close(owner);
      return next;
    }
    return Handed{-1, CopyPlace()};  // not reached: called when takeable()
  }

  void hand_locked(std::vector<Handed>& copies) {
    for (Handed& h : copies) {
      auto& lane = lanes_[h.place.owner()];
      if (lane.empty()) turns_.push_back(h.place.owner());
      lane.push_back(std::move(h));
      ++waiting_;
    }
    g_handed.fetch_add(copies.size(), std::memory_order_relaxed);
    copies.clear();
    get_going();
  }

  // Whether thread `c`, inside a close, sleeps there (its state S or D);
  // taken as asleep when its state cannot be read.
  static bool asleep(const Closer& c) {
    char stat[512];
    const ssize_t n = ::pread(c.stat, stat, sizeof stat - 1, 0);
    if (n <= 0) return true;
    stat[n] = '\0';
    const char* end = std::strrchr(stat, ')');
    return !end || end[1] != ' ' || end[2] == 'S' || end[2] == 'D';
  }

  // Whether a closing thread gets on with the copies waiting by itself: one
  // between two closes, or inside a close that runs. A thread found asleep in
  // a close is not looked at again until its next.
  bool one_gets_on() {
    if (looping_ > 0 || woken_ > 0) return true;
    for (Closer& c : closers_) {
      if (!c.in_close || c.asleep_in == c.close) continue;
      if (!asleep(c)) return true;
      c.asleep_in = c.close;
    }
    return false;
  }

  // Sees that a closing thread gets to the copies waiting: an idle one woken,
  // or one started, when none gets on by itself.
  void get_going() {
    if (!takeable() || one_gets_on()) return;
    if (idle_ > 0) {
      ++woken_;
      work_.notify_one();
      return;
    }
    start(true);
  }

  // Starts a closing thread: one that takes a copy at once (`to_work`), or one
  // that first waits idle. Whether it started; a failure is logged, once until
  // a thread starts again, and the copies stay waiting for the next thread.
  bool start(bool to_work) {
    int failed = 0;
    if (failing_starts_ > 0) {
      --failing_starts_;
      failed = EAGAIN;
    }
    pthread_attr_t attr;
    if (!failed && (failed = ::pthread_attr_init(&attr)) == 0) {
      ::pthread_attr_setstacksize(&attr, kCloserStack);
      ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      failed = ::pthread_create(
          &thread, &attr,
          [](void* self) -> void* {
            ::pthread_setname_np(::pthread_self(), "pexar-closer");
            static_cast<ClosingThreads*>(self)->run();
            return nullptr;
          },
          this);
      ::pthread_attr_destroy(&attr);
    }
    if (failed) {
      if (!start_failed_)
        log::write_syslog(4, "failed to start a thread to close copied descriptors (" + Error::os(failed).message() +
                                 "): " + std::to_string(waiting_) + " wait to be closed");
      start_failed_ = true;
      return false;
    }
    start_failed_ = false;
    ++idle_;  // counted as idle until it runs
    if (to_work) ++woken_;
    return true;
  }

  void run() {
    Interrupter interrupter;
    const int stat = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    std::unique_lock lock(mu_);
    Closer& me = closers_.emplace_back();
    const auto mine = std::prev(closers_.end());
    me.stat = stat;
    // Started idle: woken to work, or watching over the copies waiting, which
    // a thread that has just taken one up leaves, and soon looked at: that
    // thread's close may wait.
    bool idle = true;
    bool first_watch = true;
    bool took_over = false;  // took a copy up on finding every close asleep
    for (;;) {
      if (idle) {
        const bool lingering = waiting_ == 0;
        const auto watch = first_watch ? std::chrono::milliseconds(kFirstWatch) : kWatchEvery;
        first_watch = false;
        const bool woken = work_.wait_for(lock, lingering ? kIdleLinger : watch, [&] { return woken_ > 0; });
        took_over = !woken;
        if (woken) {
          --woken_;
        } else if (!takeable() || one_gets_on()) {
          if (!lingering || waiting_ > 0) continue;  // watching on
          break;                                     // nothing to close for a while: this thread ends
        }
        --idle_;
        ++looping_;
        idle = false;
      }
      if (!takeable()) {
        interrupter.arm(false);
        --looping_;
        ++idle_;
        idle = true;
        continue;
      }
      Handed h = take_next();
      if (h.fd < 0) continue;
      --looping_;
      me.in_close = true;
      ++me.close;
      // More wait, and no thread is idle to watch over them while this one
      // closes: one is started for that. Taking over from closes that all
      // sleep, this one starts two: a run of closes that wait (a file put on
      // many numbers) is met by threads doubling at each look, not one a look.
      for (int n = took_over ? 2 : idle_ == 0 ? 1 : 0; n > 0 && takeable(); --n) start(false);
      took_over = false;
      lock.unlock();
      interrupter.arm(true);
      if (const auto hook = close_hook()) (*hook)(h.place.owner(), link_of(h.fd));
      ::close(h.fd);
      g_closed.fetch_add(1, std::memory_order_relaxed);
      const CopyOwner owner = h.place.owner();
      h.place.owner_.reset();
      lock.lock();
      me.in_close = false;
      ++looping_;
      places_.end_close(owner);
      places_.give_back(owner);
      returned_.notify_all();
    }
    --idle_;
    if (me.stat >= 0) ::close(me.stat);
    closers_.erase(mine);
  }

  std::mutex mu_;
  std::condition_variable work_;      // idle closing threads wait here
  std::condition_variable returned_;  // checks waiting for a place wait here
  Places places_;
  std::unordered_map<CopyOwner, std::deque<Handed>, OwnerHash> lanes_;  // the copies waiting, by owner
  std::deque<CopyOwner> turns_;                                         // the owners with copies waiting
  std::size_t waiting_ = 0;
  std::list<Closer> closers_;
  std::size_t idle_ = 0;     // threads waiting for work (or just started)
  std::size_t woken_ = 0;    // of those, woken to work and not yet at it
  std::size_t looping_ = 0;  // threads between two closes
  bool start_failed_ = false;
  bool held_back_ = false;         // tests
  std::size_t failing_starts_ = 0;  // tests
};

namespace {

ClosingThreads& closing_threads() {
  static auto* threads = new ClosingThreads();  // used by its threads until the process ends
  return *threads;
}

void run_copy_hook(int pidfd, int descriptor, bool copied) {
  auto pid = proc::pidfd_process_id(pidfd);
  copy_hook()(pid ? static_cast<pid_t>(*pid) : -1, descriptor, copied);
}

}  // namespace

// Makes the copies a check holds.
struct CopyMaker {
  static SocketCopy make(int fd, CopyPlace place) { return SocketCopy(fd, std::move(place)); }
};

std::string CopyOwner::describe() const {
  switch (kind_) {
    case Kind::User:
      return "processes of uid " + std::to_string(id_);
    case Kind::Namespace:
      return "processes in user namespace " + std::to_string(id_);
    case Kind::BusDaemon:
      break;
  }
  return "the bus daemon";
}

CopyPlace& CopyPlace::operator=(CopyPlace&& o) noexcept {
  if (this != &o) {
    if (owner_) closing_threads().give_back(*owner_);
    owner_ = o.owner_;
    o.owner_.reset();
  }
  return *this;
}

CopyPlace::~CopyPlace() {
  if (owner_) closing_threads().give_back(*owner_);
}

Result<CopyPlace> take_place(CopyOwner owner) { return closing_threads().take_place(owner); }

bool copies_open(const CopyOwner& owner) { return closing_threads().counts(owner).open > 0; }

SocketCopy& SocketCopy::operator=(SocketCopy&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    place_ = std::move(o.place_);
    o.fd_ = -1;
  }
  return *this;
}

void SocketCopy::release() {
  if (fd_ < 0) return;
  std::vector<Handed> one;
  std::vector<Handed>& to = t_together_depth > 0 ? t_together : one;
  to.push_back(Handed{fd_, std::move(place_)});
  fd_ = -1;
  if (to.size() >= kCloseTogether || t_together_depth == 0) closing_threads().hand(to);
}

CloseTogether::CloseTogether() { ++t_together_depth; }

CloseTogether::~CloseTogether() {
  if (--t_together_depth == 0 && !t_together.empty()) closing_threads().hand(t_together);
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
      struct stat top {};
      if (::ioctl(ns.get(), NS_GET_OWNER_UID, &made_by) != 0 || ::fstat(ns.get(), &top) != 0) break;
      return made_by != 0 ? CopyOwner::user(made_by) : CopyOwner::user_namespace(top.st_ino);
    }
    ns = std::move(parent);
  }
  return CopyOwner::user(uid);
}

bool copies_refused(int error) { return error == ENOSYS || error == EPERM || error == EACCES; }

CopyOutcome copy_listed_socket(const proc::ProcessDir& process, int pidfd, int descriptor, std::uint64_t inode,
                               CopyPlace place) {
  CopyOutcome out;
  const std::string listed = "socket:[" + std::to_string(inode) + "]";
  int fd = -1;
  int error = 0;
  {
    // Where others choose what is on the number, it is read once more right
    // before the copy, and no task of an ordinary scheduling class preempts
    // this thread between the two: what can be put on it meanwhile is what
    // lands within the few microseconds the two calls take.
    const bool others_choose = !place.owner().bounded();
    Unpreempted unpreempted(others_choose);
    if (others_choose && link_below(process.fd(), "fd/", descriptor) != listed) return out;
    if (copy_hook()) {
      unpreempted.end();
      run_copy_hook(pidfd, descriptor, false);
      if (others_choose) unpreempted.begin();
    }
    fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
    error = errno;
  }
  if (fd < 0) {
    if (error == EBADF) return out;  // closed since
    out.kind = copies_refused(error) ? CopyOutcome::Kind::Refused : CopyOutcome::Kind::Failed;
    out.error = error;
    return out;
  }
  if (copy_hook()) run_copy_hook(pidfd, descriptor, true);
  // pidfd_getfd gives the copy close-on-exec. The link first: only once it names
  // the socket listed is the copy asked anything, and then only as a socket.
  SocketCopy copy = CopyMaker::make(fd, std::move(place));
  if (link_of(fd) != listed) {
    g_not_listed.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  if (socket_option(fd, SO_DOMAIN) != AF_UNIX) {
    out.kind = CopyOutcome::Kind::OtherSocket;
    return out;
  }
  out.kind = CopyOutcome::Kind::Socket;
  out.copy = std::move(copy);
  return out;
}

void set_copy_hook_for_tests(std::function<void(pid_t, int, bool)> hook) { copy_hook() = std::move(hook); }

void set_close_hook_for_tests(std::function<void(const CopyOwner&, const std::string&)> hook) {
  std::lock_guard lock(g_close_hook_mu);
  g_close_hook = hook ? std::make_shared<const CloseHook>(std::move(hook)) : nullptr;
}

CopyCounts copy_counts(const std::optional<CopyOwner>& owner) { return closing_threads().counts(owner); }

ClosingCounts closing_counts() {
  return ClosingCounts{g_handed.load(std::memory_order_relaxed), g_closed.load(std::memory_order_relaxed),
                       g_not_listed.load(std::memory_order_relaxed)};
}

void hold_closing_for_tests(bool on) { closing_threads().hold_back(on); }

void fail_closing_thread_starts_for_tests(std::size_t n) { closing_threads().fail_starts(n); }

}  // namespace pexar::daemon
