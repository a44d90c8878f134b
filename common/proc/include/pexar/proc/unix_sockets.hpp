// The kernel's UNIX socket diagnostics (NETLINK_SOCK_DIAG, unix_diag): which
// socket a UNIX socket is connected to, named by inode number.
#pragma once

#include <cstdint>
#include <optional>

#include <pexar/error/error.hpp>

namespace pexar::proc {

class UnixSocketDiag {
 public:
  // Opens the diagnostics socket.
  static Result<UnixSocketDiag> open();

  UnixSocketDiag(UnixSocketDiag&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  UnixSocketDiag& operator=(UnixSocketDiag&&) = delete;
  UnixSocketDiag(const UnixSocketDiag&) = delete;
  UnixSocketDiag& operator=(const UnixSocketDiag&) = delete;
  ~UnixSocketDiag();

  // The inode of the socket connected to the UNIX socket `inode` (of this network
  // namespace); nothing when that socket has no peer or no longer exists; an
  // error when the kernel cannot be asked.
  Result<std::optional<std::uint64_t>> peer_of(std::uint64_t inode);

 private:
  explicit UnixSocketDiag(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace pexar::proc
