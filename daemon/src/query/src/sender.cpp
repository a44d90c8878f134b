#include "pexar/daemon/sender.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <unordered_map>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/codec.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <systemd/sd-bus.h>

namespace pexar::daemon {

std::string to_log_text(const ProcessInfo& info) {
  std::string out = "ProcessInfo(" + std::to_string(info.pid) + ", " + bus::debug_quote(info.exe) + ", " +
                    std::to_string(info.uid);
  if (!info.script.empty()) out += ", script " + bus::debug_quote(info.script);
  return out + ")";
}

namespace {

const bus::CallTarget kBusDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

// The connection on which this thread asks the bus daemon about senders: one of
// its own, never the one a call arrived on. Opened on first use and kept for the
// thread's later questions, so that a worker thread of the daemon sets up one
// connection in its life instead of one per call; closed with the thread.
thread_local std::optional<bus::Connection> t_driver;

// One question to the bus daemon. A kept connection found closed (the bus went
// away and came back, say) is replaced and the question asked once more on the
// new one; the failure of a new connection is the answer.
Result<std::uint32_t> ask_driver(const char* member, const std::string& name) {
  for (;;) {
    const bool kept = t_driver.has_value();
    if (!kept) {
      auto conn = bus::Connection::open_system();
      if (!conn) return bus::to_error(conn.error());
      t_driver.emplace(std::move(*conn));
    }
    auto r = bus::call_method<std::uint32_t>(*t_driver, kBusDriver, member, bus::kDefaultCallTimeout, name);
    const bool open = sd_bus_is_open(t_driver->get()) > 0;
    if (open) {
      while (sd_bus_process(t_driver->get(), nullptr) > 0) {
      }  // drops what else came in (the bus daemon's NameAcquired), so nothing piles up
    } else {
      t_driver.reset();
    }
    if (r) return *r;
    if (open || !kept) return bus::to_error(r.error());
  }
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The handle of the process behind the connection, where the bus daemon hands one
// out (the "ProcessFD" credential); an empty handle where it does not.
OwnedFd process_handle(bus::Connection& conn, const std::string& name) {
  auto call = conn.new_method_call(kBusDriver.destination, kBusDriver.path, kBusDriver.interface,
                                   "GetConnectionCredentials");
  if (!call || !call->append(name)) return OwnedFd();
  auto reply = conn.call(*call, bus::kDefaultCallTimeout);
  if (!reply || reply->signature() != "a{sv}") return OwnedFd();
  sd_bus_message* m = reply->get();
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return OwnedFd();
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return OwnedFd();
    if (std::string_view(key) == "ProcessFD" && sd_bus_message_enter_container(m, 'v', "h") > 0) {
      int fd = -1;
      if (sd_bus_message_read(m, "h", &fd) < 0) return OwnedFd();
      return OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return OwnedFd();
  }
  return OwnedFd();
}

// The process id of the bus daemon, as the kernel recorded it for the other end
// of our own connection.
Result<pid_t> bus_daemon_pid(const bus::Connection& conn) {
  int fd = sd_bus_get_fd(conn.get());
  if (fd < 0) return Error::os(-fd);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::os(errno);
  if (cred.pid <= 0) return Error::os(ESRCH);
  return cred.pid;
}

// The bus daemon's sockets as this thread listed them last: inode to descriptor.
// A full listing reads one descriptor per connection on the bus; a socket found
// in the last listing is confirmed by reading its one descriptor again, now, and
// only when none is found there are the descriptors listed anew.
struct KnownBusSockets {
  pid_t pid = 0;
  std::unordered_map<std::uint64_t, int> descriptor_of;
};
thread_local KnownBusSockets t_bus_sockets;

// The bus daemon as one process, opened when first needed.
class BusDaemon {
 public:
  explicit BusDaemon(const bus::Connection& conn) : conn_(conn) {}

  // Whether the last listing saw `inode` and the bus daemon holds it there still.
  Result<bool> holds_known(std::uint64_t inode) {
    if (auto opened = open(); !opened) return std::move(opened).error();
    const KnownBusSockets& known = t_bus_sockets;
    if (known.pid != pid_) return false;
    auto it = known.descriptor_of.find(inode);
    if (it == known.descriptor_of.end()) return false;
    auto target = dir_->read_link(("fd/" + std::to_string(it->second)).c_str());
    return target && *target == "socket:[" + std::to_string(inode) + "]";
  }

  // Lists the bus daemon's sockets anew; whether one of `inodes` is among them.
  Result<bool> holds_any(const std::set<std::uint64_t>& inodes) {
    if (auto opened = open(); !opened) return std::move(opened).error();
    auto listed = dir_->sockets(false);
    if (!listed) return std::move(listed).error().context("failed to list the bus daemon's sockets");
    KnownBusSockets& known = t_bus_sockets;
    known.pid = pid_;
    known.descriptor_of.clear();
    bool found = false;
    for (const auto& s : *listed) {
      known.descriptor_of[s.inode] = s.descriptor;
      found = found || inodes.count(s.inode) > 0;
    }
    return found;
  }

 private:
  Result<void> open() {
    if (dir_) return {};
    auto pid = bus_daemon_pid(conn_);
    if (!pid) return std::move(pid).error().context("failed to identify the bus daemon");
    auto dir = proc::ProcessDir::open(*pid);
    if (!dir) return std::move(dir).error().context("failed to open the bus daemon's process");
    pid_ = *pid;
    dir_.emplace(std::move(*dir));
    return {};
  }

  const bus::Connection& conn_;
  pid_t pid_ = 0;
  std::optional<proc::ProcessDir> dir_;
};

// Whether `process` holds a socket it opened itself (close-on-exec) whose peer is
// a socket of the bus daemon.
Result<bool> holds_bus_connection(const proc::ProcessDir& process, const bus::Connection& conn) {
  auto held = process.sockets();
  if (!held) return std::move(held).error().context("failed to list the caller's sockets");
  // The caller's sockets are found in its own network namespace.
  auto self = proc::ProcessDir::self();
  if (!self) return std::move(self).error().context("failed to open the own process directory");
  auto own_ns = self->read_link("ns/net");
  auto their_ns = process.read_link("ns/net");
  if (!own_ns || !their_ns) return Error::message("failed to read the caller's network namespace");
  int ns_fd = -1;
  if (*own_ns != *their_ns) {
    ns_fd = ::openat(process.fd(), "ns/net", O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return Error::os(errno).context("failed to open the caller's network namespace");
  }
  OwnedFd netns(ns_fd);
  auto diag = proc::UnixSocketDiag::open(netns.get());
  if (!diag) return std::move(diag).error().context("failed to open the socket diagnostics");
  BusDaemon bus_daemon(conn);
  std::set<std::uint64_t> peers;
  for (const auto& s : *held) {
    if (!s.close_on_exec) continue;
    auto peer = diag->peer_of(s.inode);
    if (!peer) return std::move(peer).error().context("failed to ask for a socket's peer");
    if (!*peer) continue;
    auto known = bus_daemon.holds_known(**peer);
    if (!known) return std::move(known).error();
    if (*known) return true;
    peers.insert(**peer);
  }
  if (peers.empty()) return false;
  return bus_daemon.holds_any(peers);
}

}  // namespace

Result<Sender> query_sender_info(std::string_view unique_name) {
  const std::string name(unique_name);

  auto pid = ask_driver("GetConnectionUnixProcessID", name);
  if (!pid) return std::move(pid).error();
  auto uid = ask_driver("GetConnectionUnixUser", name);
  if (!uid) return std::move(uid).error();
  // Each answered question leaves the thread's connection in place for the next.
  OwnedFd handle = process_handle(*t_driver, name);

  auto dir = proc::ProcessDir::open(static_cast<pid_t>(*pid));
  if (!dir) return std::move(dir).error().context("error when get exe path by pid");
  if (handle.get() >= 0) {
    // The handle pins the very process behind the connection: while it has not
    // exited after the directory was opened, the directory is that process's.
    if (proc::pidfd_process_id(handle.get()) != static_cast<long>(*pid) || !proc::pidfd_running(handle.get()))
      return Error::message("sender process changed while it was identified");
  } else {
    // The directory was opened after the bus daemon answered. Asking once more
    // proves that the sender's connection, and so its process, still existed when
    // it was opened: the directory cannot belong to a later process that reused
    // the pid.
    auto again = ask_driver("GetConnectionUnixProcessID", name);
    if (!again) return std::move(again).error();
    if (*again != *pid) return Error::message("sender process changed while it was identified");
  }

  auto id = proc::program_identity(*dir);
  if (!id) return std::move(id).error();

  auto holds = holds_bus_connection(*dir, *t_driver);
  if (!holds) return std::move(holds).error().context("failed to check the sender's bus connection");
  if (!*holds)
    return Error::message("process " + std::to_string(*pid) + " (" + bus::debug_quote(id->program) +
                          ") holds no bus connection of its own: the connection was passed on");

  return Sender{ProcessInfo{*pid, std::move(id->program), *uid, std::move(id->script)},
                std::make_shared<const proc::ProcessDir>(std::move(*dir))};
}

}  // namespace pexar::daemon
