// Bytes sent and received with descriptors attached (SCM_RIGHTS) over a UNIX
// socket, for the harness, its launcher and the benchmarks. Header only: the
// launcher links nothing of the harness's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace pexar::bustest {

// Sends `size` bytes from `data` on `socket`, `fds` (when any) with the first;
// `flags` as sendmsg takes them. What sendmsg returns.
inline ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const std::vector<int>& fds,
                                     int flags) {
  iovec io{const_cast<void*>(data), size};
  msghdr mh{};
  mh.msg_iov = &io;
  mh.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &mh, flags);
}

// Receives up to `size` bytes into `data` from `socket` (`flags` as recvmsg
// takes them; the descriptors come close-on-exec) and appends the descriptors
// that came with them to `fds`: as many as one message may carry (the kernel
// closes any beyond). What recvmsg returns.
inline ssize_t receive_with_descriptors(int socket, void* data, std::size_t size, std::vector<int>& fds, int flags) {
  constexpr std::size_t kMost = 253;  // SCM_MAX_FD
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMost)];
  iovec io{data, size};
  msghdr mh{};
  mh.msg_iov = &io;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &mh, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  return n;
}

}  // namespace pexar::bustest
