#include "driver_drain.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <pexar/log/syslog.hpp>

namespace pexar::daemon {

// One connection handed to the drain thread.
struct DrainEntry {
  // Held by the owner for each use of the connection, and by the drain thread
  // for each reading of it.
  std::mutex mu;
  // Guarded by mu: the connection; null once taken back (or never handed over).
  sd_bus* bus = nullptr;
  // A duplicate of the connection's socket, in the drain thread's epoll set
  // while `bus` is set. The registration is made and ended through this
  // descriptor of its own: sd-bus closes its descriptor by itself when the
  // connection is lost, and its number may then hold any later file.
  int fd = -1;
  // What the drain thread knows the connection by: no pointer goes through the
  // epoll set.
  std::uint64_t id = 0;
  // Set by the drain thread when it left the registration off for the owner
  // to put back (it found the connection taken, or not ready): the owner asks
  // for the next event as it lets go. Unset, the registration is on, and
  // letting go costs nothing.
  std::atomic<bool> missed{false};
};

namespace {

// The connections handed over, and the drain thread's epoll set.
struct Drain {
  std::mutex mu;
  int epoll = -1;  // set once, when the thread starts; never closed
  bool failed = false;  // the thread could not be started: nothing is handed over
  std::uint64_t last_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<DrainEntry>> entries;
};

Drain& drain() {
  static auto* d = new Drain();  // used by threads until the process ends
  return *d;
}

// Asks for one event when `entry`'s socket has something to read (or is hung
// up); the registration is then off until asked for again.
void arm(int epoll, const DrainEntry& entry) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = entry.id;
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, entry.fd, &ev);
}

// Reads and drops what has come in on `b` (ready), kDrainBatch messages at
// most. Whether to read it again once more comes: not once it is closing or
// failing (the bus daemon hung up, say), which is left to its owner's next use.
bool read_batch(sd_bus* b) {
  for (int n = 0; n < kDrainBatch; ++n) {
    const int r = sd_bus_process(b, nullptr);
    if (r < 0 || sd_bus_is_open(b) <= 0) return false;
    if (r == 0) return true;
  }
  return true;  // more may have come: the next event comes at once
}

// One event for connection `id`.
void read_connection(Drain& d, std::uint64_t id) {
  std::shared_ptr<DrainEntry> entry;
  {
    std::lock_guard lock(d.mu);
    const auto it = d.entries.find(id);
    if (it == d.entries.end()) return;  // taken back meanwhile
    entry = it->second;
  }
  std::unique_lock use(entry->mu, std::try_to_lock);
  if (!use.owns_lock()) {
    // Its owner uses it now: told to ask for the next event as it lets go.
    // Tried once more after telling, for an owner that let go in between
    // (it may not have seen the flag).
    entry->missed = true;
    if (!use.try_lock()) return;
  }
  if (entry->bus == nullptr) return;  // taken back
  // Only a connection ready for questions and still open is read here: its
  // owner processes the rest (an authentication under way, which may move to
  // another socket; a close, which closes the socket). One not ready yet is
  // handed back to the drain thread once it is.
  if (sd_bus_is_ready(entry->bus) <= 0) {
    entry->missed = true;
    return;
  }
  if (read_batch(entry->bus))
    arm(d.epoll, *entry);
  else
    entry->missed = true;  // tried again after its owner's next use, unless that finds it closed
}

[[noreturn]] void run_drain(Drain& d) {
  ::pthread_setname_np(::pthread_self(), "pexar-drain");
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(d.epoll, events, 32, -1);
    if (n < 0 && errno != EINTR) {
      // Cannot happen with a valid epoll set; a failure is not spun on.
      log::write_syslog(4, std::string("the drain thread failed to wait for the bus connections: ") +
                               std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int i = 0; i < n; ++i) read_connection(d, events[i].data.u64);
  }
}

// Under d.mu: starts the drain thread when none runs yet; whether one runs.
bool started(Drain& d) {
  if (d.epoll >= 0) return true;
  if (d.failed) return false;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    log::write_syslog(4, std::string("failed to set up the drain thread's epoll set: ") + std::strerror(errno));
    return false;  // tried again with the next connection
  }
  try {
    d.epoll = epoll;
    std::thread([&d] { run_drain(d); }).detach();
  } catch (const std::system_error& e) {
    d.epoll = -1;
    ::close(epoll);
    log::write_syslog(4, std::string("failed to start the drain thread: ") + e.what());
    return false;  // tried again with the next connection
  }
  return true;
}

}  // namespace

DrainedConnection::DrainedConnection(sd_bus* bus) : entry_(std::make_shared<DrainEntry>()) {
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) return;
  Drain& d = drain();
  std::lock_guard lock(d.mu);
  if (!started(d)) return;
  entry_->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (entry_->fd < 0) {
    log::write_syslog(4, std::string("failed to hand a bus connection to the drain thread: ") + std::strerror(errno));
    return;
  }
  entry_->id = ++d.last_id;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = entry_->id;
  if (::epoll_ctl(d.epoll, EPOLL_CTL_ADD, entry_->fd, &ev) != 0) {
    log::write_syslog(4, std::string("failed to hand a bus connection to the drain thread: ") + std::strerror(errno));
    ::close(entry_->fd);
    entry_->fd = -1;
    return;
  }
  entry_->bus = bus;
  d.entries.emplace(entry_->id, entry_);
}

DrainedConnection::~DrainedConnection() {
  std::lock_guard use(entry_->mu);  // a reading under way ends first
  if (entry_->bus == nullptr) return;
  Drain& d = drain();
  {
    std::lock_guard lock(d.mu);
    ::epoll_ctl(d.epoll, EPOLL_CTL_DEL, entry_->fd, nullptr);
    d.entries.erase(entry_->id);
  }
  // Not the socket's last descriptor (the connection's own are closed later,
  // with it): this close only drops a number.
  ::close(entry_->fd);
  entry_->fd = -1;
  entry_->bus = nullptr;
}

void DrainedConnection::lock() { entry_->mu.lock(); }

void DrainedConnection::unlock() {
  const bool ready = entry_->bus != nullptr && sd_bus_is_ready(entry_->bus) > 0;
  entry_->mu.unlock();
  // After letting go: an event that comes before finds the connection taken,
  // and leaves `missed` set. Only the owner takes the connection back, so the
  // descriptor stays registered meanwhile. A connection not ready keeps the
  // flag for the use that makes it so.
  if (ready && entry_->missed.exchange(false)) arm(drain().epoll, *entry_);
}

}  // namespace pexar::daemon
