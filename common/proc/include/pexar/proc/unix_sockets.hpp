// The kernel's UNIX socket diagnostics (NETLINK_SOCK_DIAG, unix_diag): which
// socket a UNIX socket is connected to, named by inode number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pexar/error/error.hpp>

namespace pexar::proc {

class UnixSocketDiag {
 public:
  // Opens the diagnostics socket in the calling thread's network namespace, or in
  // the network namespace of `netns_fd` (an open ns/net link) when it is given:
  // the kernel finds a socket only in the namespace it was made in.
  static Result<UnixSocketDiag> open(int netns_fd = -1);

  UnixSocketDiag(UnixSocketDiag&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  UnixSocketDiag& operator=(UnixSocketDiag&&) = delete;
  UnixSocketDiag(const UnixSocketDiag&) = delete;
  UnixSocketDiag& operator=(const UnixSocketDiag&) = delete;
  ~UnixSocketDiag();

  // The inode of the socket connected to the UNIX socket `inode` (of this network
  // namespace); nothing when that socket has no peer or no longer exists; an
  // error when the kernel cannot be asked.
  Result<std::optional<std::uint64_t>> peer_of(std::uint64_t inode);

  // The file a UNIX socket is bound to (inode and device), also for a socket a
  // listening socket accepted, which carries its listener's; nothing when the
  // socket is bound to no file or no longer exists.
  struct BoundFile {
    std::uint32_t inode = 0;
    std::uint32_t device = 0;
    friend bool operator==(const BoundFile&, const BoundFile&) = default;
  };
  Result<std::optional<BoundFile>> bound_file_of(std::uint64_t inode);

 private:
  explicit UnixSocketDiag(int fd) : fd_(fd) {}
  // Asks the kernel about socket `inode` (`show`: UDIAG_SHOW_* flags); the
  // payload of attribute `attribute` of the answer, nothing when the socket or
  // the attribute does not exist.
  Result<std::optional<std::string>> ask(std::uint64_t inode, std::uint32_t show, unsigned short attribute);
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// The process id a process handle (pidfd) refers to, from its fdinfo "Pid:" line;
// nothing when that cannot be read or the process has been reaped.
std::optional<long> pidfd_process_id(int pidfd);
// True while the process of a pidfd has not exited.
bool pidfd_running(int pidfd);

}  // namespace pexar::proc
