#include "bus_daemon_sockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <pexar/fs/file.hpp>
#include <pexar/proc/identity.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <systemd/sd-bus.h>

#include "bus_driver.hpp"
#include "bus_sockets.hpp"
#include "shared_runs.hpp"

namespace pexar::daemon {

std::optional<PeerIdentity> peer_identity(int socket) {
  PeerIdentity p;
  socklen_t size = sizeof p.cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &p.cred, &size) != 0 || size != sizeof p.cred) return std::nullopt;
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length > sizeof address)
    return std::nullopt;
  p.address.assign(reinterpret_cast<const char*>(&address), length);
  return p;
}

namespace {

// The bus daemon as this thread's own connection sees it, learnt once per
// connection.
struct BusPeer {
  std::uint64_t own_socket = 0;  // the inode of this thread's connection socket it was learnt from
  PeerIdentity peer;
};
thread_local BusPeer t_bus_peer;

std::optional<std::string> own_address(int socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length > sizeof address)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&address), length);
}

int socket_option(int socket, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(socket, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

// One descriptor of the bus daemon's, by the inode of its socket.
struct Known {
  enum class Kind { Listener, Accepted, Other };
  Kind kind = Kind::Other;
  std::string address;                 // Listener, Accepted: the socket's own address
  ucred cred{};                        // Listener: its maker; Accepted: the process that connected
  std::shared_ptr<SocketCopy> copy;    // Listener: a copy kept to see its backlog
};

// The bus daemon's process and what is known of its descriptors. Read and
// changed by one reading at a time.
struct BusDaemon {
  PeerIdentity peer;
  std::uint32_t uid = 0;
  std::optional<proc::ProcessDir> dir;
  fs::UniqueFd pidfd;
  std::unordered_map<std::uint64_t, Known> by_inode;
};

// The bus daemon behind `peer`: the process the bus names for its own name,
// pinned by a handle. Where it does not answer for itself, the process whose
// credentials the listening socket carries. 0, or the error with which the
// kernel refuses a handle on it (see copies_refused).
Result<int> find_bus_daemon(BusDaemon& d, const PeerIdentity& peer) {
  d.by_inode.clear();
  d.dir.reset();
  d.pidfd.reset();
  d.peer = peer;
  auto asked = ask_process_id("org.freedesktop.DBus");
  const pid_t pid = asked ? static_cast<pid_t>(*asked) : peer.cred.pid;
  auto dir = proc::ProcessDir::open(pid);
  if (!dir) return std::move(dir).error().context("failed to open the bus daemon's process");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && copies_refused(errno)) return errno;
  if (pidfd < 0) return Error::os(errno).context("failed to open a handle on the bus daemon's process");
  d.pidfd = fs::UniqueFd(pidfd);
  if (!dir->alive()) return Error::message("the bus daemon's process ended");
  auto uid = dir->effective_uid();
  if (!uid) return std::move(uid).error().context("failed to read the bus daemon's user");
  d.uid = *uid;
  d.dir.emplace(std::move(*dir));
  return 0;
}

// Looks at a copy of one of the bus daemon's sockets.
Known classify(const SocketCopy& copy) {
  Known k;
  const int fd = copy.get();
  if (socket_option(fd, SO_TYPE) != SOCK_STREAM) return k;
  auto address = own_address(fd);
  if (!address) return k;
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return k;
  k.address = std::move(*address);
  k.cred = cred;
  k.kind = socket_option(fd, SO_ACCEPTCONN) == 1 ? Known::Kind::Listener : Known::Kind::Accepted;
  return k;
}

// Whether listener `k` was made by the process that made the one `peer` is
// connected through (the bus daemon, or the service manager that handed it its
// listeners).
bool made_by(const Known& k, const PeerIdentity& peer) {
  return same_credentials(k.cred, peer.cred);
}

// Reads the bus daemon's descriptor table once (see read_bus_daemon_sockets).
Result<BusDaemonReading> read_once(BusDaemon& d, const PeerIdentity& peer) {
  if (sockets_examined_by_diagnostics()) return BusDaemonReading{nullptr, ENOSYS};
  if (!d.dir || !(d.peer == peer) || !proc::pidfd_running(d.pidfd.get())) {
    auto found = find_bus_daemon(d, peer);
    if (!found) return std::move(found).error();
    if (*found != 0) {
      d.dir.reset();
      return BusDaemonReading{nullptr, *found};
    }
  }
  auto listed = d.dir->sockets();
  if (!listed) return std::move(listed).error().context("failed to list the bus daemon's descriptors");
  std::unordered_set<std::uint64_t> present;
  for (const proc::HeldSocket& s : *listed) {
    present.insert(s.inode);
    if (d.by_inode.count(s.inode) > 0) continue;
    CopyOutcome copied = copy_listed_socket(d.pidfd.get(), s.descriptor, s.inode, d.uid);
    switch (copied.kind) {
      case CopyOutcome::Kind::Socket: {
        Known k = classify(copied.copy);
        // A copy is kept only of a listener of the bus daemon's own (one a
        // client passed it is kept alive by no one but its holders).
        if (k.kind == Known::Kind::Listener && made_by(k, peer))
          k.copy = std::make_shared<SocketCopy>(std::move(copied.copy));
        d.by_inode.emplace(s.inode, std::move(k));
        break;
      }
      case CopyOutcome::Kind::OtherSocket:
        d.by_inode.emplace(s.inode, Known{});
        break;
      case CopyOutcome::Kind::NotListed:
        break;  // closed or replaced since it was listed: a later reading sees what is there
      case CopyOutcome::Kind::Refused:
        return BusDaemonReading{nullptr, copied.error};
      case CopyOutcome::Kind::Failed:
        if (!proc::pidfd_running(d.pidfd.get())) return Error::message("the bus daemon's process ended");
        return Error::os(copied.error).context("failed to copy the bus daemon's descriptor " +
                                               std::to_string(s.descriptor));
    }
  }
  // A socket the bus daemon no longer holds is forgotten: its inode may be given
  // to another one.
  std::erase_if(d.by_inode, [&](const auto& entry) { return present.count(entry.first) == 0; });

  auto out = std::make_shared<BusDaemonSockets>();
  out->peer = peer;
  out->descriptors = listed->size();
  for (const auto& [inode, k] : d.by_inode) {
    // A listener the bus daemon made (or was handed by the service manager that
    // made the one this thread connected through), not one a client passed it.
    if (k.kind != Known::Kind::Listener || !made_by(k, peer)) continue;
    out->listener_addresses.push_back(k.address);
    out->listeners.push_back(k.copy);
  }
  if (std::find(out->listener_addresses.begin(), out->listener_addresses.end(), peer.address) ==
      out->listener_addresses.end())
    return Error::message("process " + std::to_string(d.dir->pid()) +
                          " holds no listening socket of the bus this daemon is connected to");
  for (const auto& [inode, k] : d.by_inode) {
    if (k.kind != Known::Kind::Accepted) continue;
    if (std::find(out->listener_addresses.begin(), out->listener_addresses.end(), k.address) ==
        out->listener_addresses.end())
      continue;
    ++out->opened_by[static_cast<std::uint32_t>(k.cred.pid)];
  }
  return BusDaemonReading{std::move(out), std::nullopt};
}

// The readings of the bus daemon, shared by the checks that need one at the same
// time: a check takes the first reading begun after it asked.
class SharedReadings {
 public:
  Result<BusDaemonReading> get(const PeerIdentity& peer) {
    for (;;) {
      // A reading through another bus daemon (tests start one after another in
      // one process) serves no one who asked through this one.
      auto read = runs_.get([&] { return read_once(daemon_, peer); });
      if (!read || read->copies_refused || read->sockets->peer == peer) return read;
    }
  }

  // The latest reading through `peer`, if any.
  std::shared_ptr<const BusDaemonSockets> latest(const PeerIdentity& peer) {
    auto read = runs_.latest();
    if (!read.sockets || !(read.sockets->peer == peer)) return nullptr;
    return read.sockets;
  }

 private:
  BusDaemon daemon_;  // used by the running reading only
  SharedRuns<BusDaemonReading> runs_;
};

SharedReadings& shared_readings() {
  static SharedReadings* shared = new SharedReadings();  // used by threads until the process ends
  return *shared;
}

}  // namespace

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

Result<BusDaemonReading> read_bus_daemon_sockets(const bus::Connection& conn) {
  auto peer = bus_peer(conn);
  if (!peer) return std::move(peer).error();
  return shared_readings().get(*peer);
}

Result<std::vector<std::string>> bus_listener_addresses(const PeerIdentity& peer) {
  auto latest = shared_readings().latest(peer);
  if (latest) return latest->listener_addresses;
  // Learnt from a first reading.
  auto read = shared_readings().get(peer);
  if (!read) return std::move(read).error().context("failed to read the bus daemon's listeners");
  if (read->copies_refused) return std::vector<std::string>{peer.address};
  return read->sockets->listener_addresses;
}

namespace {

// Milliseconds left until `deadline`, at least 0 (for poll).
int ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
}

// Queues a connection of this process's own at listener `address` behind the
// ones waiting there, and waits until the bus daemon has accepted it: it
// answers the first line of the authentication, or closes the connection.
Result<void> queue_behind(const std::string& address, std::chrono::steady_clock::time_point deadline) {
  fs::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Error::os(errno).context("failed to open a socket");
  const int ms = ms_until(deadline);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size())) !=
      0)
    return Error::os(errno).context("failed to queue behind the connections waiting for the bus daemon");
  // The credentials byte, then an authentication request without a mechanism,
  // which the bus daemon answers with the mechanisms it offers.
  static constexpr char kAsk[] = "\0AUTH\r\n";
  if (::send(s.get(), kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET)
    return Error::os(errno).context("failed to write to the bus daemon");
  pollfd p{s.get(), POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, ms_until(deadline))) < 0 && errno == EINTR) {
  }
  if (r < 0) return Error::os(errno).context("failed to wait for the bus daemon");
  if (r == 0) return Error::message("the bus daemon has not accepted the connections waiting for it in time");
  return ok();
}

}  // namespace

Result<void> await_backlog_accepted(const bus::Connection& conn, std::chrono::steady_clock::time_point deadline) {
  auto peer = bus_peer(conn);
  if (!peer) return std::move(peer).error();
  auto latest = shared_readings().latest(*peer);
  if (!latest) {
    // The listeners are learnt from a first reading.
    auto read = shared_readings().get(*peer);
    if (!read) return std::move(read).error();
    if (read->copies_refused) return ok();
    latest = read->sockets;
  }
  for (std::size_t i = 0; i < latest->listeners.size(); ++i) {
    pollfd p{latest->listeners[i]->get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) continue;
    if (auto accepted = queue_behind(latest->listener_addresses[i], deadline); !accepted) return accepted;
  }
  return ok();
}

}  // namespace pexar::daemon
