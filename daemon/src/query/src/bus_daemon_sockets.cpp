#include "bus_daemon_sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <pexar/daemon/check_deadline.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/proc/identity.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <systemd/sd-bus.h>

#include "bus_driver.hpp"
#include "for_tests.hpp"
#include "shared_runs.hpp"

// Opens the file a UNIX socket is bound to as a path only (<linux/un.h>, which
// clashes with <sys/un.h>).
#ifndef SIOCUNIXFILE
#define SIOCUNIXFILE (SIOCPROTOPRIVATE + 0)
#endif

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

// How often let_go_since looks again at connections that have not hung up
// while copies of their process's owner are open; and at connections that have
// hung up, until the bus daemon has dropped them.
constexpr std::chrono::milliseconds kLetGoLookEvery{50};
constexpr std::chrono::milliseconds kDropLookEvery{1};

// Whether the bus daemon still holds its socket `s` at its number.
bool bus_daemon_holds(const BusDaemonProcess& bus_daemon, const proc::HeldSocket& s) {
  auto link = bus_daemon.dir.read_link(("fd/" + std::to_string(s.descriptor)).c_str());
  return link && *link == "socket:[" + std::to_string(s.inode) + "]";
}

thread_local OwnBusSocket t_own_bus_socket;

// The address a socket is bound to; an unbound one (a socketpair's, a client's)
// has none beyond its family.
std::optional<std::string> own_address(int socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length > sizeof address)
    return std::nullopt;
  if (length <= sizeof(sa_family_t)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&address), length);
}

// Where a UNIX socket is bound, told by what no other socket can copy. A socket
// bound to a path: the file bind() made for it, by its mount and inode (a
// socket that a listener accepts shares its listener's file; bind() makes a new
// file for every other socket, wherever its path is spelled alike). A socket
// bound to an abstract address: that address in the socket's network namespace
// (no other socket there can hold it while the listener does, and a listener's
// accepted sockets are made in its clients' namespace, which is its own).
struct BoundPlace {
  proc::ProcessDir::FilePlace file;  // a path's
  std::uint64_t net = 0;             // an abstract address's network namespace (its inode)
  std::string abstract;              // that address

  friend bool operator==(const BoundPlace&, const BoundPlace&) = default;
};

// Where socket `socket` (this process's descriptor) is bound; nothing when that
// cannot be told. Asks no file system: the kernel opens the bound file as a
// path only (SIOCUNIXFILE), and its fdinfo names its mount and inode.
std::optional<BoundPlace> bound_place(int socket) {
  static const auto self = proc::ProcessDir::self();
  if (!self) return std::nullopt;
  BoundPlace place;
  const int file = ::ioctl(socket, SIOCUNIXFILE);
  if (file >= 0) {
    auto at = self->file_place(file);
    ::close(file);  // a path-only descriptor: its close asks nothing
    if (!at) return std::nullopt;
    place.file = *at;
    return place;
  }
  if (errno != ENOENT) return std::nullopt;
  auto address = own_address(socket);
  if (!address || address->size() <= sizeof(sa_family_t) || (*address)[sizeof(sa_family_t)] != '\0')
    return std::nullopt;
  const int net = ::ioctl(socket, SIOCGSKNS);
  if (net < 0) return std::nullopt;
  struct stat st {};
  const bool known = ::fstat(net, &st) == 0;
  ::close(net);
  if (!known) return std::nullopt;
  place.net = st.st_ino;
  place.abstract = std::move(*address);
  return place;
}

// One descriptor of the bus daemon's, by the inode of its socket.
struct Known {
  enum class Kind { Listener, Bound, Other };
  Kind kind = Kind::Other;
  int descriptor = -1;               // its number (a socket keeps it while the bus daemon holds it)
  PeerIdentity identity;             // Listener: its maker and address; Bound: the process that connected it
  std::optional<BoundPlace> place;   // where it is bound: a socket accepted by a listener is where the listener is
  std::shared_ptr<SocketCopy> copy;  // Listener: a copy kept to see its backlog
};

// The bus daemon's process and what is known of its descriptors. Read and
// changed by one reading at a time.
struct BusDaemon {
  std::uint32_t uid = 0;
  std::shared_ptr<const BusDaemonProcess> process;
  std::unordered_map<std::uint64_t, Known> by_inode;
  // The epoll instance it waits on, by its descriptor (see waited_on); kNoPoll
  // where it has none; nothing until it is looked for.
  std::optional<int> poll;

  void forget() {
    by_inode.clear();
    poll.reset();
    process.reset();
  }
};

// The bus daemon's epoll instance. A bus daemon (dbus-daemon, dbus-broker)
// waits on one epoll instance, made as it starts, where it watches its
// listeners and every connection it accepted, from the accept() until it
// closes it (also while it reads none of its bytes). Only the sockets that
// instance watches are copied. A socket a client keeps in flight there, in a
// message the bus daemon is still reading or has not passed on, is not
// watched: a copy of it would be a file of that client's, whose close the
// client could make the last, and a listener or an accepted socket that client
// sent would count as the bus daemon's. Any client can also send the bus daemon
// an epoll instance of its own, watching whatever it holds, so an instance in
// its table is not its own for being there: its own is the one that watches
// the bus daemon's end of this daemon's own connection (OwnBusSocket::far_end),
// a socket no client holds, which no instance a client made can watch. It is
// identified once per bus daemon found, and again only when it no longer
// answers so; no other instance is ever asked or read (a client's may watch
// hundreds of thousands of files). Where none watches that socket (a bus
// daemon that waits without epoll, or where the kernel tells neither through
// kcmp nor through the instance's fdinfo), every socket not seen before is
// copied: sockets in flight too, and the rule of the bound file
// (is_own_listener, read_once) is all that keeps a client's out of the count.
constexpr int kNoPoll = -1;

// Sockets asked about one by one (kcmp) at a reading, at most; more, and the
// instance's fdinfo is read whole.
constexpr std::size_t kAskedOneByOne = 32;

// The device of the socket file system, where every socket's inode is.
dev_t socket_device() {
  static const dev_t device = [] {
    struct stat st {};
    fs::UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe && ::fstat(probe.get(), &st) == 0 ? st.st_dev : dev_t{0};
  }();
  return device;
}

// Which of `sockets` (sockets of bus daemon `d`) the epoll instance under its
// descriptor `poll` watches, by inode. Up to kAskedOneByOne are asked one by one
// (kcmp: whether it watches the file the number holds, under that number; each
// question walks the instance's entries, up to all of them, under its lock); a
// number closed meanwhile is not watched. More, or where the kernel answers no
// kcmp, and the instance's fdinfo is read whole (every entry printed under that
// lock), which names each watched file by its inode and device. Nothing when
// the instance cannot be read.
std::optional<std::unordered_set<std::uint64_t>> watched_by(const BusDaemon& d, int poll,
                                                             const std::vector<proc::HeldSocket>& sockets) {
  static std::atomic<bool> kcmp{true};
  if (sockets.size() <= kAskedOneByOne && kcmp.load(std::memory_order_relaxed)) {
    std::unordered_set<std::uint64_t> watched;
    bool asked = true;
    for (const proc::HeldSocket& s : sockets) {
      const int watches = d.process->dir.watches(poll, s.descriptor);
      if (watches == 1) watched.insert(s.inode);
      if (watches == -ENOSYS || watches == -EOPNOTSUPP) kcmp.store(false, std::memory_order_relaxed);
      if (watches < 0 && watches != -EBADF) {
        asked = false;
        break;
      }
    }
    if (asked) return watched;
  }
  auto files = d.process->dir.polled_files(poll);
  if (!files) return std::nullopt;
  std::unordered_set<std::uint64_t> polled;
  for (const proc::ProcessDir::PolledFile& f : *files)
    if (f.device == socket_device()) polled.insert(f.inode);
  std::unordered_set<std::uint64_t> watched;
  for (const proc::HeldSocket& s : sockets)
    if (polled.count(s.inode) > 0) watched.insert(s.inode);
  return watched;
}

// The epoll instance bus daemon `d` waits on: the first, in descriptor order,
// that watches `own` (the bus daemon makes its own as it starts, before any
// client can send it one); kNoPoll for none.
Result<int> waited_on(const BusDaemon& d, const proc::HeldSocket& own) {
  auto polls = d.process->dir.descriptors_linked("anon_inode:[eventpoll]");
  if (!polls) return std::move(polls).error().context("failed to list the bus daemon's epoll instances");
  for (int poll : *polls)
    if (auto watched = watched_by(d, poll, {own}); watched && watched->count(own.inode) > 0) return poll;
  return kNoPoll;
}

// Which of `unseen`, sockets of bus daemon `d` not seen before, the epoll
// instance it waits on watches (see kNoPoll above); nothing where it waits on
// none, when every one is to be copied. `own` is asked again last: the instance
// must still watch it once the others are settled, or it is looked for again.
Result<std::optional<std::unordered_set<std::uint64_t>>> watched_among(BusDaemon& d,
                                                                        std::vector<proc::HeldSocket> unseen,
                                                                        const proc::HeldSocket& own) {
  if (every_bus_daemon_socket_copied()) return std::nullopt;
  unseen.push_back(own);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!d.poll) {
      auto found = waited_on(d, own);
      if (!found) return std::move(found).error();
      d.poll = *found;
    }
    if (*d.poll == kNoPoll) return std::nullopt;
    auto watched = watched_by(d, *d.poll, unseen);
    if (watched && watched->count(own.inode) > 0) return watched;
    d.poll.reset();  // closed, or no longer the one it waits on
  }
  return Error::message("the bus daemon's epoll instance no longer watches this daemon's connection");
}

// Whether process `dir` holds socket `inode`; nothing when its descriptors
// cannot be listed.
std::optional<bool> holds_socket(const proc::ProcessDir& dir, std::uint64_t inode) {
  auto listed = dir.sockets();
  if (!listed) return std::nullopt;
  return std::any_of(listed->begin(), listed->end(), [&](const proc::HeldSocket& s) { return s.inode == inode; });
}

// The children of every thread of process `dir`.
std::vector<pid_t> children_of(const proc::ProcessDir& dir) {
  std::vector<pid_t> out;
  const int tasks = ::openat(dir.fd(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return out;
  DIR* d = ::fdopendir(tasks);
  if (!d) {
    ::close(tasks);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = dir.read(("task/" + std::string(e->d_name) + "/children").c_str());
    if (!text) continue;
    const char* p = text->c_str();
    char* end = nullptr;
    for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p = end, &end, 10))
      if (pid > 0 && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Finds the bus daemon: the process holding `own.far_end`, the bus daemon's end
// of this thread's connection. It is looked for in the process the bus names for
// its own name and in the one whose credentials the listener carries (which may
// be a launcher or service manager that started it), then among their
// children; neither is taken on its word. 0, or the error with which the kernel
// refuses a handle on it (see copies_refused).
Result<int> find_bus_daemon(BusDaemon& d, const OwnBusSocket& own) {
  d.forget();
  std::vector<pid_t> bases;
  if (auto named = ask_process_id("org.freedesktop.DBus")) bases.push_back(static_cast<pid_t>(*named));
  if (own.peer.cred.pid > 0 && std::find(bases.begin(), bases.end(), own.peer.cred.pid) == bases.end())
    bases.push_back(own.peer.cred.pid);
  std::optional<proc::ProcessDir> found;
  std::vector<pid_t> tried;
  const auto try_pid = [&](pid_t pid) {
    if (found || std::find(tried.begin(), tried.end(), pid) != tried.end()) return;
    tried.push_back(pid);
    auto dir = proc::ProcessDir::open(pid);
    if (dir && holds_socket(*dir, own.far_end).value_or(false)) found.emplace(std::move(*dir));
  };
  for (pid_t base : bases) try_pid(base);
  for (pid_t base : bases) {
    if (found) break;
    auto dir = proc::ProcessDir::open(base);
    if (!dir) continue;
    for (pid_t child : children_of(*dir)) try_pid(child);
  }
  if (!found)
    return Error::message("no process among the bus's owner, its listener's maker and their children holds the far "
                          "end of this daemon's bus connection");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, found->pid(), 0));
  if (pidfd < 0 && copies_refused(errno)) return errno;
  if (pidfd < 0) return Error::os(errno).context("failed to open a handle on the bus daemon's process");
  fs::UniqueFd handle(pidfd);
  if (!found->alive()) return Error::message("the bus daemon's process ended");
  auto uid = found->effective_uid();
  if (!uid) return std::move(uid).error().context("failed to read the bus daemon's user");
  d.uid = *uid;
  d.process = std::make_shared<const BusDaemonProcess>(BusDaemonProcess{std::move(*found), std::move(handle)});
  return 0;
}

// Looks at a copy of one of the bus daemon's sockets: a connected or listening
// UNIX stream socket bound to an address, or something else.
Known classify(const SocketCopy& copy) {
  Known k;
  const int fd = copy.get();
  if (socket_option(fd, SO_TYPE) != SOCK_STREAM) return k;
  auto address = own_address(fd);
  if (!address) return k;
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return k;
  k.identity = PeerIdentity{cred, std::move(*address)};
  k.kind = socket_option(fd, SO_ACCEPTCONN) == 1 ? Known::Kind::Listener : Known::Kind::Bound;
  k.place = bound_place(fd);
  return k;
}

// Whether listener `k` is one the bus daemon listens at: made by root (the bus
// daemon before it dropped its rights, or a service manager) or by the bus
// daemon's own user. A listener some other client passed it in a message is
// not, unless that client runs as root or as the bus daemon's user.
bool is_own_listener(const Known& k, std::uint32_t bus_daemon_uid) {
  return k.kind == Known::Kind::Listener && k.place &&
         (k.identity.cred.uid == 0 || k.identity.cred.uid == bus_daemon_uid);
}

// Reads the bus daemon's descriptor table once (see read_bus_daemon_sockets).
Result<BusDaemonReading> read_once(BusDaemon& d, const OwnBusSocket& own) {
  if (sockets_examined_by_diagnostics()) return BusDaemonReading{nullptr, ENOSYS};
  std::vector<proc::HeldSocket> listed;
  std::vector<proc::HeldSocket>::const_iterator far_end;
  for (int attempt = 0;; ++attempt) {
    if (!d.process || !proc::pidfd_running(d.process->pidfd.get())) {
      auto found = find_bus_daemon(d, own);
      if (!found) return std::move(found).error();
      if (*found != 0) {
        d.forget();
        return BusDaemonReading{nullptr, *found};
      }
    }
    auto sockets = d.process->dir.sockets();
    if (!sockets) return std::move(sockets).error().context("failed to list the bus daemon's descriptors");
    listed = std::move(*sockets);
    far_end = std::find_if(listed.begin(), listed.end(),
                           [&](const proc::HeldSocket& s) { return s.inode == own.far_end; });
    if (far_end != listed.end()) break;
    // Another bus daemon serves this thread's connection (one started since).
    d.forget();
    if (attempt > 0)
      return Error::message("the bus daemon found no longer holds the far end of this daemon's bus connection");
  }
  CloseTogether together;
  auto out = std::make_shared<BusDaemonSockets>();
  out->pid = static_cast<std::uint32_t>(d.process->dir.pid());
  out->process = d.process;
  // Of the sockets not seen before, only those the bus daemon's epoll instance
  // watches are copied (see kNoPoll).
  std::optional<std::unordered_set<std::uint64_t>> watched;
  std::vector<proc::HeldSocket> unseen;
  std::copy_if(listed.begin(), listed.end(), std::back_inserter(unseen),
               [&](const proc::HeldSocket& s) { return d.by_inode.count(s.inode) == 0; });
  if (!unseen.empty()) {
    auto among = watched_among(d, std::move(unseen), *far_end);
    if (!among) return std::move(among).error();
    watched = std::move(*among);
  }
  for (const proc::HeldSocket& s : listed) {
    out->held.insert(s.inode);
    if (d.by_inode.count(s.inode) > 0) continue;
    if (watched && watched->count(s.inode) == 0) continue;
    auto place = take_place(CopyOwner::bus_daemon(), s.inode);
    if (!place) return std::move(place).error();
    CopyOutcome copied = copy_listed_socket(d.process->dir, d.process->pidfd.get(), s.descriptor, s.inode,
                                            std::move(*place), Numbers::ChosenByOthers);
    switch (copied.kind) {
      case CopyOutcome::Kind::Socket: {
        Known k = classify(copied.copy);
        k.descriptor = s.descriptor;
        // A copy is kept only of a listener the bus daemon listens at.
        if (is_own_listener(k, d.uid)) k.copy = std::make_shared<SocketCopy>(std::move(copied.copy));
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
        if (!proc::pidfd_running(d.process->pidfd.get())) return Error::message("the bus daemon's process ended");
        return Error::os(copied.error).context("failed to copy the bus daemon's descriptor " +
                                               std::to_string(s.descriptor));
    }
  }
  // A socket the bus daemon no longer holds is forgotten: its inode may be given
  // to another one.
  std::erase_if(d.by_inode, [&](const auto& entry) { return out->held.count(entry.first) == 0; });

  // A socket counts as accepted by one of its listeners only where it is bound
  // where that listener is: a client socket bound elsewhere, which carries the
  // credentials of the listener it connected to, does not.
  std::vector<BoundPlace> listened;
  for (const auto& [inode, k] : d.by_inode) {
    if (!is_own_listener(k, d.uid)) continue;
    out->listeners.push_back(k.identity);
    out->listener_copies.push_back(k.copy);
    listened.push_back(*k.place);
  }
  for (const auto& [inode, k] : d.by_inode) {
    if (k.kind == Known::Kind::Bound && k.place &&
        std::find(listened.begin(), listened.end(), *k.place) != listened.end())
      out->opened_by[static_cast<std::uint32_t>(k.identity.cred.pid)].push_back(
          proc::HeldSocket{inode, k.descriptor});
  }
  if (std::find(out->listeners.begin(), out->listeners.end(), own.peer) == out->listeners.end())
    return Error::message("process " + std::to_string(out->pid) +
                          " holds no listening socket of the bus this daemon is connected to");
  return BusDaemonReading{std::move(out), std::nullopt};
}

// The readings of the bus daemon, shared by the checks that need one at the same
// time: a check takes the first reading begun after it asked.
class SharedReadings {
 public:
  Result<BusDaemonReading> get(const OwnBusSocket& own) {
    for (;;) {
      // A reading of another bus daemon (tests start one after another in one
      // process) serves no one whose connection goes to this one.
      auto read = runs_.get([&] { return read_once(daemon_, own); });
      if (!read || read->copies_refused || read->sockets->held.count(own.far_end) > 0) return read;
    }
  }

  // The latest reading of the bus daemon that holds `far_end`, if any.
  std::shared_ptr<const BusDaemonSockets> latest(std::uint64_t far_end) {
    auto read = runs_.latest();
    if (!read.sockets || read.sockets->held.count(far_end) == 0) return nullptr;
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

// The latest reading that serves this thread's connection, taken now when
// there is none; nothing where the kernel refuses the copies.
Result<std::shared_ptr<const BusDaemonSockets>> latest_reading(const OwnBusSocket& own) {
  if (auto latest = shared_readings().latest(own.far_end)) return latest;
  auto read = shared_readings().get(own);
  if (!read) return std::move(read).error();
  return read->sockets;
}

}  // namespace

Result<OwnBusSocket> own_bus_socket(const bus::Connection& conn) {
  const int fd = sd_bus_get_fd(conn.get());
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Error::os(fd < 0 ? -fd : errno).context("failed to read the own bus socket");
  OwnBusSocket& known = t_own_bus_socket;
  if (known.inode == st.st_ino) return known;
  auto peer = peer_identity(fd);
  if (!peer) return Error::os(errno).context("failed to read the own bus socket's peer");
  // The kernel looks the socket up by walking the namespace's socket table:
  // once per connection, never per call.
  auto diag = proc::UnixSocketDiag::open();
  if (!diag) return std::move(diag).error().context("failed to open the socket diagnostics");
  auto far_end = diag->peer_of(st.st_ino);
  if (!far_end) return std::move(far_end).error().context("failed to ask for the own bus socket's far end");
  if (!*far_end || **far_end == 0) return Error::message("the own bus socket has no far end");
  known = OwnBusSocket{st.st_ino, *peer, **far_end};
  return known;
}

Result<BusDaemonReading> read_bus_daemon_sockets(const bus::Connection& conn) {
  auto own = own_bus_socket(conn);
  if (!own) return std::move(own).error();
  return shared_readings().get(*own);
}

Result<std::size_t> let_go_since(const BusDaemonSockets& reading, std::uint32_t pid, std::size_t wanted,
                                 const CopyOwner& owner, std::chrono::steady_clock::time_point until) {
  auto opened = reading.opened_by.find(pid);
  if (opened == reading.opened_by.end() || !reading.process) return std::size_t{0};
  const BusDaemonProcess& bus_daemon = *reading.process;
  std::size_t gone = 0;
  std::vector<SocketCopy> copies;
  std::vector<pollfd> connected;
  std::vector<proc::HeldSocket> numbers;  // the bus daemon's, in the order of `connected`
  for (const proc::HeldSocket& s : opened->second) {
    // The look is its caller's doing: its copies are its caller's owner's.
    // Holding some, it waits for no more: it could wait for its own.
    auto place = take_place(owner, s.inode, copies.empty() ? Wait::UntilDeadline : Wait::Not);
    if (!place) return std::move(place).error();
    CopyOutcome copied = copy_listed_socket(bus_daemon.dir, bus_daemon.pidfd.get(), s.descriptor, s.inode,
                                            std::move(*place), Numbers::ChosenByOthers);
    if (copied.kind == CopyOutcome::Kind::Refused || copied.kind == CopyOutcome::Kind::Failed)
      return Error::os(copied.error).context("failed to copy the bus daemon's descriptor " +
                                             std::to_string(s.descriptor));
    if (copied.kind != CopyOutcome::Kind::Socket) {
      ++gone;  // the bus daemon has dropped it since
      continue;
    }
    connected.push_back(pollfd{copied.copy.get(), POLLRDHUP, 0});
    copies.push_back(std::move(copied.copy));
    numbers.push_back(s);
  }
  // A connection hangs up at the bus daemon's end once its client lets go of
  // it (POLLRDHUP: closed, or shut down for writing), and the bus daemon then
  // drops it. Only a dropped one counts as gone: the call being checked may
  // have come on one its sender let go of right after sending it, and the
  // bus daemon, once it has dropped that one, no longer names its process.
  // Looked at once, then again each time one hangs up or, while one has hung
  // up, every kDropLookEvery; else every kLetGoLookEvery while it may still be
  // this daemon's copies that keep the others open.
  std::vector<proc::HeldSocket> hung_up;
  for (int wait_ms = 0;;) {
    int ready;
    while ((ready = ::poll(connected.data(), connected.size(), wait_ms)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return Error::os(errno).context("failed to look at the bus daemon's sockets");
    for (std::size_t i = connected.size(); i-- > 0;) {
      if ((connected[i].revents & (POLLRDHUP | POLLHUP)) == 0) continue;
      hung_up.push_back(numbers[i]);
      connected.erase(connected.begin() + static_cast<std::ptrdiff_t>(i));
      numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    gone += std::erase_if(hung_up, [&](const proc::HeldSocket& s) { return !bus_daemon_holds(bus_daemon, s); });
    const auto now = std::chrono::steady_clock::now();
    // Copies of the owner's other than this look's own may keep a client end open.
    if (gone >= wanted || now >= until ||
        (hung_up.empty() && (connected.empty() || open_copies(owner) <= copies.size())))
      return gone;
    const auto next = hung_up.empty() ? kLetGoLookEvery : kDropLookEvery;
    wait_ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(until - now, next)).count());
  }
}

Result<std::vector<PeerIdentity>> bus_listeners(const bus::Connection& conn) {
  auto own = own_bus_socket(conn);
  if (!own) return std::move(own).error();
  auto latest = latest_reading(*own);
  if (!latest) return std::move(latest).error().context("failed to read the bus daemon's listeners");
  if (!*latest) return std::vector<PeerIdentity>{own->peer};
  return (*latest)->listeners;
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
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return CheckDeadline::ran_out("before the bus daemon accepted the connections waiting for it");
  fs::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Error::os(errno).context("failed to open a socket");
  // At least 1 ms: a limit of 0 would let the connect() wait for room in a full
  // backlog for good.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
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
  if (r == 0) return CheckDeadline::ran_out("before the bus daemon accepted the connections waiting for it");
  return ok();
}

}  // namespace

Result<void> await_backlog_accepted(const bus::Connection& conn, std::chrono::steady_clock::time_point deadline) {
  auto own = own_bus_socket(conn);
  if (!own) return std::move(own).error();
  auto latest = latest_reading(*own);
  if (!latest) return std::move(latest).error();
  if (!*latest) return ok();
  const BusDaemonSockets& sockets = **latest;
  for (std::size_t i = 0; i < sockets.listener_copies.size(); ++i) {
    pollfd p{sockets.listener_copies[i]->get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) continue;
    if (auto accepted = queue_behind(sockets.listeners[i].address, deadline); !accepted) return accepted;
  }
  return ok();
}

}  // namespace pexar::daemon
