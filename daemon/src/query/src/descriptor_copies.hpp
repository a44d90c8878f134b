// Copies of other processes' socket descriptors, taken and given back without
// any check ever waiting on what another process controls.
//
// Between listing a process's descriptors and copying one, another file can be
// put on that number: by the process itself, and, in any process that takes
// descriptors in messages (the bus daemon, a program on a bus connection that
// passes descriptors), by whoever sends them. The number's link is read again
// right before the copy, so that only a change in the microseconds between that
// reading and the copy gets another file; the copy's own link, which names a
// socket and its inode without asking any file system, tells whether it did. A
// copy is used only when it is the UNIX socket listed.
//
// Closing a copy may wait on what others control: any close of a file on a FUSE
// mount waits for its server to answer the flush (for ever, through SIGKILL,
// when it never does); the last close of a TCP socket lingering on unsent data
// waits out the linger; and the last close of a UNIX socket (the copy's, when
// its holder let go of the socket while the copy was open) releases the files
// in flight in its queue, whose release may wait in turn (a lingering socket, a
// file of a FUSE mount with pages in its write-back cache). So a copy is closed
// where it was taken only when its close never waits: an internet datagram or
// raw socket, a packet or a netlink socket, which neither linger nor carry
// files. Every other copy goes to the closing threads, which close one copy
// each at a time: a new thread starts whenever every thread is inside a close,
// and a thread that has had nothing to close for a moment ends. A close that
// never returns holds one thread and nothing else: no check waits for it, and
// no other close waits behind it.
//
// Open copies (in use by a check, held, or given to the closing threads and not
// closed yet) are bounded. Those of one user's processes, for every user but
// root, at kMaxCopiesOpenPerUser: a user puts files on its own processes'
// numbers at will, and at that bound its own checks are refused. All of them
// at kMaxCopiesOpen, users' own among them: beyond a user's own bound, a close
// that stalls there took another file put, within those microseconds, on a
// number of root's, of the bus daemon's or of another user's, or a socket let
// go of by its holder while the copy was open, with such a file in its queue;
// at that bound every check that copies is refused. Only a close that no
// signal ends (a FUSE file's) holds its place for longer than an interruption
// takes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <pexar/daemon/sender.hpp>
#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

namespace pexar::daemon {

// Whose copies: those taken from processes of one user, or from the bus daemon.
class CopyOwner {
 public:
  static CopyOwner user(std::uint32_t uid) { return CopyOwner(uid); }
  static CopyOwner bus_daemon() { return CopyOwner(kBusDaemon); }

  std::uint64_t key() const { return key_; }
  bool is_bus_daemon() const { return key_ == kBusDaemon; }
  // Whether the owner's copies have a bound of their own (a user's but root's).
  bool bounded_apart() const { return key_ != 0 && key_ != kBusDaemon; }
  // "processes of uid 1000", "the bus daemon"
  std::string describe() const;

 private:
  static constexpr std::uint64_t kBusDaemon = std::uint64_t{1} << 32;
  explicit CopyOwner(std::uint64_t key) : key_(key) {}
  std::uint64_t key_;
};

// A copy of another process's descriptor that is the UNIX socket that was
// listed under that number. It is open, and counts as such, until released;
// released, it goes to the closing threads.
class SocketCopy {
 public:
  SocketCopy() = default;
  SocketCopy(SocketCopy&& o) noexcept : fd_(o.fd_), owner_(o.owner_) { o.fd_ = -1; }
  SocketCopy& operator=(SocketCopy&& o) noexcept;
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;
  ~SocketCopy() { release(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  friend struct CopyMaker;
  SocketCopy(int fd, CopyOwner owner) : fd_(fd), owner_(owner) {}
  void release();

  int fd_ = -1;
  CopyOwner owner_ = CopyOwner::user(0);
};

// What copying one descriptor gave.
struct CopyOutcome {
  enum class Kind {
    Socket,       // `copy` is the UNIX socket listed
    OtherSocket,  // the number holds the socket listed, of another family (given back)
    NotListed,    // the number was closed, or holds another file now (nothing kept)
    Refused,      // the kernel refuses such copies (see `error`)
    Failed,       // another error (see `error`)
    Bounded,      // the open copies of the owner's, or of all, are at their bound (see `why`)
  };
  Kind kind = Kind::NotListed;
  SocketCopy copy;
  int error = 0;
  std::string why;
};

// Copies descriptor `descriptor` of `process` (through `pidfd`, a handle on
// that very process) and keeps the copy only when it is the UNIX socket
// `inode`. The number's link is read again right before the copy: a number
// that holds another file by then is not copied. Any copy not kept is given
// back at once: closed here when its close never waits, else given to the
// closing threads. A copy is only taken while the open copies of `owner`'s
// (when it has a bound of its own) and of all are below their bounds: the
// place is taken before the copy is made, so neither bound is ever passed.
CopyOutcome copy_listed_socket(const proc::ProcessDir& process, int pidfd, int descriptor, std::uint64_t inode,
                               CopyOwner owner);

// Whom the copies of `process`'s descriptors belong to: `uid`, the user it runs
// as; or, for a process in a user namespace other than this daemon's, the user
// who made the outermost one below this daemon's, since every user id inside it
// (its subordinate ids included) acts at that user's will.
CopyOwner copy_owner_of(const proc::ProcessDir& process, std::uint32_t uid);

// Whether an error of pidfd_open or pidfd_getfd means that the kernel refuses
// copies of other processes' descriptors altogether (too old a kernel, or a
// security module that forbids them) rather than something about one process or
// descriptor.
bool copies_refused(int error);

// Open copies of one user's processes, for every user but root.
inline constexpr std::size_t kMaxCopiesOpenPerUser = 64;
// Open copies in all; also the most closing threads.
inline constexpr std::size_t kMaxCopiesOpen = 1024;

}  // namespace pexar::daemon
