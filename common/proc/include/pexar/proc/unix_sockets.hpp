// The kernel's UNIX socket diagnostics (NETLINK_SOCK_DIAG, unix_diag): which
// socket a UNIX socket is connected to, named by inode number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <functional>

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

  // The bytes written to the connected UNIX socket `inode` that its peer has not
  // read yet; nothing when the socket no longer exists.
  Result<std::optional<std::uint32_t>> unsent_of(std::uint64_t inode);

  // Calls `each(inode, links)` for every UNIX socket of the namespace that has a
  // peer or is bound to a file, in one question: the kernel walks its socket
  // table once, where each question by inode above walks it up to the socket
  // asked for.
  struct Links {
    std::uint64_t peer = 0;  // 0: none
    std::optional<BoundFile> bound;
    std::uint32_t unsent = 0;  // as unsent_of, for a socket with a peer
  };
  Result<void> for_each_socket(const std::function<void(std::uint64_t inode, const Links& links)>& each);

  // Questions sent to the kernel by this process so far (every instance, every
  // thread): for tests that bound the work of a check.
  static std::uint64_t questions_asked();

 private:
  explicit UnixSocketDiag(int fd) : fd_(fd) {}
  // Asks the kernel about socket `inode` (`show`: UDIAG_SHOW_* flags); the
  // payload of attribute `attribute` of the answer, nothing when the socket or
  // the attribute does not exist.
  Result<std::optional<std::string>> ask(std::uint64_t inode, std::uint32_t show, unsigned short attribute);
  // Sends one request for socket `inode` (0 with NLM_F_DUMP: every socket).
  Result<void> send(std::uint64_t inode, std::uint32_t show, std::uint16_t flags);
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// The process id a process handle (pidfd) refers to, from its fdinfo "Pid:" line;
// nothing when that cannot be read or the process has been reaped.
std::optional<long> pidfd_process_id(int pidfd);
// True while the process of a pidfd has not exited.
bool pidfd_running(int pidfd);

}  // namespace pexar::proc
