// Copies of other processes' socket descriptors, taken and given back without
// ever waiting on what another process controls.
//
// Between listing a process's descriptors and copying one, the process (or, for
// the bus daemon, the clients whose descriptors it holds) can put another file
// on that number: a file on a FUSE mount its owner serves, whose stat, poll and
// close wait on that server, or a TCP socket lingering on unsent data, whose
// last close waits out the linger time. A UNIX socket's last close frees the
// files still in flight in its queue, and the last close of such a file runs on
// the thread that closed the socket: it may linger as well. A copy is therefore
// first looked at through its own descriptor link, which names a socket and its
// inode without asking any file system, and used only when it is the UNIX
// socket listed. A copy whose close can wait (any file but a socket, a socket
// that can linger, a UNIX socket) is closed on a thread of its owner's (the
// user whose process it came from, or the bus daemon), never on a thread that
// serves calls; only a datagram, raw, packet or netlink socket, whose close
// never waits, is closed where it was taken.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <pexar/daemon/sender.hpp>
#include <pexar/error/error.hpp>

namespace pexar::daemon {

// Whose copies: those taken from processes of one user, or from the bus daemon.
// Each owner's copies are closed on a thread of its own and bounded apart.
class CopyOwner {
 public:
  static CopyOwner user(std::uint32_t uid) { return CopyOwner(uid); }
  static CopyOwner bus_daemon() { return CopyOwner(kBusDaemon); }

  std::uint64_t key() const { return key_; }
  bool is_bus_daemon() const { return key_ == kBusDaemon; }
  // "processes of uid 1000", "the bus daemon"
  std::string describe() const;

 private:
  static constexpr std::uint64_t kBusDaemon = std::uint64_t{1} << 32;
  explicit CopyOwner(std::uint64_t key) : key_(key) {}
  std::uint64_t key_;
};

// A copy of another process's descriptor that is the UNIX socket that was
// listed under that number. It counts against its owner's bound while it is
// open; released, it goes to its owner's closing thread.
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
    NotListed,    // the number was closed, or holds another file now (given back)
    Refused,      // the kernel refuses such copies (see `error`)
    Failed,       // another error (see `error`)
    Bounded,      // the owner's copies waiting to be closed are at their bound (see `why`)
  };
  Kind kind = Kind::NotListed;
  SocketCopy copy;
  int error = 0;
  std::string why;
};

// Copies descriptor `descriptor` of the process of `pidfd` and keeps the copy
// only when it is the UNIX socket `inode`; any other copy is given back at once
// (closed here when its close never waits, else on `owner`'s closing thread).
// A copy is only taken while fewer than kMaxCopiesClosing copies of `owner`'s
// are open (waiting to be closed, or in use): at that bound it waits while
// `owner`'s closing thread gets on, and fails (Bounded) once that thread is
// found asleep in a close, so that a close that never returns holds at most
// that many of the daemon's descriptors and refuses only `owner`'s checks.
CopyOutcome copy_listed_socket(int pidfd, int descriptor, std::uint64_t inode, CopyOwner owner);

// Whether an error of pidfd_open or pidfd_getfd means that the kernel refuses
// copies of other processes' descriptors altogether (too old a kernel, or a
// security module that forbids them) rather than something about one process or
// descriptor.
bool copies_refused(int error);

// Copies of one owner's that may be open at once (waiting to be closed, or in
// use by a check).
inline constexpr std::size_t kMaxCopiesClosing = 16;

// How many copies of `owner`'s were given to its closing thread and are not
// closed yet.
std::size_t copies_closing(CopyOwner owner);

}  // namespace pexar::daemon
