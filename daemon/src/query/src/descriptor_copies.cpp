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

// A close of one owner's copies under way this long is taken as held (on a
// file system that does not answer, a pipe's lock, a long lock list): another
// closing thread of that owner's may begin beside the closes under way once
// the latest of them has been under way that long, so that an owner's held
// closes grow by one each kHeldAfter, up to its bound. Other owners' copies
// never wait for them: each owner's closes go on beside the others'. A check
// waiting for a place looks this often whether one may begin.
constexpr auto kHeldAfter = 10ms;
// Sockets whose close of kCloseFloor or more is remembered, at most.
constexpr std::size_t kRemembered = 4096;
// How often a close under way is interrupted.
constexpr auto kInterruptEvery = 50ms;
// A closing thread's stack: it only closes.
constexpr std::size_t kCloserStack = 64 * 1024;
// How long a closing thread with nothing to close waits for more of its
// owner's copies before it ends: a check hands its copies over in several
// batches (kCloseTogether), and a thread started for each would cost the check
// more than the closes do.
constexpr auto kLinger = 1s;
// Copies a thread hands to the closing threads at once (CloseTogether).
constexpr std::size_t kCloseTogether = 32;

#ifdef PEXAR_TEST_SEAMS
std::atomic<std::uint64_t> g_handed{0};
std::atomic<std::uint64_t> g_closed{0};
std::atomic<std::uint64_t> g_not_listed{0};
std::atomic<std::uint64_t> g_waiting{0};
#endif

// The processor time the calling thread has taken.
std::chrono::microseconds thread_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(t.tv_sec) +
                                                               std::chrono::nanoseconds(t.tv_nsec));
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

// Interrupts, while it lives, whatever the calling thread waits for
// interruptibly: a signal every kInterruptEvery, whose handler does nothing. A
// close that waits out the linger of a socket ends at the first (the socket is
// closed all the same, in the background); a wait that no signal ends goes on.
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
    const auto every = std::chrono::nanoseconds(kInterruptEvery).count();
    const timespec t{static_cast<time_t>(every / 1000000000), static_cast<long>(every % 1000000000)};
    const itimerspec spec{t, t};
    if (made_) ::timer_settime(timer_, 0, &spec, nullptr);
  }
  ~Interrupter() {
    if (made_) ::timer_delete(timer_);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  static int signal() { return SIGRTMIN + 6; }
  timer_t timer_{};
  bool made_ = false;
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

class ClosingThreads;
namespace {
ClosingThreads& closing_threads();
}  // namespace

// The places of the open copies, and the threads that close them.
//
// The tallies by owner and of all are the sums of the open copies' charges
// (CopyPlace), changed only with a charge (count): one rule per bound,
// `closing_bound` for closes under way, `no_room` for the time open copies
// take to close.
//
// An owner's copies handed over wait in its own queue for its own closing
// threads, each of which closes them one after another and ends once it has
// had none it may close for kLinger. One runs while the owner's closes return;
// another begins beside the closes under way once the latest has been under
// way kHeldAfter, up to the owner's bound of closes under way: no owner's
// copies wait behind another owner's closes. Whether one may begin is looked
// at (get_going) as copies are handed over, every kHeldAfter while a check
// waits for a place, and each time the look at connections let go of counts
// its owner's open copies (open_copies); nothing else watches for it.
class ClosingThreads {
 public:
  Result<CopyPlace> take_place(const CopyOwner& owner, std::uint64_t inode, Wait wait) {
    const auto deadline = CheckDeadline::get();
    std::unique_lock lock(mu_);
    auto remembered = long_closes_.find(inode);
    const auto cost = std::max<std::chrono::microseconds>(
        kCloseFloor, remembered == long_closes_.end() ? 0us : remembered->second);
    if (cost > kMaxCloseTimePerOwner)
      return Error::message("a descriptor copied from " + owner.describe() + " takes " + ms(cost) +
                            " ms to close, more than the " + ms(kMaxCloseTimePerOwner) +
                            " ms that owner's open copies may take in all");
    for (;;) {
      if (auto why = refusal(owner)) return Error::message(*why);
      auto full = no_room(owner, cost);
      if (!full) {
        CopyPlace place(owner, cost);
        count(place, 1);
        return place;
      }
      // The places are held by copies in use or waiting for a closing thread:
      // this thread's own are handed over first.
      hand_locked(t_together);
      const auto now = Clock::now();
      if (wait == Wait::Not) return Error::message(*full);
      if (now >= deadline) return CheckDeadline::ran_out("before a copy found room: " + *full);
      for (auto& entry : owners_) get_going(entry, now);
      PEXAR_SEAM(g_waiting.fetch_add(1, std::memory_order_relaxed));
      returned_.wait_until(lock, std::min(now + kHeldAfter, deadline));
      PEXAR_SEAM(g_waiting.fetch_sub(1, std::memory_order_relaxed));
    }
  }

  // Place `place` given back: its copy closed, or none made.
  void give_back(CopyPlace& place) {
    {
      std::lock_guard lock(mu_);
      end(place);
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
    auto it = owners_.find(owner);
    if (it == owners_.end()) return 0;
    get_going(*it, Clock::now());
    return it->second.open;
  }

#ifdef PEXAR_TEST_SEAMS
  CopyCounts counts(const std::optional<CopyOwner>& owner) {
    std::lock_guard lock(mu_);
    auto it = owner ? owners_.find(*owner) : owners_.end();
    const Tally& t = !owner ? all_ : it == owners_.end() ? Tally{} : it->second;
    std::size_t threads = 0;
    for (const auto& [o, entry] : owners_) threads += !owner || o == *owner ? entry.threads : 0;
    return CopyCounts{t.open, t.open - t.waiting - t.closing, t.waiting, t.closing, t.cost, threads};
  }

  std::chrono::microseconds close_time_of(std::uint64_t inode) {
    std::lock_guard lock(mu_);
    auto it = long_closes_.find(inode);
    return it == long_closes_.end() ? 0us : it->second;
  }

  void hold_back(bool on) {
    std::lock_guard lock(mu_);
    held_back_ = on;
    for (auto& entry : owners_) get_going(entry, Clock::now());
  }
  void fail_starts(std::size_t n) {
    std::lock_guard lock(mu_);
    failing_starts_ = n;
  }
#endif

 private:
  struct Tally {
    std::size_t open = 0;               // in use, waiting to be closed, or closing
    std::size_t waiting = 0;            // handed over, waiting for a closing thread
    std::size_t closing = 0;            // closes under way
    std::chrono::microseconds cost{0};  // what the open copies' closes are counted to take
  };
  struct Owner : Tally {
    std::deque<Handed> queue;                // its copies waiting, in the order handed over
    std::multiset<Clock::time_point> begun;  // when each close under way began
    std::size_t threads = 0;                 // its closing threads
    std::condition_variable handed;          // its closing threads with nothing to close wait here
  };
  using Entry = std::pair<const CopyOwner, Owner>;

  static std::string ms(std::chrono::microseconds t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
  }

  // Adds charge `place` to its owner's tally and all's (`sign` 1), or takes it
  // out (-1).
  void count(const CopyPlace& place, int sign) {
    Owner& o = owners_[*place.owner_];
    const auto n = static_cast<std::size_t>(sign);  // -1 wraps: subtracts one
    for (Tally* t : {static_cast<Tally*>(&o), &all_}) {
      t->open += n;
      t->cost += sign * place.cost_;
      if (place.state_ == CopyPlace::State::Waiting) t->waiting += n;
      if (place.state_ == CopyPlace::State::Closing) t->closing += n;
    }
  }
  void move(CopyPlace& place, CopyPlace::State to) {
    count(place, -1);
    place.state_ = to;
    count(place, 1);
  }
  // The end of `place`: its copy closed, or none made.
  void end(CopyPlace& place) {
    const CopyOwner owner = *place.owner_;
    count(place, -1);
    place.owner_.reset();
    forget_if_done(owner);
  }
  void forget_if_done(const CopyOwner& owner) {
    auto it = owners_.find(owner);
    if (it != owners_.end() && it->second.open == 0 && it->second.threads == 0) owners_.erase(it);
  }

  // The bound of closes under way: kMaxClosingPerOwner closes of a bounded
  // owner's copies that have not returned, kMaxClosing of all owners'. At it,
  // and until one of those closes returns, one rule does two things:
  // - no check takes a new place of that owner's (at all's: of anyone's): it
  //   is refused at once, whatever room the time bound leaves (`refusal`);
  // - no closing thread of that owner's (at all's: of anyone's) begins another
  //   close (`may_begin`): the copies handed over before wait in their owner's
  //   queue, holding their places and charges, so that what piles up behind
  //   held closes is bounded by the time bound (`no_room`), and the closing
  //   threads by this one.
  // Which bound `owner`, whose tally is `o` (nothing: none yet), is at.
  enum class ClosingBound : std::uint8_t { None, Owners, All };
  ClosingBound closing_bound(const CopyOwner& owner, const Owner* o) const {
    if (all_.closing >= kMaxClosing) return ClosingBound::All;
    if (o && owner.bounded() && o->closing >= kMaxClosingPerOwner) return ClosingBound::Owners;
    return ClosingBound::None;
  }

  // Why `owner` may take no place: closes under way at its bound, or at all's.
  std::optional<std::string> refusal(const CopyOwner& owner) const {
    auto it = owners_.find(owner);
    const Owner* o = it == owners_.end() ? nullptr : &it->second;
    switch (closing_bound(owner, o)) {
      case ClosingBound::None:
        return std::nullopt;
      case ClosingBound::Owners:
        return std::to_string(o->closing) + " closes of descriptors copied from " + owner.describe() +
               " have not returned";
      case ClosingBound::All:
        break;
    }
    return std::to_string(all_.closing) + " closes of descriptors copied from other processes have not returned";
  }

  // Why a copy charged `cost` does not fit: the open copies of `owner`'s, or
  // of all, would take too long to close with it.
  std::optional<std::string> no_room(const CopyOwner& owner, std::chrono::microseconds cost) const {
    auto it = owners_.find(owner);
    const auto mine = it == owners_.end() ? 0us : it->second.cost;
    const bool own = mine + cost > kMaxCloseTimePerOwner;
    if (!own && all_.cost + cost <= kMaxCloseTime) return std::nullopt;
    return "the descriptors copied from " + (own ? owner.describe() : std::string("other processes")) +
           " that are still open take " + ms(own ? mine : all_.cost) + " ms to close";
  }

  // Whether a closing thread of `owner`'s may begin a close now: it has a
  // copy waiting, and neither bound of closes under way holds closes back.
  bool may_begin(const CopyOwner& owner, const Owner& o) const {
    return !held_back_ && !o.queue.empty() && closing_bound(owner, &o) == ClosingBound::None;
  }

  // Starts a closing thread for the owner's copies waiting, unless one is free
  // to take them up (it is woken), none may begin, or its latest close under
  // way is not held yet (kHeldAfter).
  void get_going(Entry& entry, Clock::time_point now) {
    Owner& o = entry.second;
    if (!may_begin(entry.first, o)) return;
    if (o.threads > o.closing) return o.handed.notify_one();
    if (o.closing > 0 && now - *o.begun.rbegin() < kHeldAfter) return;
    start(entry);
  }

  void hand_locked(std::vector<Handed>& copies) {
    const auto now = Clock::now();
    for (Handed& h : copies) {
      move(h.place, CopyPlace::State::Waiting);
      Entry& entry = *owners_.find(h.place.owner());
      entry.second.queue.push_back(std::move(h));
      get_going(entry, now);
    }
    // Copies of others' left waiting by a thread that failed to start: taken
    // up even where a thread started since for another owner's copies (a
    // start that fails again here leaves them waiting for the next look).
    if (left_waiting_) {
      left_waiting_ = false;
      for (auto& entry : owners_) get_going(entry, now);
    }
    PEXAR_SEAM(g_handed.fetch_add(copies.size(), std::memory_order_relaxed));
    copies.clear();
  }

  // Starts a closing thread for `entry`'s owner. A failure is logged, once
  // until a thread starts again, and the copies wait for the next hand-over
  // or check that waits.
  void start(Entry& entry) {
    int failed = 0;
#ifdef PEXAR_TEST_SEAMS
    if (failing_starts_ > 0) {
      --failing_starts_;
      failed = EAGAIN;
    }
#endif
    pthread_attr_t attr;
    if (!failed && (failed = ::pthread_attr_init(&attr)) == 0) {
      ::pthread_attr_setstacksize(&attr, kCloserStack);
      ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      failed = ::pthread_create(
          &thread, &attr,
          [](void* started) -> void* {
            ::pthread_setname_np(::pthread_self(), "pexar-closer");
            closing_threads().run(*static_cast<Entry*>(started));
            return nullptr;
          },
          &entry);
      ::pthread_attr_destroy(&attr);
    }
    if (failed) {
      if (!start_failed_)
        log::write_syslog(4, "failed to start a thread to close copied descriptors (" + Error::os(failed).message() +
                                 "): " + std::to_string(all_.waiting) + " wait to be closed");
      start_failed_ = true;
      left_waiting_ = true;
      return;
    }
    start_failed_ = false;
    ++entry.second.threads;
  }

  // A closing thread of `entry`'s owner: closes its copies one after another
  // while it may, and ends once it has had none it may close for kLinger.
  void run(Entry& entry) {
    const CopyOwner& owner = entry.first;
    Owner& o = entry.second;
    Interrupter interrupter;
    std::unique_lock lock(mu_);
    while (may_begin(owner, o) || o.handed.wait_for(lock, kLinger, [&] { return may_begin(owner, o); })) {
      Handed h = std::move(o.queue.front());
      o.queue.pop_front();
      move(h.place, CopyPlace::State::Closing);
      const auto at = o.begun.insert(Clock::now());
      lock.unlock();
      // What a close takes is the processor time it takes (a lock list's
      // walk): not the time it waits, which a busy machine makes long.
      const auto before = thread_time();
      PEXAR_SEAM(run_close_hook(owner, h.fd));
      ::close(h.fd);
      const auto took = thread_time() - before;
      PEXAR_SEAM(g_closed.fetch_add(1, std::memory_order_relaxed));
      lock.lock();
      o.begun.erase(at);
      learn(h.inode, took);
      end(h.place);
      returned_.notify_all();
    }
    --o.threads;
    forget_if_done(owner);
  }

  // The close of a copy of socket `inode` (0: not the socket listed) took
  // `took`.
  void learn(std::uint64_t inode, std::chrono::microseconds took) {
    if (inode == 0) return;
    if (took < kCloseFloor) {
      long_closes_.erase(inode);
      return;
    }
    if (long_closes_.size() >= kRemembered && long_closes_.count(inode) == 0) long_closes_.erase(long_closes_.begin());
    long_closes_[inode] = took;
  }

  std::mutex mu_;
  std::condition_variable returned_;              // checks waiting for a place wait here
  std::unordered_map<CopyOwner, Owner, OwnerHash> owners_;  // those with copies open or closing threads
  Tally all_;
  // The time the last close of a socket took, by its inode, where it was long.
  std::unordered_map<std::uint64_t, std::chrono::microseconds> long_closes_;
  bool start_failed_ = false;  // logged, until a thread starts
  bool left_waiting_ = false;  // a start failed since the owners were last looked at
#ifdef PEXAR_TEST_SEAMS
  bool held_back_ = false;
  std::size_t failing_starts_ = 0;
#else
  static constexpr bool held_back_ = false;
#endif
};

namespace {

ClosingThreads& closing_threads() {
  static auto* threads = new ClosingThreads();  // used by its threads until the process ends
  return *threads;
}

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
    if (owner_) closing_threads().give_back(*this);
    owner_ = o.owner_;
    cost_ = o.cost_;
    state_ = o.state_;
    o.owner_.reset();
  }
  return *this;
}

CopyPlace::~CopyPlace() {
  if (owner_) closing_threads().give_back(*this);
}

Result<CopyPlace> take_place(const CopyOwner& owner, std::uint64_t inode, Wait wait) {
  return closing_threads().take_place(owner, inode, wait);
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
  // the socket listed is the copy asked anything, and then only as a socket;
  // the close of another file tells nothing of that socket's.
  const bool is_listed = link_of(fd) == listed;
  SocketCopy copy = CopyMaker::make(fd, is_listed ? inode : 0, std::move(place));
  if (!is_listed) {
    PEXAR_SEAM(g_not_listed.fetch_add(1, std::memory_order_relaxed));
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

#ifdef PEXAR_TEST_SEAMS
namespace {

// Set by tests before calls are made.
std::function<void(pid_t, int, CopyStep)> g_copy_hook;
std::function<void(CountStep)> g_count_hook;

// Set by tests, read by each close without a lock: a hook replaced stays alive
// (a closing thread may be running it).
using CloseHook = std::function<void(const CopyOwner&, const std::string&)>;
std::atomic<const CloseHook*> g_close_hook{nullptr};

std::atomic<bool> g_diagnostics_only{false};
std::atomic<bool> g_copy_every_socket{false};

}  // namespace

void set_close_hook_for_tests(std::function<void(const CopyOwner&, const std::string&)> hook) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<const CloseHook>> kept;  // alive while a closing thread may run one
  std::lock_guard lock(mu);
  const CloseHook* set = nullptr;
  if (hook) set = kept.emplace_back(std::make_unique<const CloseHook>(std::move(hook))).get();
  g_close_hook.store(set, std::memory_order_release);
}

void run_close_hook(const CopyOwner& owner, int fd) {
  if (const CloseHook* hook = g_close_hook.load(std::memory_order_acquire)) (*hook)(owner, link_of(fd));
}

CopyCounts copy_counts(const std::optional<CopyOwner>& owner) { return closing_threads().counts(owner); }

ClosingCounts closing_counts() {
  return ClosingCounts{g_handed.load(std::memory_order_relaxed), g_closed.load(std::memory_order_relaxed),
                       g_not_listed.load(std::memory_order_relaxed), g_waiting.load(std::memory_order_relaxed)};
}

std::chrono::microseconds close_time_of(std::uint64_t inode) { return closing_threads().close_time_of(inode); }

void hold_closing_for_tests(bool on) { closing_threads().hold_back(on); }

void fail_closing_thread_starts_for_tests(std::size_t n) { closing_threads().fail_starts(n); }

void examine_sockets_by_diagnostics(bool on) { g_diagnostics_only.store(on, std::memory_order_relaxed); }

bool sockets_examined_by_diagnostics() { return g_diagnostics_only.load(std::memory_order_relaxed); }

void copy_every_bus_daemon_socket(bool on) { g_copy_every_socket.store(on, std::memory_order_relaxed); }

bool every_bus_daemon_socket_copied() { return g_copy_every_socket.load(std::memory_order_relaxed); }

void set_copy_hook_for_tests(std::function<void(pid_t, int, CopyStep)> hook) { g_copy_hook = std::move(hook); }

void set_count_hook_for_tests(std::function<void(CountStep)> hook) { g_count_hook = std::move(hook); }

void run_copy_hook(int pidfd, int descriptor, CopyStep step) {
  if (!g_copy_hook) return;
  auto pid = proc::pidfd_process_id(pidfd);
  g_copy_hook(pid ? static_cast<pid_t>(*pid) : -1, descriptor, step);
}

void run_count_hook(CountStep step) {
  if (g_count_hook) g_count_hook(step);
}
#endif

}  // namespace pexar::daemon
