#include "pexar/proc/unix_sockets.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pexar/proc/identity.hpp"

namespace pexar::proc {

Result<UnixSocketDiag> UnixSocketDiag::open(int netns_fd) {
  auto make = [] {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd < 0 ? -errno : fd;
  };
  int fd;
  if (netns_fd < 0) {
    fd = make();
  } else {
    // A thread of its own enters the namespace, so the caller's thread stays where
    // it is; the socket keeps the namespace it was made in.
    std::thread worker([&] { fd = ::setns(netns_fd, CLONE_NEWNET) == 0 ? make() : -errno; });
    worker.join();
  }
  if (fd < 0) return Error::os(-fd);
  return UnixSocketDiag(fd);
}

UnixSocketDiag::~UnixSocketDiag() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::uint64_t>> UnixSocketDiag::peer_of(std::uint64_t inode) {
  if (inode > UINT32_MAX) return std::optional<std::uint64_t>();  // unix_diag names sockets by 32 bits
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.nlh.nlmsg_seq = ++seq_;
  request.req.sdiag_family = AF_UNIX;
  request.req.udiag_states = ~0u;
  request.req.udiag_ino = static_cast<std::uint32_t>(inode);
  request.req.udiag_show = UDIAG_SHOW_PEER;
  request.req.udiag_cookie[0] = request.req.udiag_cookie[1] = ~0u;  // no cookie: look up by inode alone

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Error::os(errno);

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    const auto len = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) return Error::os(EPROTO);
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq_) continue;  // an answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::os(EPROTO);
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) continue;
        // The socket is gone (or never existed in this namespace).
        if (err->error == -ENOENT) return std::optional<std::uint64_t>();
        return Error::os(-err->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return Error::os(EPROTO);
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (msg->udiag_ino != inode) continue;
      int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
          std::uint32_t peer = 0;
          std::memcpy(&peer, RTA_DATA(a), sizeof peer);
          return std::optional<std::uint64_t>(peer);
        }
      }
      return std::optional<std::uint64_t>();
    }
  }
}

std::optional<long> pidfd_process_id(int pidfd) {
  auto self = ProcessDir::self();
  if (!self) return std::nullopt;
  auto info = self->read(("fdinfo/" + std::to_string(pidfd)).c_str());
  if (!info) return std::nullopt;
  auto at = info->find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  long pid = std::strtol(info->c_str() + at + 5, nullptr, 10);
  if (pid <= 0) return std::nullopt;  // -1: reaped
  return pid;
}

bool pidfd_running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace pexar::proc
