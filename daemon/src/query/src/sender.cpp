#include "pexar/daemon/sender.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/codec.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

namespace pexar::daemon {

std::string to_log_text(const ProcessInfo& info) {
  std::string out = "ProcessInfo(" + std::to_string(info.pid) + ", " + bus::debug_quote(info.exe) + ", " +
                    std::to_string(info.uid);
  if (!info.script.empty()) out += ", script " + bus::debug_quote(info.script);
  return out + ")";
}

namespace {

// Connections whose process and user are kept at once (see KnownConnections).
constexpr std::size_t kMaxKnownConnections = 256;

const bus::CallTarget kBusDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The connection on which this thread asks the bus daemon about senders: one of
// its own, never the one a call arrived on. Opened on first use and kept for the
// thread's later questions, so that a worker thread of the daemon sets up one
// connection in its life instead of one per call; closed with the thread.
thread_local std::optional<bus::Connection> t_driver;

// Reads what has come in on the thread's connection (the bus daemon's
// NameAcquired, say), so that nothing piles up; drops the connection when the bus
// daemon has closed it. Whether the connection is still open.
bool drain_driver() {
  if (!t_driver) return false;
  sd_bus* b = t_driver->get();
  int r = 0;
  while ((r = sd_bus_process(b, nullptr)) > 0) {
  }
  if (r < 0 || sd_bus_is_open(b) <= 0) {
    t_driver.reset();
    return false;
  }
  return true;
}

// The bus daemon's identity for the thread's connection (its server id, new for
// every start of the bus daemon); opens the connection when there is none.
Result<std::string> driver_bus_id() {
  if (!t_driver) {
    auto conn = bus::Connection::open_system();
    if (!conn) return bus::to_error(conn.error());
    t_driver.emplace(std::move(*conn));
  }
  sd_id128_t id;
  int r = sd_bus_get_bus_id(t_driver->get(), &id);
  if (r < 0) return Error::os(-r).context("failed to read the bus id");
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(id, text));
}

// One question to the bus daemon. A kept connection found closed (the bus went
// away and came back, say) is replaced and the question asked once more on the
// new one; the failure of a new connection is the answer.
template <class Question>
auto ask_driver(Question question) -> decltype(question(std::declval<bus::Connection&>())) {
  for (;;) {
    const bool kept = t_driver.has_value();
    if (!kept) {
      auto conn = bus::Connection::open_system();
      if (!conn) return bus::to_error(conn.error());
      t_driver.emplace(std::move(*conn));
    }
    auto r = question(*t_driver);
    const bool open = drain_driver();
    if (r) return r;
    if (open || !kept) return r;
  }
}

Result<std::uint32_t> ask_process_id(const std::string& name) {
  return ask_driver([&](bus::Connection& conn) -> Result<std::uint32_t> {
    auto r = bus::call_method<std::uint32_t>(conn, kBusDriver, "GetConnectionUnixProcessID", bus::kDefaultCallTimeout,
                                             name);
    if (!r) return bus::to_error(r.error());
    return *r;
  });
}

// What the bus daemon recorded for a connection when it joined: its process id
// and user id, and a handle of that process where the bus daemon hands one out
// (the "ProcessFD" credential).
struct Credentials {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> uid;
  OwnedFd handle;
};

Result<Credentials> read_credentials(sd_bus_message* m) {
  auto bad = [](int r) { return Error::os(r < 0 ? -r : EBADMSG).context("malformed credentials from the bus daemon"); };
  Credentials out;
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r <= 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return bad(r);
    const std::string_view k(key);
    std::uint32_t number = 0;
    int fd = -1;
    if ((k == "ProcessID" || k == "UnixUserID") && sd_bus_message_enter_container(m, 'v', "u") > 0) {
      if ((r = sd_bus_message_read(m, "u", &number)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      (k == "ProcessID" ? out.pid : out.uid) = number;
    } else if (k == "ProcessFD" && sd_bus_message_enter_container(m, 'v', "h") > 0) {
      if ((r = sd_bus_message_read(m, "h", &fd)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      out.handle = OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return bad(r);
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  }
  if (r < 0) return bad(r);
  return out;
}

// The process id, user id and (where offered) process handle of a connection, in
// one question.
Result<Credentials> ask_credentials(const std::string& name) {
  auto creds = ask_driver([&](bus::Connection& conn) -> Result<Credentials> {
    auto call = conn.new_method_call(kBusDriver.destination, kBusDriver.path, kBusDriver.interface,
                                     "GetConnectionCredentials");
    if (!call) return bus::to_error(call.error());
    if (!call->append(name)) return Error::message("failed to build the credentials question");
    auto reply = conn.call(*call, bus::kDefaultCallTimeout);
    if (!reply) return bus::to_error(reply.error());
    if (reply->signature() != "a{sv}") return Error::message("unexpected credentials reply " + std::string(reply->signature()));
    return read_credentials(reply->get());
  });
  if (!creds) return creds;
  if (!creds->pid) return Error::message("the bus daemon gave no process id for " + name);
  if (!creds->uid) return Error::message("the bus daemon gave no user id for " + name);
  return creds;
}

// What stays true of a connection for its whole life: the process and user that
// opened it. Learnt at the first call of a connection and kept until the bus
// daemon announces that the connection is gone, so that later calls on it are
// identified without asking the bus daemon again. A unique name is never given
// twice by one bus daemon; the bus id tells bus daemons apart. The process is kept
// as its open /proc directory: once that process has ended the directory reads
// nothing, even when its pid has been given to another.
//
// Also kept: the socket through which the process was last seen holding a bus
// connection of its own, so that a later call confirms that one socket instead of
// looking through all the process's descriptors.
struct HeldBusSocket {
  int descriptor = -1;      // the process's descriptor, close-on-exec
  std::uint64_t inode = 0;  // of that socket
  std::uint64_t peer = 0;   // the bus daemon's socket it is connected to
};

struct KnownConnection {
  std::string bus_id;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::shared_ptr<const proc::ProcessDir> process;
  std::optional<HeldBusSocket> held;
};

// Values by connection name, at most `bound` of them, in the order they were
// added: beyond the bound the first added go first. Not locked: each user keeps
// its own lock.
template <class T>
class ByNameInOrder {
 public:
  explicit ByNameInOrder(std::size_t bound) : bound_(bound) {}

  T* find(const std::string& name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second.value;
  }

  // The value kept under `name`, else `value`, added; `on_drop` sees each value
  // dropped for room.
  template <class OnDrop>
  T& emplace(const std::string& name, T value, OnDrop on_drop) {
    if (auto it = by_name_.find(name); it != by_name_.end()) return it->second.value;
    while (by_name_.size() >= bound_) {
      auto oldest = by_name_.find(order_.front());
      on_drop(oldest->second.value);
      by_name_.erase(oldest);
      order_.pop_front();
    }
    order_.push_back(name);
    return by_name_.emplace(name, Entry{std::move(value), std::prev(order_.end())}).first->second.value;
  }

  void erase(const std::string& name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    order_.erase(it->second.position);
    by_name_.erase(it);
  }

  void clear() {
    by_name_.clear();
    order_.clear();
  }

  std::size_t size() const { return by_name_.size(); }

 private:
  struct Entry {
    T value;
    std::list<std::string>::iterator position;
  };
  std::size_t bound_;
  std::unordered_map<std::string, Entry> by_name_;
  std::list<std::string> order_;
};

class KnownConnections {
 public:
  std::optional<KnownConnection> find(const std::string& name, const std::string& bus_id) {
    std::lock_guard lock(mu_);
    KnownConnection* known = known_.find(name);
    if (!known) return std::nullopt;
    if (known->bus_id != bus_id) {
      known_.erase(name);
      return std::nullopt;
    }
    return *known;
  }

  // Beyond the bound the longest known go first; they are asked about again
  // should they call once more.
  void add(const std::string& name, KnownConnection known) {
    std::lock_guard lock(mu_);
    known_.emplace(name, std::move(known), [](const KnownConnection&) {});
  }

  void remember_held(const std::string& name, const HeldBusSocket& held) {
    std::lock_guard lock(mu_);
    if (KnownConnection* known = known_.find(name)) known->held = held;
  }

  void forget(const std::string& name) {
    std::lock_guard lock(mu_);
    known_.erase(name);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return known_.size();
  }

 private:
  std::mutex mu_;
  ByNameInOrder<KnownConnection> known_{kMaxKnownConnections};
};

KnownConnections& known_connections() {
  static KnownConnections* known = new KnownConnections();  // used by threads until the process ends
  return *known;
}

// Connections noted on the bus (or refused) at once at most: far above the bus
// daemon's own limits (the system bus takes 2,048 connections, 256 per user), so
// that no connection still on the bus is forgotten.
constexpr std::size_t kMaxConnectionsOnBus = 65536;

// Now, in the clock ticks since boot in which the kernel gives a process's start
// time (both count the time spent suspended).
std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  static const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) / (1000000000 / hz);
}

// What is known of each connection on the bus apart from its identity, for its
// whole life on the bus (unlike KnownConnections, which keeps a bounded number
// of identities): when it joined, and why it was refused, once it was.
class ConnectionsOnBus {
 public:
  void appeared(const std::string& name, std::uint64_t ticks) {
    std::lock_guard lock(mu_);
    entry(name).appeared = ticks;
  }

  void watched(std::uint64_t ticks) {
    std::lock_guard lock(mu_);
    watched_ = ticks;
  }

  // The latest start time a process behind connection `name` may have: when the
  // connection joined, or, for one not noted, when the watch began (this process's
  // own start when it never did), or when the newest of those dropped for room
  // joined (every connection not noted joined before).
  std::uint64_t latest_start(const std::string& name) {
    std::lock_guard lock(mu_);
    if (const Entry* e = on_bus_.find(name); e && e->appeared) return *e->appeared;
    if (!watched_) {
      auto self = proc::ProcessDir::self();
      watched_ = self ? self->start_time() : 0;
    }
    return std::max(*watched_, dropped_);
  }

  // Why connection `name` of the bus daemon `bus_id` was refused, if it was. A new
  // bus daemon gives the names again: what was kept under another goes.
  std::optional<std::string> refusal(const std::string& name, const std::string& bus_id) {
    std::lock_guard lock(mu_);
    if (bus_id_ != bus_id) {
      if (!bus_id_.empty()) on_bus_.clear();
      bus_id_ = bus_id;
    }
    const Entry* e = on_bus_.find(name);
    if (!e || e->refusal.empty()) return std::nullopt;
    return e->refusal;
  }

  void refuse(const std::string& name, const std::string& why) {
    std::lock_guard lock(mu_);
    entry(name).refusal = why;
  }

  void forget(const std::string& name) {
    std::lock_guard lock(mu_);
    on_bus_.erase(name);
  }

 private:
  struct Entry {
    std::optional<std::uint64_t> appeared;
    std::string refusal;
  };

  Entry& entry(const std::string& name) {
    return on_bus_.emplace(name, Entry{}, [this](const Entry& dropped) {
      if (dropped.appeared) dropped_ = std::max(dropped_, *dropped.appeared);
    });
  }

  std::mutex mu_;
  std::string bus_id_;
  ByNameInOrder<Entry> on_bus_{kMaxConnectionsOnBus};
  std::optional<std::uint64_t> watched_;
  std::uint64_t dropped_ = 0;
};

ConnectionsOnBus& connections_on_bus() {
  static ConnectionsOnBus* on_bus = new ConnectionsOnBus();  // used by threads until the process ends
  return *on_bus;
}

// The process the bus daemon recorded for each connection on the bus (asked by
// the service's bus thread as each joins, see note_pid_question), and from that
// the number of connections it attributes to each process. Every question is
// numbered; a check waits until every question sent before it has its answer.
class ConnectionPids {
 public:
  std::optional<std::uint64_t> question(const std::string& name) {
    std::lock_guard lock(mu_);
    if (by_name_.count(name) > 0) return std::nullopt;
    const std::uint64_t number = ++sent_;
    by_name_.emplace(name, Entry{number, PidAnswer::Kind::Unknown, 0, true});
    unanswered_.insert(number);
    return number;
  }

  void answer(std::uint64_t number, const std::string& name, const PidAnswer& answer) {
    {
      std::lock_guard lock(mu_);
      unanswered_.erase(number);
      auto it = by_name_.find(name);
      // A connection that left meanwhile was forgotten already.
      if (it != by_name_.end() && it->second.question == number && it->second.asking) {
        if (answer.kind == PidAnswer::Kind::Gone) {
          by_name_.erase(it);
        } else {
          set(name, it->second, answer);
        }
      }
    }
    answered_.notify_all();
  }

  void followed() {
    std::lock_guard lock(mu_);
    followed_ = true;
  }

  bool is_followed() {
    std::lock_guard lock(mu_);
    return followed_;
  }

  void left(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    unset(name, it->second);
    by_name_.erase(it);
  }

  // The process the bus daemon named for connection `name` when it joined,
  // waiting (at most `limit`) for an answer still to come; nothing when it was
  // never asked, named none, or gave no answer in time.
  std::optional<std::uint32_t> pid_of(const std::string& name, std::chrono::microseconds limit) {
    std::unique_lock lock(mu_);
    const auto answered = [&] {
      auto it = by_name_.find(name);
      return it == by_name_.end() || !it->second.asking;
    };
    if (!answered_.wait_for(lock, limit, answered)) return std::nullopt;
    auto it = by_name_.find(name);
    if (it == by_name_.end() || it->second.kind != PidAnswer::Kind::Pid) return std::nullopt;
    return it->second.pid;
  }

  // The number of connections the bus daemon attributes to process `pid`, once
  // every question sent so far has its answer (waiting at most `limit`). A
  // connection whose question failed for a reason other than its departure is
  // asked about once more here, on this thread's own connection.
  Result<std::size_t> attributed_to(std::uint32_t pid, std::chrono::microseconds limit) {
    std::unique_lock lock(mu_);
    if (!followed_) return Error::message("the connections on the bus are not followed");
    const std::uint64_t sent = sent_;
    const bool all_in = answered_.wait_for(lock, limit, [&] { return unanswered_.empty() || *unanswered_.begin() > sent; });
    if (!all_in)
      return Error::message("the bus daemon has not said in time which processes opened the connections on the bus");
    // Only the connections whose question failed: a check never looks through
    // every connection on the bus.
    const std::vector<std::string> unknown(unknown_.begin(), unknown_.end());
    lock.unlock();
    for (const std::string& name : unknown) {
      auto asked = ask_process_id(name);
      PidAnswer again{PidAnswer::Kind::Pid, asked ? *asked : 0};
      if (!asked) {
        if (asked.error().long_form().find("NameHasNoOwner") == std::string::npos)
          return std::move(asked).error().context("failed to ask which process opened connection " + name);
        again.kind = PidAnswer::Kind::Gone;
      }
      std::lock_guard relock(mu_);
      auto it = by_name_.find(name);
      if (it == by_name_.end() || it->second.asking || it->second.kind != PidAnswer::Kind::Unknown) continue;
      if (again.kind == PidAnswer::Kind::Gone) {
        unset(name, it->second);
        by_name_.erase(it);
      } else {
        set(name, it->second, again);
      }
    }
    lock.lock();
    auto it = by_pid_.find(pid);
    return it == by_pid_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    std::uint64_t question = 0;
    PidAnswer::Kind kind = PidAnswer::Kind::Unknown;
    std::uint32_t pid = 0;
    bool asking = true;  // no answer yet
  };

  // Records the answer about connection `name` (Pid or Unknown; a Gone answer
  // erases the entry instead).
  void set(const std::string& name, Entry& e, const PidAnswer& answer) {
    e.asking = false;
    e.kind = answer.kind;
    e.pid = answer.pid;
    if (e.kind == PidAnswer::Kind::Pid) {
      ++by_pid_[e.pid];
      unknown_.erase(name);
    } else {
      unknown_.insert(name);
    }
  }

  void unset(const std::string& name, const Entry& e) {
    unknown_.erase(name);
    if (e.asking || e.kind != PidAnswer::Kind::Pid) return;
    auto it = by_pid_.find(e.pid);
    if (it != by_pid_.end() && --it->second == 0) by_pid_.erase(it);
  }

  std::mutex mu_;
  std::condition_variable answered_;
  bool followed_ = false;
  std::uint64_t sent_ = 0;
  std::set<std::uint64_t> unanswered_;
  std::unordered_map<std::string, Entry> by_name_;
  std::unordered_map<std::uint32_t, std::size_t> by_pid_;
  std::unordered_set<std::string> unknown_;  // answered, but with no process id
};

ConnectionPids& connection_pids() {
  static ConnectionPids* pids = new ConnectionPids();  // used by threads until the process ends
  return *pids;
}

// A refusal that holds for the rest of the connection's life: remembered, so that
// later calls on the connection are refused without any work.
Error refuse_connection(const std::string& name, const std::string& why) {
  connections_on_bus().refuse(name, why);
  return Error::message(why);
}

// The pid, uid and process directory of connection `name` of bus daemon
// `bus_id`: kept from an earlier call, else asked of the bus daemon (one question
// for the pid and uid, then the guards below) and kept.
Result<KnownConnection> identify_connection(const std::string& name, const std::string& bus_id) {
  // Once the process that opened the connection has ended, its directory reads
  // nothing and every later call on the connection is refused: whoever holds the
  // connection then is not the process the bus daemon names.
  if (auto known = known_connections().find(name, bus_id)) return std::move(*known);

  // The bus thread asked which process opened the connection when it joined.
  // With that answer the directory is opened first, and the one question below,
  // answered after it was opened, both gives the user and proves what asking
  // twice proves otherwise (see below).
  std::optional<proc::ProcessDir> early;
  if (auto joined = connection_pids().pid_of(name, bus::kDefaultCallTimeout)) {
    if (auto opened = proc::ProcessDir::open(static_cast<pid_t>(*joined))) early.emplace(std::move(*opened));
  }
  auto creds = ask_credentials(name);
  if (!creds) return std::move(creds).error();
  const std::uint32_t pid = *creds->pid;
  const bool opened_before = early && early->pid() == static_cast<pid_t>(pid);
  auto dir = opened_before ? Result<proc::ProcessDir>(std::move(*early)) : proc::ProcessDir::open(static_cast<pid_t>(pid));
  if (!dir) return std::move(dir).error().context("error when get exe path by pid");
  if (creds->handle.get() >= 0) {
    // The handle pins the very process behind the connection: while it has not
    // exited after the directory was opened, the directory is that process's.
    if (proc::pidfd_process_id(creds->handle.get()) != static_cast<long>(pid) ||
        !proc::pidfd_running(creds->handle.get()))
      return Error::message("sender process changed while it was identified");
  } else if (!opened_before) {
    // The directory was opened after the bus daemon answered. Asking once more
    // proves that the sender's connection still existed when it was opened (not
    // that its opener did: a child may keep the connection; see below).
    auto again = ask_process_id(name);
    if (!again) return std::move(again).error();
    if (*again != pid) return Error::message("sender process changed while it was identified");
  }
  // The process that opened the connection started before the connection joined
  // the bus; one that started later got the pid after the opener had ended.
  if (dir->start_time() > connections_on_bus().latest_start(name))
    return refuse_connection(name, "process " + std::to_string(pid) +
                                       " started after its connection joined the bus: the pid was reused");
  // The thread's connection may have been replaced while asking: keep what was
  // learnt under the bus it was learnt from.
  auto asked_on = driver_bus_id();
  if (!asked_on) return std::move(asked_on).error();
  KnownConnection known{*asked_on, pid, *creds->uid, std::make_shared<const proc::ProcessDir>(std::move(*dir)), std::nullopt};
  known_connections().add(name, known);
  return known;
}

// This thread's network namespace and its socket diagnostics, kept for the
// thread's later calls (the daemon never changes namespace).
struct OwnNetwork {
  std::string ns;
  std::optional<proc::UnixSocketDiag> diag;
};
thread_local OwnNetwork t_own_network;

Result<OwnNetwork*> own_network() {
  OwnNetwork& own = t_own_network;
  if (own.ns.empty()) {
    auto self = proc::ProcessDir::self();
    if (!self) return std::move(self).error().context("failed to open the own process directory");
    auto ns = self->read_link("ns/net");
    if (!ns) return std::move(ns).error().context("failed to read the own network namespace");
    own.ns = std::move(*ns);
  }
  if (!own.diag) {
    auto diag = proc::UnixSocketDiag::open();
    if (!diag) return std::move(diag).error().context("failed to open the socket diagnostics");
    own.diag.emplace(std::move(*diag));
  }
  return &own;
}

using BoundFile = proc::UnixSocketDiag::BoundFile;

// The bus daemon's listening socket, known by the file it is bound to. Every
// socket the bus daemon accepts from it carries that file, and only the bus
// daemon accepts there, so a socket connected to one of them is connected to the
// bus daemon. Learnt from the socket at the other end of this thread's own
// connection, once per connection.
struct BusListener {
  std::uint64_t own_socket = 0;  // the inode of this thread's connection socket it was learnt from
  BoundFile file;
};
thread_local BusListener t_bus_listener;

Result<BoundFile> bus_listener(const bus::Connection& conn, proc::UnixSocketDiag& diag) {
  struct stat st {};
  if (::fstat(sd_bus_get_fd(conn.get()), &st) != 0) return Error::os(errno).context("failed to read the own bus socket");
  BusListener& known = t_bus_listener;
  if (known.own_socket == st.st_ino) return known.file;
  auto peer = diag.peer_of(st.st_ino);
  if (!peer) return std::move(peer).error().context("failed to ask for the own bus socket's peer");
  if (!*peer || **peer == 0) return Error::message("the own bus socket has no peer");
  auto file = diag.bound_file_of(**peer);
  if (!file) return std::move(file).error().context("failed to ask for the bus daemon's listening socket");
  if (!*file) return Error::message("the bus daemon's socket is bound to no file");
  known = BusListener{st.st_ino, **file};
  return known.file;
}

// Whether socket `peer` is one the bus daemon accepted from `listener`. The
// socket a listener accepts is made in the network namespace of the socket that
// connected to it: `diag` asks there.
Result<bool> is_bus_daemon_socket(std::uint64_t peer, const BoundFile& listener, proc::UnixSocketDiag& diag) {
  auto file = diag.bound_file_of(peer);
  if (!file) return std::move(file).error().context("failed to ask for a socket's bound file");
  return *file && **file == listener;
}

// One listing of a network namespace's UNIX sockets: the peer of every connected
// socket, and the sockets the bus daemon accepted from `listener`.
struct SocketListing {
  BoundFile listener;
  std::unordered_map<std::uint64_t, std::uint64_t> peers;
  std::unordered_set<std::uint64_t> bus_daemon_sockets;
};

Result<std::shared_ptr<const SocketListing>> list_sockets(proc::UnixSocketDiag& diag, const BoundFile& listener) {
  auto listing = std::make_shared<SocketListing>();
  listing->listener = listener;
  auto walked = diag.for_each_socket([&](std::uint64_t inode, const proc::UnixSocketDiag::Links& links) {
    if (links.peer != 0) listing->peers.emplace(inode, links.peer);
    if (links.bound == listener) listing->bus_daemon_sockets.insert(inode);
  });
  if (!walked) return std::move(walked).error();
  return std::shared_ptr<const SocketListing>(std::move(listing));
}

// The listing of the daemon's own network namespace, shared by the checks that
// need one at the same time: a check takes the first listing begun after it
// asked (which sees every socket the caller held by then), so that any number
// of checks waiting together cost one walk of the kernel's table.
class SharedListing {
 public:
  Result<std::shared_ptr<const SocketListing>> get(proc::UnixSocketDiag& diag, const BoundFile& listener) {
    std::unique_lock lock(mu_);
    const std::uint64_t needed = begun_ + 1;
    while (done_ < needed) {
      if (running_) {
        cv_.wait(lock);
        continue;
      }
      running_ = true;
      const std::uint64_t number = ++begun_;
      lock.unlock();
      auto made = list_sockets(diag, listener);
      lock.lock();
      running_ = false;
      cv_.notify_all();
      if (!made) return made;  // a waiting check begins another
      latest_ = std::move(*made);
      done_ = number;
    }
    if (latest_->listener != listener) {  // another bus daemon: a listing of one's own
      lock.unlock();
      return list_sockets(diag, listener);
    }
    return latest_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::uint64_t begun_ = 0;
  std::uint64_t done_ = 0;
  std::shared_ptr<const SocketListing> latest_;
};

SharedListing& shared_listing() {
  static SharedListing* shared = new SharedListing();  // used by threads until the process ends
  return *shared;
}

// A caller's first sockets, in descriptor order, are asked about one by one (two
// questions each) when the socket diagnostics are used; only a caller holding
// more than this many lists the namespace's sockets, in one question, for the
// rest.
constexpr std::size_t kMaxSocketsAskedOneByOne = 8;

// What the sockets of a process connected to the bus daemon are: those it holds
// close-on-exec (opened by itself; one entry per socket, however many
// descriptors it holds it under), and the first descriptor of one it holds
// without (inherited across an exec).
struct HeldSearch {
  std::vector<HeldBusSocket> own;
  std::optional<int> kept;   // descriptor of a socket to the bus daemon that is not close-on-exec
  bool all_examined = true;  // false: the process holds more than kMaxExaminedSockets sockets
};

enum class SearchFor { First, All };

// Notes socket `s`, connected to the bus daemon (to its socket `peer`; 0 when
// found through a copy), in `out`: once per socket among those held
// close-on-exec. Whether the search for the first one is over.
bool note_bus_socket(const proc::ProcessDir& process, const proc::HeldSocket& s, std::uint64_t peer, SearchFor what,
                     std::unordered_set<std::uint64_t>& counted, HeldSearch& out) {
  if (counted.count(s.inode) == 0) {
    if (process.close_on_exec(s.descriptor, s.inode)) {
      counted.insert(s.inode);
      out.own.push_back(HeldBusSocket{s.descriptor, s.inode, peer});
    } else if (!out.kept) {
      out.kept = s.descriptor;
    }
  }
  return what == SearchFor::First && !out.own.empty();
}

// Looks for sockets connected to the bus daemon among `held` (sockets of
// `process`) through the kernel's socket diagnostics. The kernel looks a socket
// up by inode by walking the namespace's whole table, so the cost grows with the
// sockets every process holds: used only where the kernel refuses copies of a
// caller's descriptors.
Result<void> search_by_diagnostics(const proc::ProcessDir& process, const bus::Connection& conn,
                                   const std::vector<proc::HeldSocket>& held, SearchFor what, HeldSearch& out) {
  auto own = own_network();
  if (!own) return std::move(own).error();
  auto listener = bus_listener(conn, *(*own)->diag);
  if (!listener) return std::move(listener).error();
  // The caller's sockets, and the bus daemon's sockets connected to them, are
  // found in the caller's network namespace.
  auto their_ns = process.read_link("ns/net");
  if (!their_ns) return Error::message("failed to read the caller's network namespace");
  std::optional<proc::UnixSocketDiag> foreign_diag;
  proc::UnixSocketDiag* diag = &*(*own)->diag;
  if (*their_ns != (*own)->ns) {
    OwnedFd netns(::openat(process.fd(), "ns/net", O_RDONLY | O_CLOEXEC));
    if (netns.get() < 0) return Error::os(errno).context("failed to open the caller's network namespace");
    auto opened = proc::UnixSocketDiag::open(netns.get());
    if (!opened) return std::move(opened).error().context("failed to open the socket diagnostics");
    foreign_diag.emplace(std::move(*opened));
    diag = &*foreign_diag;
  }
  auto failed = [&](Error e) {
    if (diag == &*(*own)->diag) t_own_network.diag.reset();  // asked anew on a fresh socket next time
    return e;
  };
  std::unordered_set<std::uint64_t> counted;
  const std::size_t asked = std::min(held.size(), kMaxSocketsAskedOneByOne);
  for (std::size_t i = 0; i < asked; ++i) {
    const auto& s = held[i];
    auto peer = diag->peer_of(s.inode);
    if (!peer) return failed(std::move(peer).error().context("failed to ask for a socket's peer"));
    if (!*peer || **peer == 0) continue;
    auto is_bus = is_bus_daemon_socket(**peer, *listener, *diag);
    if (!is_bus) return failed(std::move(is_bus).error());
    if (*is_bus && note_bus_socket(process, s, **peer, what, counted, out)) return {};
  }
  if (held.size() <= asked) return {};
  // The rest are looked up in one listing of the namespace, shared with the
  // checks that wait for one at the same time.
  auto made = diag == &*(*own)->diag ? shared_listing().get(*diag, *listener) : list_sockets(*diag, *listener);
  if (!made) return failed(std::move(made).error().context("failed to list the UNIX sockets"));
  const SocketListing& listing = **made;
  for (std::size_t i = asked; i < held.size(); ++i) {
    const auto& s = held[i];
    auto it = listing.peers.find(s.inode);
    if (it == listing.peers.end() || listing.bus_daemon_sockets.count(it->second) == 0) continue;
    if (note_bus_socket(process, s, it->second, what, counted, out)) return {};
  }
  return {};
}

// What a socket connected to the bus daemon sees at the other end: the
// credentials of the process that made the bus daemon's listening socket and the
// address it listens on. Every socket connected to that listener sees both; a
// listener made by another process (another user's, say) has other credentials,
// and one made for another service by the same process another address.
struct PeerIdentity {
  ucred cred{};
  sockaddr_un address{};
  socklen_t length = 0;

  friend bool operator==(const PeerIdentity& a, const PeerIdentity& b) {
    return a.cred.pid == b.cred.pid && a.cred.uid == b.cred.uid && a.cred.gid == b.cred.gid &&
           a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
  }
};

std::optional<PeerIdentity> peer_identity(int socket) {
  PeerIdentity p;
  socklen_t size = sizeof p.cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &p.cred, &size) != 0 || size != sizeof p.cred) return std::nullopt;
  p.length = sizeof p.address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&p.address), &p.length) != 0 || p.length > sizeof p.address)
    return std::nullopt;
  return p;
}

// The bus daemon as this thread's own connection sees it, learnt once per
// connection.
struct BusPeer {
  std::uint64_t own_socket = 0;  // the inode of this thread's connection socket it was learnt from
  PeerIdentity peer;
};
thread_local BusPeer t_bus_peer;

Result<PeerIdentity> bus_peer(const bus::Connection& conn) {
  const int fd = sd_bus_get_fd(conn.get());
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Error::os(fd < 0 ? -fd : errno).context("failed to read the own bus socket");
  BusPeer& known = t_bus_peer;
  if (known.own_socket == st.st_ino) return known.peer;
  auto peer = peer_identity(fd);
  if (!peer) return Error::os(errno).context("failed to read the own bus socket's peer");
  known = BusPeer{st.st_ino, *peer};
  return known.peer;
}

// Set by tests: every caller's sockets are examined through the socket
// diagnostics, as where the kernel refuses copies of descriptors.
std::atomic<bool> g_diagnostics_only{false};

// Whether an error of pidfd_open or pidfd_getfd means that the kernel refuses
// copies of other processes' descriptors altogether (too old a kernel, or a
// security module that forbids it) rather than something about one process or
// descriptor.
bool copies_refused(int error) { return error == ENOSYS || error == EPERM || error == EACCES; }

void note_copies_refused(int error) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    log::write_syslog(4, "Copies of callers' descriptors are refused (" + Error::os(error).message() +
                             "): callers' sockets are looked up through the socket diagnostics, whose cost grows "
                             "with the sockets every process holds");
}

// A handle on the process of `process`, confirmed to be that process (not a
// later one with its pid); -errno on failure.
int open_process_handle(const proc::ProcessDir& process) {
  if (g_diagnostics_only.load(std::memory_order_relaxed)) return -ENOSYS;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0));
  if (pidfd < 0) return -errno;
  // The process of the directory has not ended since the handle was opened: the
  // pid was still its own, so the handle is on that process.
  if (!process.alive()) {
    ::close(pidfd);
    return -ESRCH;
  }
  return pidfd;
}

// Examines socket `s` of the process of `pidfd` through a copy of its
// descriptor, closed at once: whether it is connected to the bus daemon (`bus`
// its peer as the thread's own connection sees it; none for a socket already
// found connected to it, whose peer a connected stream socket keeps for life),
// and still open at the bus daemon's end. A descriptor closed, or given to
// another file, since the process's descriptors were listed is not the socket
// listed. 1: connected to the bus daemon; 0: not; -errno: the copy failed
// (refused, see copies_refused, or the process has ended).
int examine_copy(int pidfd, const proc::HeldSocket& s, const PeerIdentity* bus) {
  OwnedFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, s.descriptor, 0)));
  if (copy.get() < 0) return errno == EBADF ? 0 : -errno;
  struct stat st {};
  if (::fstat(copy.get(), &st) != 0 || st.st_ino != s.inode) return 0;
  if (bus) {
    auto peer = peer_identity(copy.get());
    if (!peer || !(*peer == *bus)) return 0;
  }
  // The bus daemon's end closed: the socket hangs up.
  pollfd p{copy.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0 ? 1 : 0;
}

// Looks for sockets connected to the bus daemon among `held` (sockets of
// `process`) through copies of their descriptors: a few system calls per socket
// of the caller, whatever other processes hold. Nothing (and `out` untouched)
// when the kernel refuses the copies: the error.
Result<std::optional<int>> search_by_copies(const proc::ProcessDir& process, const bus::Connection& conn,
                                            const std::vector<proc::HeldSocket>& held, SearchFor what, HeldSearch& out) {
  auto bus = bus_peer(conn);
  if (!bus) return std::move(bus).error();
  const int pidfd = open_process_handle(process);
  if (pidfd < 0) {
    if (copies_refused(-pidfd)) return std::optional<int>(-pidfd);
    return Error::os(-pidfd).context("failed to open a handle on the caller's process");
  }
  OwnedFd handle(pidfd);
  HeldSearch found;
  std::unordered_set<std::uint64_t> counted;
  for (const auto& s : held) {
    const int examined = examine_copy(handle.get(), s, &*bus);
    if (examined < 0) {
      if (copies_refused(-examined)) return std::optional<int>(-examined);
      return Error::os(-examined).context("failed to copy the caller's descriptor " + std::to_string(s.descriptor));
    }
    if (examined == 1 && note_bus_socket(process, s, 0, what, counted, found)) break;
  }
  found.all_examined = out.all_examined;
  out = std::move(found);
  return std::optional<int>();
}

// Examines the first kMaxExaminedSockets sockets `process` holds, up to the first
// socket of its own connected to the bus daemon (SearchFor::First) or all of
// them (SearchFor::All).
Result<HeldSearch> bus_sockets_held(const proc::ProcessDir& process, const bus::Connection& conn, SearchFor what) {
  auto held = process.sockets(kMaxExaminedSockets + 1);
  if (!held) return std::move(held).error().context("failed to list the caller's sockets");
  HeldSearch out;
  if (held->size() > kMaxExaminedSockets) {
    held->resize(kMaxExaminedSockets);
    out.all_examined = false;
  }
  if (held->empty()) return out;
  auto refused = search_by_copies(process, conn, *held, what, out);
  if (!refused) return std::move(refused).error();
  if (!*refused) return out;
  note_copies_refused(**refused);
  if (auto searched = search_by_diagnostics(process, conn, *held, what, out); !searched)
    return std::move(searched).error();
  return out;
}

// Whether the socket found at an earlier call is there still: the process holds
// the same descriptor, close-on-exec, as the same socket, and that socket is
// still connected to the bus daemon. Examined through a copy when it was found
// through one; else through the socket diagnostics: the socket it was connected
// to is still open in the bus daemon (a connected stream socket keeps its peer
// for its whole life; a peer the bus daemon closed is found no more, and socket
// inode numbers are not given again while the first is in use), and a caller in
// another network namespace is looked at in full each time.
bool still_holds(const proc::ProcessDir& process, const bus::Connection& conn, const HeldBusSocket& held) {
  if (held.peer == 0) {
    // The same socket (its inode) was found connected to the bus daemon then:
    // its peer is the same now.
    if (!process.close_on_exec(held.descriptor, held.inode)) return false;
    const int pidfd = open_process_handle(process);
    if (pidfd < 0) return false;
    OwnedFd handle(pidfd);
    return examine_copy(handle.get(), proc::HeldSocket{held.inode, held.descriptor}, nullptr) == 1;
  }
  auto own = own_network();
  if (!own) return false;
  auto their_ns = process.read_link("ns/net");
  if (!their_ns || *their_ns != (*own)->ns) return false;
  if (!process.close_on_exec(held.descriptor, held.inode)) return false;
  proc::UnixSocketDiag& diag = *(*own)->diag;
  auto listener = bus_listener(conn, diag);
  if (!listener) return false;
  auto bus_daemons = is_bus_daemon_socket(held.peer, *listener, diag);
  return bus_daemons && *bus_daemons;
}

}  // namespace

void forget_sender(std::string_view unique_name) {
  const std::string name(unique_name);
  known_connections().forget(name);
  connections_on_bus().forget(name);
  connection_pids().left(name);
}

std::optional<std::uint64_t> note_pid_question(std::string_view unique_name) {
  return connection_pids().question(std::string(unique_name));
}

void note_pid_answer(std::uint64_t question, std::string_view unique_name, const PidAnswer& answer) {
  connection_pids().answer(question, std::string(unique_name), answer);
}

void note_connections_followed() { connection_pids().followed(); }

void note_sender_appeared(std::string_view unique_name) {
  connections_on_bus().appeared(std::string(unique_name), boot_ticks_now());
}

void examine_sockets_by_diagnostics(bool on) { g_diagnostics_only.store(on, std::memory_order_relaxed); }

void note_senders_watched() { connections_on_bus().watched(boot_ticks_now()); }

std::size_t known_sender_count() { return known_connections().size(); }

Result<Sender> query_sender_info(std::string_view unique_name) {
  const std::string name(unique_name);
  drain_driver();
  auto bus_id = driver_bus_id();
  if (!bus_id) return std::move(bus_id).error();
  if (auto why = connections_on_bus().refusal(name, *bus_id)) return Error::message(*why);
  auto known = identify_connection(name, *bus_id);
  if (!known) return std::move(known).error();
  const proc::ProcessDir& dir = *known->process;
  if (!t_driver) return Error::message("no connection to the bus daemon");

  auto id = proc::program_identity(dir);
  if (!id) return std::move(id).error();

  // The bus daemon recorded the user the connection was opened as; a process that
  // has changed its user since (or that inherited the connection from a process of
  // another user) is not the one the record describes.
  auto uid = dir.effective_uid();
  if (!uid) return std::move(uid).error().context("failed to read the caller's user id");
  if (*uid != known->uid)
    return refuse_connection(name, "process " + std::to_string(known->pid) + " (" + bus::debug_quote(id->program) +
                                       ") runs as uid " + std::to_string(*uid) + ", its connection was opened as uid " +
                                       std::to_string(known->uid));

  std::uint64_t bus_socket = known->held ? known->held->inode : 0;
  if (!known->held || !still_holds(dir, *t_driver, *known->held)) {
    auto held = bus_sockets_held(dir, *t_driver, SearchFor::First);
    if (!held) return std::move(held).error().context("failed to check the sender's bus connection");
    if (held->own.empty()) {
      const std::string among =
          held->all_examined ? "" : " among its first " + std::to_string(kMaxExaminedSockets) + " sockets";
      const std::string found =
          held->kept ? "its socket to the bus daemon, descriptor " + std::to_string(*held->kept) +
                           ", is not close-on-exec (kept across an exec)"
                     : "it holds no socket connected to the bus daemon" + among;
      return refuse_connection(name, "process " + std::to_string(known->pid) + " (" + bus::debug_quote(id->program) +
                                         ") holds no bus connection of its own: " + found);
    }
    known_connections().remember_held(name, held->own.front());
    bus_socket = held->own.front().inode;
  }

  return Sender{ProcessInfo{known->pid, std::move(id->program), known->uid, std::move(id->script)},
                std::move(known->process), bus_socket};
}

Result<ConnectionCount> count_bus_connections(const Sender& sender) {
  if (!sender.process) return Error::message("caller process not opened");
  if (!connection_pids().is_followed()) return Error::message("the connections on the bus are not followed");
  auto opened = driver_bus_id();  // opens this thread's connection when it has none
  if (!opened) return std::move(opened).error();
  // The sockets first: a connection the caller opened before they were read and
  // that the bus daemon named before the count is read is on both sides.
  auto held = bus_sockets_held(*sender.process, *t_driver, SearchFor::All);
  if (!held) return std::move(held).error().context("failed to count the caller's bus connections");
  auto attributed = connection_pids().attributed_to(sender.info.pid, bus::kDefaultCallTimeout);
  if (!attributed) return std::move(attributed).error();
  return ConnectionCount{*attributed, held->own.size(), held->all_examined};
}

}  // namespace pexar::daemon
