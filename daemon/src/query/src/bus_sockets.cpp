#include "bus_sockets.hpp"

#include "bus_daemon_sockets.hpp"
#include "descriptor_copies.hpp"
#include "for_tests.hpp"
#include "shared_runs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <pexar/daemon/sender.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <systemd/sd-bus.h>

namespace pexar::daemon {
namespace {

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
  std::unordered_map<std::uint64_t, std::uint32_t> unsent;  // connected sockets with bytes their peer has not read
};

Result<std::shared_ptr<const SocketListing>> list_sockets(proc::UnixSocketDiag& diag, const BoundFile& listener) {
  auto listing = std::make_shared<SocketListing>();
  listing->listener = listener;
  auto walked = diag.for_each_socket([&](std::uint64_t inode, const proc::UnixSocketDiag::Links& links) {
    if (links.peer != 0) listing->peers.emplace(inode, links.peer);
    if (links.peer != 0 && links.unsent > 0) listing->unsent.emplace(inode, links.unsent);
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
    auto shared = runs_.get([&] { return list_sockets(diag, listener); });
    if (!shared || (*shared)->listener == listener) return shared;
    return list_sockets(diag, listener);  // another bus daemon: a listing of one's own
  }

 private:
  SharedRuns<std::shared_ptr<const SocketListing>> runs_;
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

// Notes socket `s`, connected to the bus daemon (to its socket `peer`; 0 when
// found through a copy), in `out`: once per socket among those held
// close-on-exec. `unsent`: the bytes written to it that the bus daemon has not
// read; when counting (SearchFor::All), such a socket is noted apart. Whether the
// search for the first one is over.
bool note_bus_socket(const proc::ProcessDir& process, const proc::HeldSocket& s, std::uint64_t peer,
                     std::uint32_t unsent, SearchFor what, std::unordered_set<std::uint64_t>& counted,
                     HeldSearch& out) {
  if (counted.count(s.inode) == 0) {
    if (process.close_on_exec(s.descriptor, s.inode)) {
      counted.insert(s.inode);
      if (what == SearchFor::All && unsent > 0)
        out.unread.push_back(HeldBusSocket{s.descriptor, s.inode, peer});
      else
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
    fs::UniqueFd netns(::openat(process.fd(), "ns/net", O_RDONLY | O_CLOEXEC));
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
    if (!*is_bus) continue;
    std::uint32_t unsent = 0;
    if (what == SearchFor::All) {
      auto queued = diag->unsent_of(s.inode);
      if (!queued) return failed(std::move(queued).error().context("failed to ask for a socket's queue"));
      unsent = queued->value_or(0);
    }
    if (note_bus_socket(process, s, **peer, unsent, what, counted, out)) return {};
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
    auto queued = listing.unsent.find(s.inode);
    const std::uint32_t unsent = queued == listing.unsent.end() ? 0 : queued->second;
    if (note_bus_socket(process, s, it->second, unsent, what, counted, out)) return {};
  }
  return {};
}

void note_copies_refused(int error) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    log::write_syslog(4, "Copies of callers' descriptors are refused (" + Error::os(error).message() +
                             "): callers' sockets are looked up through the socket diagnostics, whose cost grows "
                             "with the sockets every process holds");
}

// Examines socket `s` of `process` (`pidfd` a handle on it, `numbers` who
// chooses what is on them) through a copy of its descriptor into `place`
// (copy_listed_socket: used only when it is the socket listed, given back once
// done with): whether it is connected to the bus daemon (its peer one of
// `listeners`, the bus daemon's listeners as a socket connected through each
// sees them; none for a socket already found connected to it, whose peer a
// connected stream socket keeps for life), and still open at the bus daemon's
// end. A descriptor closed, or given to another file, since the number's link
// was read is not the socket listed. `unsent`, when given, receives the bytes
// written to the socket that the bus daemon has not read yet. 1: connected to
// the bus daemon; 0: not; -errno: the copy failed (refused, see
// copies_refused, or the process has ended).
int examine_copy(const proc::ProcessDir& process, int pidfd, Numbers numbers, const proc::HeldSocket& s,
                 CopyPlace place, const std::vector<PeerIdentity>* listeners, std::uint32_t* unsent = nullptr) {
  CopyOutcome copied = copy_listed_socket(process, pidfd, s.descriptor, s.inode, std::move(place), numbers);
  if (copied.kind == CopyOutcome::Kind::Refused || copied.kind == CopyOutcome::Kind::Failed) return -copied.error;
  if (copied.kind != CopyOutcome::Kind::Socket) return 0;
  const int fd = copied.copy.get();
  if (listeners) {
    auto peer = peer_identity(fd);
    if (!peer || std::find(listeners->begin(), listeners->end(), *peer) == listeners->end()) return 0;
  }
  // The bus daemon's end closed: the socket hangs up.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP) != 0) return 0;
  if (unsent) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -errno;
    *unsent = static_cast<std::uint32_t>(std::max(queued, 0));
  }
  return 1;
}

// Who chooses what is on the numbers of a process of `owner`'s: its owner
// alone, or, for root's processes, which may take descriptors from anyone,
// others too.
Numbers numbers_of(const CopyOwner& owner) {
  return owner.bounded() ? Numbers::OwnersOwn : Numbers::ChosenByOthers;
}

// Looks for sockets connected to the bus daemon among the first
// kMaxExaminedSockets sockets of `process` (of user `uid`) through copies of
// their descriptors, each taken right after its number's link named it: a few
// system calls per socket of the caller, whatever other processes hold. A
// socket held under several numbers is copied once: what a check costs in
// copies and closes grows with the caller's sockets, not with its numbers.
// The copies go to the closing threads together. Nothing (and `out`
// untouched) when the kernel refuses the copies: the error.
Result<std::optional<int>> search_by_copies(const proc::ProcessDir& process, std::uint32_t uid,
                                            const bus::Connection& conn, SearchFor what, HeldSearch& out) {
  auto listeners = bus_listeners(conn);
  if (!listeners) return std::move(listeners).error();
  const int pidfd = open_process_handle(process);
  if (pidfd < 0) {
    if (copies_refused(-pidfd)) return std::optional<int>(-pidfd);
    return Error::os(-pidfd).context("failed to open a handle on the caller's process");
  }
  fs::UniqueFd handle(pidfd);
  const CopyOwner owner = copy_owner_of(process, uid);
  CloseTogether together;
  HeldSearch found;
  std::unordered_set<std::uint64_t> counted;
  // What the copy of each socket showed: connected to the bus daemon or not,
  // and the bytes the bus daemon has not read of it.
  struct Examined {
    bool to_bus_daemon;
    std::uint32_t unsent;
  };
  std::unordered_map<std::uint64_t, Examined> examined_sockets;
  std::size_t examined = 0;
  std::optional<Error> failed;
  std::optional<int> refused;
  auto listed = process.for_each_socket([&](const proc::HeldSocket& s) {
    if (examined++ == kMaxExaminedSockets) {
      found.all_examined = false;
      return false;
    }
    auto known = examined_sockets.find(s.inode);
    if (known == examined_sockets.end()) {
      auto place = take_place(owner, s.inode);
      if (!place) {
        failed = std::move(place).error();
        return false;
      }
      std::uint32_t unsent = 0;
      const int examined_one = examine_copy(process, handle.get(), numbers_of(owner), s, std::move(*place),
                                            &*listeners, what == SearchFor::All ? &unsent : nullptr);
      if (examined_one < 0) {
        if (copies_refused(-examined_one))
          refused = -examined_one;
        else
          failed = Error::os(-examined_one).context("failed to copy the caller's descriptor " +
                                                    std::to_string(s.descriptor));
        return false;
      }
      known = examined_sockets.emplace(s.inode, Examined{examined_one == 1, unsent}).first;
    }
    return !(known->second.to_bus_daemon && note_bus_socket(process, s, 0, known->second.unsent, what, counted, found));
  });
  if (refused) return refused;
  if (failed) return std::move(*failed);
  if (!listed) return std::move(listed).error().context("failed to list the caller's sockets");
  out = std::move(found);
  return std::optional<int>();
}

}  // namespace

int open_process_handle(const proc::ProcessDir& process) {
  if (sockets_examined_by_diagnostics()) return -ENOSYS;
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

Result<HeldSearch> bus_sockets_held(const proc::ProcessDir& process, std::uint32_t owner, const bus::Connection& conn,
                                    SearchFor what) {
  HeldSearch out;
  auto refused = search_by_copies(process, owner, conn, what, out);
  if (!refused) return std::move(refused).error();
  if (!*refused) return out;
  note_copies_refused(**refused);
  auto held = process.sockets(kMaxExaminedSockets + 1);
  if (!held) return std::move(held).error().context("failed to list the caller's sockets");
  if (held->size() > kMaxExaminedSockets) {
    held->resize(kMaxExaminedSockets);
    out.all_examined = false;
  }
  if (auto searched = search_by_diagnostics(process, conn, *held, what, out); !searched)
    return std::move(searched).error();
  return out;
}

// The socket found at an earlier call is there still when the process holds
// the same descriptor, close-on-exec, as the same socket, and that socket is
// still connected to the bus daemon. Examined through a copy when it was found
// through one; else through the socket diagnostics: the socket it was connected
// to is still open in the bus daemon (a connected stream socket keeps its peer
// for its whole life; a peer the bus daemon closed is found no more, and socket
// inode numbers are not given again while the first is in use), and a caller in
// another network namespace is looked at in full each time.
bool still_holds(const proc::ProcessDir& process, std::uint32_t owner, const bus::Connection& conn,
                 const HeldBusSocket& held) {
  if (held.peer == 0) {
    // The same socket (its inode) was found connected to the bus daemon then:
    // its peer is the same now.
    if (!process.close_on_exec(held.descriptor, held.inode)) return false;
    const int pidfd = open_process_handle(process);
    if (pidfd < 0) return false;
    fs::UniqueFd handle(pidfd);
    const CopyOwner whose = copy_owner_of(process, owner);
    auto place = take_place(whose, held.inode);
    if (!place) return false;
    return examine_copy(process, handle.get(), numbers_of(whose), proc::HeldSocket{held.inode, held.descriptor},
                        std::move(*place), nullptr) == 1;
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

}  // namespace pexar::daemon
