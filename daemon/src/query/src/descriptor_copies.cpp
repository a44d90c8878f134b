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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pexar/daemon/check_deadline.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include "for_tests.hpp"

namespace pexar::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a closing thread with nothing waiting to be closed stays for the
// next hand-over before it ends.
constexpr auto kIdleLinger = 1s;
// A close of one owner's copies under way this long is taken as held (on a
// file system that does not answer, a pipe's lock, a long lock list): another
// close of that owner's may begin beside the closes under way once the latest
// of them has been under way that long, so that an owner's held closes grow
// by one each kHeldAfter, up to its bound. Other owners' copies never wait
// for them: each owner's closes go on beside the others'.
constexpr auto kHeldAfter = 10ms;
// A close that took this long or longer is remembered with its socket: the
// next copies of that socket are counted to take as long (the bound of the
// time the open copies' closes take).
constexpr auto kLongClose = 1ms;
// Sockets whose long close is remembered, at most.
constexpr std::size_t kRemembered = 4096;
// How often a close under way is interrupted.
constexpr auto kInterruptEvery = 50ms;
// How often a check waiting for a place looks again, besides when a place is
// given back: closes held long enough to let another begin are seen then.
constexpr auto kPlaceLookEvery = 50ms;
// A closing thread's stack: it only closes.
constexpr std::size_t kCloserStack = 64 * 1024;
// Copies a thread hands to the closing threads at once (CloseTogether).
constexpr std::size_t kCloseTogether = 32;

std::atomic<std::uint64_t> g_handed{0};
std::atomic<std::uint64_t> g_closed{0};
std::atomic<std::uint64_t> g_not_listed{0};

// Set by tests, read by each close without a lock: a hook replaced stays alive
// (a closing thread may be running it).
using CloseHook = std::function<void(const CopyOwner&, const std::string&)>;
std::atomic<const CloseHook*> g_close_hook{nullptr};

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

// This thread under SCHED_FIFO at the lowest priority while it lives, where
// the system lets it: no task of an ordinary class preempts it meanwhile. It
// goes back to the class it was in, its nice value kept. A thread in a
// real-time class already, or refused one, stays as it is.
class Unpreempted {
 public:
  explicit Unpreempted(bool on) {
    thread_local bool refused = false;
    if (!on || refused) return;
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
  ~Unpreempted() {
    if (!on_) return;
    const int saved = errno;
    const sched_param none{0};
    ::sched_setscheduler(0, policy_, &none);
    errno = saved;
  }
  Unpreempted(const Unpreempted&) = delete;
  Unpreempted& operator=(const Unpreempted&) = delete;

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
  std::uint64_t inode;
  CopyPlace place;
};

// The copies a thread has let go of and not handed over yet (CloseTogether).
thread_local std::vector<Handed> t_together;
thread_local int t_together_depth = 0;

}  // namespace

// The places of the open copies, and the threads that close them.
//
// Every owner with copies waiting has them closed beside every other's: a
// closing thread takes the next copy of the owners whose turn it is and that
// may begin a close now (one at a time each, more only beside closes held
// long: kHeldAfter), closes it and gives its place back; another thread is
// woken or started whenever more owners may begin a close than threads are
// free to. So no owner's copies wait behind another's closes, and the threads
// one owner's closes bring about stay within its bound of closes under way.
// A thread with nothing it may close ends: at once when copies wait that none
// may begin, after kIdleLinger when none wait.
class ClosingThreads {
 public:
  Result<CopyPlace> take_place(const CopyOwner& owner, std::uint64_t inode) {
    const auto deadline = CheckDeadline::get();
    std::unique_lock lock(mu_);
    auto remembered = long_closes_.find(inode);
    const std::chrono::microseconds cost = remembered == long_closes_.end() ? 0us : remembered->second;
    for (;;) {
      if (auto why = refusal(owner)) return Error::message(*why);
      Owner& o = owners_[owner];
      if (has_room(o, cost)) {
        ++o.open;
        ++all_.open;
        o.cost += cost;
        all_.cost += cost;
        return CopyPlace(owner, cost);
      }
      if (o.open == 0) owners_.erase(owner);
      // The places are held by copies in use or waiting for a closing thread:
      // this thread's own first.
      hand_locked(t_together);
      const auto now = Clock::now();
      if (now >= deadline) return Error::message(waiting_too_long(owner, cost));
      returned_.wait_until(lock, std::min(now + kPlaceLookEvery, deadline));
    }
  }

  // Place `owner`'s given back: its copy closed, or none made.
  void give_back(const CopyOwner& owner, std::chrono::microseconds cost) {
    {
      std::lock_guard lock(mu_);
      release(owner, cost);
    }
    returned_.notify_all();
  }

  // Copies to close; `copies` is left empty.
  void hand(std::vector<Handed>& copies) {
    std::lock_guard lock(mu_);
    hand_locked(copies);
  }

  std::size_t open(const CopyOwner& owner) {
    std::lock_guard lock(mu_);
    get_going(Clock::now());
    auto it = owners_.find(owner);
    return it == owners_.end() ? 0 : it->second.open;
  }

  CopyCounts counts(const std::optional<CopyOwner>& owner) {
    std::lock_guard lock(mu_);
    if (!owner) return CopyCounts{all_.open, all_.closing, waiting_};
    auto it = owners_.find(*owner);
    if (it == owners_.end()) return CopyCounts{};
    return CopyCounts{it->second.open, it->second.closing, it->second.waiting.size()};
  }

  std::chrono::microseconds close_time_of(std::uint64_t inode) {
    std::lock_guard lock(mu_);
    auto it = long_closes_.find(inode);
    return it == long_closes_.end() ? 0us : it->second;
  }

  // Tests.
  void hold_back(bool on) {
    std::lock_guard lock(mu_);
    held_back_ = on;
    get_going(Clock::now());
  }
  void fail_starts(std::size_t n) {
    std::lock_guard lock(mu_);
    failing_starts_ = n;
  }

 private:
  struct Tally {
    std::size_t open = 0;               // in use, waiting to be closed, or closing
    std::size_t closing = 0;            // closes under way
    std::chrono::microseconds cost{0};  // what the open copies' closes are counted to take
  };
  struct Owner : Tally {
    std::deque<Handed> waiting;
    std::multiset<Clock::time_point> begun;  // when each close under way began
  };

  bool at_own_bound(const CopyOwner& owner) const {
    if (!owner.bounded()) return false;
    auto it = owners_.find(owner);
    return it != owners_.end() && it->second.closing >= kMaxClosingPerOwner;
  }

  // Why `owner` may take no place: closes under way at its bound, or at all's.
  std::optional<std::string> refusal(const CopyOwner& owner) const {
    const bool all = all_.closing >= kMaxClosing;
    if (!all && !at_own_bound(owner)) return std::nullopt;
    const std::size_t n = all ? all_.closing : owners_.at(owner).closing;
    return std::to_string(n) + " closes of descriptors copied from " +
           (all ? std::string("other processes") : owner.describe()) + " have not returned";
  }

  // Whether a copy counted to take `cost` to close fits beside owner `o`'s
  // open copies and all.
  bool has_room(const Owner& o, std::chrono::microseconds cost) const {
    if (o.open >= kMaxOpenPerOwner || all_.open >= kMaxOpen) return false;
    if (cost == 0us || o.cost == 0us) return true;
    return o.cost + cost <= kMaxCloseTimePerOwner && all_.cost + cost <= kMaxCloseTime;
  }

  // Why `owner` got no place in time for a copy counted to take `cost`.
  std::string waiting_too_long(const CopyOwner& owner, std::chrono::microseconds cost) const {
    auto it = owners_.find(owner);
    const Tally mine = it == owners_.end() ? Tally{} : static_cast<const Tally&>(it->second);
    if (mine.open >= kMaxOpenPerOwner || all_.open >= kMaxOpen) {
      const bool own = mine.open >= kMaxOpenPerOwner;
      return std::to_string(own ? mine.open : all_.open) + " descriptors copied from " +
             (own ? owner.describe() : std::string("other processes")) + " are still waiting to be closed";
    }
    const bool own = mine.cost + cost > kMaxCloseTimePerOwner;
    return "the descriptors copied from " + (own ? owner.describe() : std::string("other processes")) +
           " that are still open take " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(own ? mine.cost : all_.cost).count()) +
           " ms to close";
  }

  void release(const CopyOwner& owner, std::chrono::microseconds cost) {
    Owner& o = owners_.at(owner);
    --o.open;
    --all_.open;
    o.cost -= cost;
    all_.cost -= cost;
    if (o.open == 0) owners_.erase(owner);
  }

  // When owner `o` may begin a close: now (or earlier), once its latest close
  // under way is held, or never before one returns (at a bound, held back).
  std::optional<Clock::time_point> may_begin_at(const CopyOwner& owner, const Owner& o) const {
    if (held_back_ || o.waiting.empty() || all_.closing >= kMaxClosing || at_own_bound(owner)) return std::nullopt;
    if (o.closing == 0) return Clock::time_point::min();
    return *o.begun.rbegin() + kHeldAfter;
  }
  bool may_begin(const CopyOwner& owner, const Owner& o, Clock::time_point now) const {
    const auto at = may_begin_at(owner, o);
    return at && *at <= now;
  }

  // The next time an owner whose copies wait may begin a close beside those
  // it has under way; nothing when none will before a close returns.
  std::optional<Clock::time_point> next_look(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const CopyOwner& owner : turns_) {
      const auto at = may_begin_at(owner, owners_.at(owner));
      if (at && *at > now && (!next || *at < *next)) next = at;
    }
    return next;
  }

  // The owners whose copies wait that may begin a close now.
  std::size_t ready(Clock::time_point now) const {
    std::size_t n = 0;
    for (const CopyOwner& owner : turns_)
      if (may_begin(owner, owners_.at(owner), now)) ++n;
    return n;
  }

  // Sees that as many threads come to the copies waiting as owners may begin
  // a close (idle ones woken, more started), and that one looks out for an
  // owner that may begin one later, beside a close of its that is held.
  void get_going(Clock::time_point now) {
    for (std::size_t wanted = ready(now); looking_ + woken_ < wanted;) {
      if (!wake_or_start()) return;
    }
    if (!looker_ && looking_ + woken_ == 0 && next_look(now)) wake_or_start();
  }

  bool wake_or_start() {
    if (idle_ <= woken_) return start();
    ++woken_;
    work_.notify_one();
    return true;
  }

  void hand_locked(std::vector<Handed>& copies) {
    for (Handed& h : copies) {
      Owner& o = owners_.at(h.place.owner());
      if (o.waiting.empty()) turns_.push_back(h.place.owner());
      o.waiting.push_back(std::move(h));
      ++waiting_;
    }
    g_handed.fetch_add(copies.size(), std::memory_order_relaxed);
    copies.clear();
    get_going(Clock::now());
  }

  // Takes the next copy by the owners' turns, of one that may begin a close,
  // and begins its close; false when there is none.
  bool take_next(Clock::time_point now, Handed& next) {
    for (std::size_t n = turns_.size(); n > 0; --n) {
      const CopyOwner owner = turns_.front();
      turns_.pop_front();
      Owner& o = owners_.at(owner);
      if (!may_begin(owner, o, now)) {
        turns_.push_back(owner);
        continue;
      }
      next = std::move(o.waiting.front());
      o.waiting.pop_front();
      if (!o.waiting.empty()) turns_.push_back(owner);
      --waiting_;
      ++o.closing;
      ++all_.closing;
      o.begun.insert(now);
      return true;
    }
    return false;
  }

  // The close of `h`, begun at `began`, has returned after `took`.
  void end_close(Handed& h, Clock::time_point began, std::chrono::microseconds took) {
    const CopyOwner owner = h.place.owner();
    Owner& o = owners_.at(owner);
    --o.closing;
    --all_.closing;
    o.begun.erase(o.begun.find(began));
    if (took >= kLongClose) {
      if (long_closes_.size() >= kRemembered && long_closes_.count(h.inode) == 0)
        long_closes_.erase(long_closes_.begin());
      long_closes_[h.inode] = took;
    } else {
      long_closes_.erase(h.inode);
    }
    release(owner, h.place.cost_);
    h.place.owner_.reset();
  }

  // Starts a closing thread, which first looks for a copy it may close.
  // Whether it started; a failure is logged, once until a thread starts again,
  // and the copies stay waiting for the next hand-over or check that waits.
  bool start() {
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
    ++looking_;
    return true;
  }

  void run() {
    Interrupter interrupter;
    std::unique_lock lock(mu_);
    for (;;) {
      Handed h{-1, 0, CopyPlace()};
      const auto now = Clock::now();
      if (take_next(now, h)) {
        --looking_;
        get_going(now);  // more owners may begin a close: another thread for them
        lock.unlock();
        interrupter.arm(true);
        if (const CloseHook* hook = g_close_hook.load(std::memory_order_acquire)) (*hook)(h.place.owner(), link_of(h.fd));
        ::close(h.fd);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - now);
        g_closed.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        ++looking_;
        end_close(h, now, took);
        returned_.notify_all();
        continue;
      }
      interrupter.arm(false);
      if (woken_ > 0) {
        // A wake-up meant for a thread free to look: this one has looked.
        --woken_;
        continue;
      }
      // Nothing it may close now. It looks out for the next owner that may
      // begin a close beside one held, where no other thread does; it stays
      // a while for the next hand-over where nothing waits; else it ends.
      const auto look = looker_ ? std::nullopt : next_look(now);
      if (waiting_ > 0 && !look) break;
      --looking_;
      ++idle_;
      looker_ = look.has_value();
      const auto woken = [&] { return woken_ > 0; };
      const bool came = look ? work_.wait_until(lock, *look, woken) : work_.wait_for(lock, kIdleLinger, woken);
      if (look) looker_ = false;
      --idle_;
      ++looking_;
      if (came) {
        --woken_;
      } else if (!look) {
        break;
      }
    }
    --looking_;
  }

  std::mutex mu_;
  std::condition_variable work_;      // idle closing threads wait here
  std::condition_variable returned_;  // checks waiting for a place wait here
  std::unordered_map<CopyOwner, Owner, OwnerHash> owners_;  // those with copies open
  Tally all_;
  std::deque<CopyOwner> turns_;  // the owners with copies waiting, in turn
  std::size_t waiting_ = 0;
  // The time the last close of a socket took, by its inode, where it was long.
  std::unordered_map<std::uint64_t, std::chrono::microseconds> long_closes_;
  std::size_t idle_ = 0;     // threads waiting for work
  std::size_t woken_ = 0;    // wake-ups for idle threads not yet taken up
  std::size_t looking_ = 0;  // threads about to look for a copy (started, or between two closes)
  bool looker_ = false;      // an idle thread waits for the next_look
  bool start_failed_ = false;
  bool held_back_ = false;          // tests
  std::size_t failing_starts_ = 0;  // tests
};

namespace {

ClosingThreads& closing_threads() {
  static auto* threads = new ClosingThreads();  // used by its threads until the process ends
  return *threads;
}

std::atomic<bool> g_diagnostics_only{false};     // set by tests
std::atomic<bool> g_copy_every_socket{false};    // set by tests

}  // namespace

// Makes the copies a check holds.
struct CopyMaker {
  static SocketCopy make(int fd, std::uint64_t inode, CopyPlace place) {
    return SocketCopy(fd, inode, std::move(place));
  }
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
    if (owner_) closing_threads().give_back(*owner_, cost_);
    owner_ = o.owner_;
    cost_ = o.cost_;
    o.owner_.reset();
  }
  return *this;
}

CopyPlace::~CopyPlace() {
  if (owner_) closing_threads().give_back(*owner_, cost_);
}

Result<CopyPlace> take_place(const CopyOwner& owner, std::uint64_t inode) {
  return closing_threads().take_place(owner, inode);
}

std::size_t open_copies(const CopyOwner& owner) { return closing_threads().open(owner); }

SocketCopy& SocketCopy::operator=(SocketCopy&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    inode_ = o.inode_;
    place_ = std::move(o.place_);
    o.fd_ = -1;
  }
  return *this;
}

void SocketCopy::release() {
  if (fd_ < 0) return;
  std::vector<Handed> one;
  std::vector<Handed>& to = t_together_depth > 0 ? t_together : one;
  to.push_back(Handed{fd_, inode_, std::move(place_)});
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

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

CopyOutcome copy_listed_socket(const proc::ProcessDir& process, int pidfd, int descriptor, std::uint64_t inode,
                               CopyPlace place, Numbers numbers) {
  CopyOutcome out;
  const std::string listed = "socket:[" + std::to_string(inode) + "]";
  const bool chosen_by_others = numbers == Numbers::ChosenByOthers;
  PEXAR_SEAM(run_copy_hook(pidfd, descriptor, CopyStep::Before));
  int fd = -1;
  int error = 0;
  {
    // Where others choose what is on the number, it is read once more right
    // before the copy, and no task of an ordinary scheduling class preempts
    // this thread between the two: what can be put on it meanwhile is what
    // lands within the few microseconds the two calls take.
    Unpreempted unpreempted(chosen_by_others);
    if (chosen_by_others) {
      if (link_below(process.fd(), "fd/", descriptor) != listed) return out;
      PEXAR_SEAM(run_copy_hook(pidfd, descriptor, CopyStep::InWindow));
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
  PEXAR_SEAM(run_copy_hook(pidfd, descriptor, CopyStep::Copied));
  // pidfd_getfd gives the copy close-on-exec. The link first: only once it names
  // the socket listed is the copy asked anything, and then only as a socket.
  SocketCopy copy = CopyMaker::make(fd, inode, std::move(place));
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

void set_close_hook_for_tests(std::function<void(const CopyOwner&, const std::string&)> hook) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<const CloseHook>> kept;  // alive while a closing thread may run one
  std::lock_guard lock(mu);
  const CloseHook* set = nullptr;
  if (hook) set = kept.emplace_back(std::make_unique<const CloseHook>(std::move(hook))).get();
  g_close_hook.store(set, std::memory_order_release);
}

CopyCounts copy_counts(const std::optional<CopyOwner>& owner) { return closing_threads().counts(owner); }

ClosingCounts closing_counts() {
  return ClosingCounts{g_handed.load(std::memory_order_relaxed), g_closed.load(std::memory_order_relaxed),
                       g_not_listed.load(std::memory_order_relaxed)};
}

std::chrono::microseconds close_time_of(std::uint64_t inode) { return closing_threads().close_time_of(inode); }

void hold_closing_for_tests(bool on) { closing_threads().hold_back(on); }

void fail_closing_thread_starts_for_tests(std::size_t n) { closing_threads().fail_starts(n); }

void examine_sockets_by_diagnostics(bool on) { g_diagnostics_only.store(on, std::memory_order_relaxed); }

bool sockets_examined_by_diagnostics() { return g_diagnostics_only.load(std::memory_order_relaxed); }

void copy_every_bus_daemon_socket(bool on) { g_copy_every_socket.store(on, std::memory_order_relaxed); }

bool every_bus_daemon_socket_copied() { return g_copy_every_socket.load(std::memory_order_relaxed); }

#ifdef PEXAR_TEST_SEAMS
namespace {

std::function<void(pid_t, int, CopyStep)>& copy_hook() {
  static std::function<void(pid_t, int, CopyStep)> hook;  // set by tests before calls are made
  return hook;
}

std::function<void()>& count_hook() {
  static std::function<void()> hook;  // set by tests before calls are made
  return hook;
}

}  // namespace

void set_copy_hook_for_tests(std::function<void(pid_t, int, CopyStep)> hook) { copy_hook() = std::move(hook); }

void set_count_hook_for_tests(std::function<void()> hook) { count_hook() = std::move(hook); }

void run_copy_hook(int pidfd, int descriptor, CopyStep step) {
  if (!copy_hook()) return;
  auto pid = proc::pidfd_process_id(pidfd);
  copy_hook()(pid ? static_cast<pid_t>(*pid) : -1, descriptor, step);
}

void run_count_hook() {
  if (count_hook()) count_hook()();
}
#endif

}  // namespace pexar::daemon
