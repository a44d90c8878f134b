// Copies of other processes' socket descriptors, taken by the checks and
// closed on threads of their own: no check closes a copy.
//
// A copy is taken only of a number whose link named the socket listed right
// before (pidfd_getfd copies by number, and another file can be put on a number
// at any time: by the process itself, and, in a process that takes descriptors
// in messages, by whoever sends them). The caller reads the link; where others
// than the copy's owner choose what is on the number (the bus daemon's table, a
// process of root's), the link is read once more, and the copy taken, under a
// real-time class, so that only what lands within those few microseconds is
// copied, however loaded the machine. The copy's own link, which names a socket
// and its inode without asking any file system, tells whether it is the socket
// listed; a copy is used only then, and only as a UNIX socket.
//
// Closing a copy may wait on what others control: any close of a FUSE file
// waits for its server's answer to the flush; the last close of a pipe waits
// for the pipe's lock, which a splice() of its other holder keeps while it
// blocks; the last close of a TCP socket lingering on unsent data waits out the
// linger; the last close of a UNIX socket (the copy's, when its holder let go
// of the socket while the copy was open) releases the files in flight in its
// queue, whose release may wait in turn; and every close of a file with POSIX
// locks walks its lock list, which its holder can make long. So no copy is
// closed where it was taken: once its check is done with it, it goes to its
// owner's closing threads, whose only work is closing. A copy holds a place
// (CopyPlace, its charge) from before it is made until its close has returned.
//
// Each copy is charged what its close is counted to take: the processor time
// the last close of its socket took (a lock list's walk; not its waits, which
// a busy machine makes long), and at least kCloseFloor. Two bounds, by owner
// and in all:
// - closes under way that have not returned (kMaxClosingPerOwner of an owner
//   with a bound of its own, kMaxClosing in all): at it, checks that must
//   copy are refused and no further close begins (one rule, stated where it
//   is applied: ClosingThreads::closing_bound in descriptor_copies.cpp). An
//   honest close returns within microseconds; only closes that wait on
//   something reach these.
// - the charges of the open copies (in use, waiting for a closing thread, or
//   closing; kMaxCloseTimePerOwner, kMaxCloseTime): a copy that does not fit
//   makes its check wait, until the check's deadline (CheckDeadline) at most
//   (then refused with CheckDeadline::ran_out), while the closing threads give
//   places back, and one charged more than its owner's whole bound is refused
//   at once. This bounds what a stop leaves to the kernel, which closes every
//   copy still open as the process ends, one after another, as far as each
//   socket's last close tells: a copy whose number held another file by the
//   time it was copied is charged as the socket listed, and its own close is
//   never learnt.
// A check waits for places on its own caller's thread; it waits for no close
// but those that give places back (and the let-go look, bus_daemon_sockets.hpp,
// for the closes of copies that keep a connection open).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

namespace pexar::daemon {

// Whose copies: those of the processes of one user, of the processes in one
// user namespace that root made (a container, a service with private users:
// whatever ids run there), or of the bus daemon.
class CopyOwner {
 public:
  static CopyOwner user(std::uint32_t uid) { return CopyOwner(Kind::User, uid); }
  static CopyOwner user_namespace(std::uint64_t inode) { return CopyOwner(Kind::Namespace, inode); }
  static CopyOwner bus_daemon() { return CopyOwner(Kind::BusDaemon, 0); }

  // Whether its copies are bounded apart: a user's but root's, a namespace's.
  // Root's and the bus daemon's count only in all; files on their numbers are
  // chosen by others too (whoever sends them descriptors), so those copies are
  // taken under the real-time class.
  bool bounded() const { return kind_ == Kind::Namespace || (kind_ == Kind::User && id_ != 0); }
  // "processes of uid 1000", "processes in user namespace 4026532845",
  // "the bus daemon"
  std::string describe() const;
  std::size_t hash() const { return static_cast<std::size_t>(id_ * 4 + static_cast<std::uint64_t>(kind_)); }

  friend bool operator==(const CopyOwner&, const CopyOwner&) = default;

 private:
  enum class Kind : std::uint8_t { User, Namespace, BusDaemon };
  CopyOwner(Kind kind, std::uint64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  std::uint64_t id_;
};

// Whom the copies of `process`'s descriptors belong to: `uid`, the user it
// runs as; for a process in a user namespace other than this daemon's, the
// outermost one below this daemon's, whose every id (subordinate ones
// included) acts at the will of the user who made it: that user, or, made by
// root, the namespace itself.
CopyOwner copy_owner_of(const proc::ProcessDir& process, std::uint32_t uid);

// The place of one open copy of `owner`'s, its charge: taken before the copy
// is made, and given back when it goes, that is, when the copy's close has
// returned (or no copy was made). It carries what the copy's close is counted
// to take and where the copy is: in use by a check, waiting for a closing
// thread, or closing. The tallies the bounds look at are the sums of these.
class CopyPlace {
 public:
  enum class State : std::uint8_t { InUse, Waiting, Closing };

  CopyPlace() = default;
  CopyPlace(CopyPlace&& o) noexcept : owner_(o.owner_), cost_(o.cost_), state_(o.state_) { o.owner_.reset(); }
  CopyPlace& operator=(CopyPlace&& o) noexcept;
  CopyPlace(const CopyPlace&) = delete;
  CopyPlace& operator=(const CopyPlace&) = delete;
  ~CopyPlace();

  explicit operator bool() const { return owner_.has_value(); }
  const CopyOwner& owner() const { return *owner_; }

 private:
  friend class ClosingThreads;
  CopyPlace(CopyOwner owner, std::chrono::microseconds cost) : owner_(owner), cost_(cost) {}
  std::optional<CopyOwner> owner_;
  std::chrono::microseconds cost_{0};  // what its close is counted to take
  State state_ = State::InUse;
};

// Whether a check that finds no room for a copy waits for one.
enum class Wait {
  UntilDeadline,  // until this thread's check deadline, while places are given back
  Not,            // refused at once: for a check that holds copies in use, which it could wait for itself
};

// A place for a copy of socket `inode` of `owner`'s, charged what the last
// close of that socket took and at least kCloseFloor. Refused when the closes
// of the owner's copies, or of all, that have not returned are at their bound,
// and when its charge alone is more than the owner's bound of close time. Where
// the owner's open copies, or all, would take too long to close with it, waits
// as `wait` says, the copies this thread holds ready for the closing threads
// handed to them first (a wait the deadline ends fails with
// CheckDeadline::ran_out).
Result<CopyPlace> take_place(const CopyOwner& owner, std::uint64_t inode, Wait wait = Wait::UntilDeadline);

// How many copies of `owner`'s are open: in use, waiting for a closing thread,
// or closing. Gets the owner's closing threads going (see take_place).
std::size_t open_copies(const CopyOwner& owner);

// A copy of another process's descriptor that is the UNIX socket listed under
// that number. Released, it goes to the closing threads with its place.
class SocketCopy {
 public:
  SocketCopy() = default;
  SocketCopy(SocketCopy&& o) noexcept : fd_(o.fd_), inode_(o.inode_), place_(std::move(o.place_)) { o.fd_ = -1; }
  SocketCopy& operator=(SocketCopy&& o) noexcept;
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;
  ~SocketCopy() { release(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  friend struct CopyMaker;
  SocketCopy(int fd, std::uint64_t inode, CopyPlace place) : fd_(fd), inode_(inode), place_(std::move(place)) {}
  void release();

  int fd_ = -1;
  std::uint64_t inode_ = 0;  // the socket listed, when the copy is that socket: its close is learnt
  CopyPlace place_;
};

// Copies released on this thread while it lives go to the closing threads
// together, kCloseTogether at a time and the rest as the outermost scope ends:
// one hand-over for a check's copies, not one each.
class CloseTogether {
 public:
  CloseTogether();
  ~CloseTogether();
  CloseTogether(const CloseTogether&) = delete;
  CloseTogether& operator=(const CloseTogether&) = delete;
};

// What copying one descriptor gave.
struct CopyOutcome {
  enum class Kind {
    Socket,       // `copy` is the UNIX socket listed
    OtherSocket,  // the number holds the socket listed, of another family (given back)
    NotListed,    // the number was closed, or holds another file now (given back, if copied)
    Refused,      // the kernel refuses such copies (see `error`)
    Failed,       // another error (see `error`)
  };
  Kind kind = Kind::NotListed;
  SocketCopy copy;
  int error = 0;
};

// Who chooses what is on the numbers copied: the owner of the copies alone, or
// others too (the bus daemon's table, which holds what any client sends it; a
// process of root's, which may take descriptors from any user).
enum class Numbers { OwnersOwn, ChosenByOthers };

// Copies descriptor `descriptor` of `process` (through `pidfd`, a handle on
// that very process) into `place`, and keeps the copy only when it is the UNIX
// socket `inode`. The caller read the number's link (naming that socket) right
// before; where others choose what is on it, it is read again here, under the
// real-time class with the copy, and a number that holds another file by then
// is not copied. A copy not kept goes with the others this thread releases.
CopyOutcome copy_listed_socket(const proc::ProcessDir& process, int pidfd, int descriptor, std::uint64_t inode,
                               CopyPlace place, Numbers numbers);

// Whether an error of pidfd_open or pidfd_getfd means that the kernel refuses
// copies of other processes' descriptors altogether (too old a kernel, or a
// security module that forbids them) rather than something about one process or
// descriptor.
bool copies_refused(int error);

// A socket option of `fd` read as an int; -1 when it cannot be read.
int socket_option(int fd, int option);

// Closes under way that have not returned, of one bounded owner's copies and in
// all: at them, copies are refused and closes held back (see above).
inline constexpr std::size_t kMaxClosingPerOwner = 64;
inline constexpr std::size_t kMaxClosing = 1024;
// The time the closes of one owner's open copies, and of all, take at most, as
// far as the last close of each socket tells (a copy of another file put on
// the number is charged as the socket listed); beyond, a check waits. A close
// that took kCloseFloor of processor time or longer is remembered with its
// socket; a copy of a socket whose last close was shorter, or that was never
// closed, is charged kCloseFloor: no copy is charged less than its socket's
// last close took, and an owner has at most 1,000 copies open, all 8,000.
// An owner's bound is an eighth of all's, so that no fewer than eight owners
// together fill the bound of all; it still leaves an owner's 16 calls at once
// room for the copies honest checks hold (528 at most).
inline constexpr std::chrono::microseconds kCloseFloor{250};
inline constexpr std::chrono::milliseconds kMaxCloseTimePerOwner{250};
inline constexpr std::chrono::milliseconds kMaxCloseTime{2000};

}  // namespace pexar::daemon
