// Copies of other processes' socket descriptors, taken and given back without
// ever waiting on what another process controls.
//
// Between listing a process's descriptors and copying one, the process (or, for
// the bus daemon, the clients whose descriptors it holds) can put another file
// on that number: a file on a FUSE mount its owner serves, whose stat, poll and
// close wait on that server, or a TCP socket lingering on unsent data, whose
// last close waits out the linger time. A copy is therefore first looked at
// through its own descriptor link, which names a socket and its inode without
// asking any file system, and used only when it is the UNIX socket listed; any
// other copy is closed on a thread of its own, never on the calling thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include <pexar/daemon/sender.hpp>
#include <pexar/error/error.hpp>

namespace pexar::daemon {

// A copy of another process's descriptor that is the UNIX socket that was
// listed under that number. Closing it never waits (a UNIX socket lingers on
// nothing).
class SocketCopy {
 public:
  SocketCopy() = default;
  explicit SocketCopy(int fd) : fd_(fd) {}
  SocketCopy(SocketCopy&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SocketCopy& operator=(SocketCopy&& o) noexcept;
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;
  ~SocketCopy();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What copying one descriptor gave.
struct CopyOutcome {
  enum class Kind {
    Socket,       // `copy` is the UNIX socket listed
    OtherSocket,  // the number holds the socket listed, of another family (closed on the closing thread)
    NotListed,    // the number was closed, or holds another file now
    Refused,    // the kernel refuses such copies (see `error`)
    Failed,     // another error (see `error`)
  };
  Kind kind = Kind::NotListed;
  SocketCopy copy;
  int error = 0;
};

// Copies descriptor `descriptor` of the process of `pidfd` and keeps the copy
// only when it is the UNIX socket `inode`. A copy that is anything else is handed
// to the closing thread and counted against `owner` (the user whose process it
// came from) until it is closed.
CopyOutcome copy_listed_socket(int pidfd, int descriptor, std::uint64_t inode, std::uint32_t owner);

// Whether an error of pidfd_open or pidfd_getfd means that the kernel refuses
// copies of other processes' descriptors altogether (too old a kernel, or a
// security module that forbids them) rather than something about one process or
// descriptor.
bool copies_refused(int error);

// Copies from processes of one user that may wait to be closed at once: beyond
// this, that user's processes are not copied from (their checks fail) until
// the closing thread catches up, so that what one user's file systems withhold
// holds at most this many of the daemon's descriptors.
inline constexpr std::size_t kMaxCopiesClosingPerUser = 16;

// How many copies taken from processes of `owner` wait to be closed.
std::size_t copies_closing(std::uint32_t owner);

// Fails when copies_closing(owner) has reached kMaxCopiesClosingPerUser.
Result<void> may_copy_from(std::uint32_t owner);


}  // namespace pexar::daemon
