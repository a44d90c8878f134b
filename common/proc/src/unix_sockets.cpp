/*
 * Asks the kernel's socket diagnostics, over a netlink socket, about UNIX sockets named by inode
 * number. Each question goes through send, which stamps a new sequence number into seq_, followed
 * by a receive loop that skips every message of another sequence, so answers left from an earlier
 * request never count. peer_of, bound_file_of and unsent_of ask for one attribute each through ask
 * and copy its payload into a fixed kernel structure, while for_each_socket asks for every socket
 * at once and reads all three attributes itself. Two pidfd helpers read the caller's own /proc
 * entries.
 */
#include "pexar/proc/unix_sockets.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pexar/proc/identity.hpp"

namespace pexar::proc {

Result<UnixSocketDiag> UnixSocketDiag::open(int netns_fd) {
  // Returns the descriptor or a negative errno, so one int carries either outcome out of the
  // worker thread.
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
    // The lambda writes `fd` by reference, so it may be read only after the join.
    worker.join();
  }
  if (fd < 0) return Error::os(-fd);
  return UnixSocketDiag(fd);
}

UnixSocketDiag::~UnixSocketDiag() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Only a count with no data ordered by it, hence the relaxed loads and adds.
std::atomic<std::uint64_t> g_questions{0};
}  // namespace

std::uint64_t UnixSocketDiag::questions_asked() { return g_questions.load(std::memory_order_relaxed); }

// The inode is cut to 32 bits here: ask rejects larger ones beforehand, and for_each_socket passes
// 0 for a dump.
Result<void> UnixSocketDiag::send(std::uint64_t inode, std::uint32_t show, std::uint16_t flags) {
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  // Incremented before sending: both receive loops compare each answer against the current seq_.
  request.nlh.nlmsg_seq = ++seq_;
  request.req.sdiag_family = AF_UNIX;
  // Every state bit set, so a socket matches whatever state it is in.
  request.req.udiag_states = ~0u;
  request.req.udiag_ino = static_cast<std::uint32_t>(inode);
  request.req.udiag_show = show;
  request.req.udiag_cookie[0] = request.req.udiag_cookie[1] = ~0u;  // no cookie: look up by inode alone

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Counted before sendto, so a send that fails is still counted.
  g_questions.fetch_add(1, std::memory_order_relaxed);
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Error::os(errno);
  return {};
}

Result<void> UnixSocketDiag::for_each_socket(const std::function<void(std::uint64_t, const Links&)>& each) {
  if (auto sent = send(0, UDIAG_SHOW_PEER | UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN, NLM_F_DUMP); !sent) return std::move(sent).error();
  // A dump may arrive over several datagrams; the loop reads until NLMSG_DONE or an error.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    // An empty read ends the dump as a malformed answer rather than reading again.
    if (n == 0) return Error::os(EPROTO);
    const auto len = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
      // A header that claims less than itself or more than the rest of the datagram stops the
      // walk, so no message is read past the received bytes.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) return Error::os(EPROTO);
      // The cursor moves before any skip below, so a skipped message still advances to the next
      // one.
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq_) continue;  // an answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::os(EPROTO);
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error code of 0 is an acknowledgement, not a failure.
        if (err->error == 0) continue;
        return Error::os(-err->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return Error::os(EPROTO);
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      Links links;
      // Bytes that follow the fixed message; RTA_OK stops once fewer than a whole attribute
      // remain.
      int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
          std::uint32_t peer = 0;
          std::memcpy(&peer, RTA_DATA(a), sizeof peer);
          links.peer = peer;
        } else if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs{};
          std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          links.bound = BoundFile{vfs.udiag_vfs_ino, vfs.udiag_vfs_dev};
        } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen queues{};
          std::memcpy(&queues, RTA_DATA(a), sizeof queues);
          // For a listening socket the write-queue field is not counted as unsent bytes, so unsent
          // stays 0.
          if (msg->udiag_state != TCP_LISTEN) links.unsent = queues.udiag_wqueue;
        }
      }
      // Sockets with neither a peer nor a bound file are not reported, as the header promises.
      if (links.peer != 0 || links.bound) each(msg->udiag_ino, links);
    }
  }
}

Result<std::optional<std::string>> UnixSocketDiag::ask(std::uint64_t inode, std::uint32_t show,
                                                       unsigned short attribute) {
  using Answer = std::optional<std::string>;
  // 0 and anything above 32 bits cannot name one socket, so these are answered as nothing without
  // a question.
  if (inode == 0 || inode > UINT32_MAX) return Answer();  // unix_diag names sockets by 32 bits
  if (auto sent = send(inode, show, 0); !sent) return std::move(sent).error();

  // One answer fits this buffer; the alignment lets the headers be read in place.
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
        if (err->error == -ENOENT) return Answer();
        return Error::os(-err->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return Error::os(EPROTO);
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      // A message about another socket is skipped; the first one about `inode` decides the answer.
      if (msg->udiag_ino != inode) continue;
      int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len))
        if (a->rta_type == attribute) return Answer(std::string(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      // The socket exists but did not carry the attribute asked for.
      return Answer();
    }
  }
}

Result<std::optional<std::uint64_t>> UnixSocketDiag::peer_of(std::uint64_t inode) {
  auto answer = ask(inode, UDIAG_SHOW_PEER, UNIX_DIAG_PEER);
  if (!answer) return std::move(answer).error();
  std::uint32_t peer = 0;
  // A missing or shorter-than-4-byte payload counts as no peer.
  if (!*answer || (*answer)->size() < sizeof peer) return std::optional<std::uint64_t>();
  std::memcpy(&peer, (*answer)->data(), sizeof peer);
  return std::optional<std::uint64_t>(peer);
}

Result<std::optional<UnixSocketDiag::BoundFile>> UnixSocketDiag::bound_file_of(std::uint64_t inode) {
  auto answer = ask(inode, UDIAG_SHOW_VFS, UNIX_DIAG_VFS);
  if (!answer) return std::move(answer).error();
  unix_diag_vfs vfs{};
  // A payload shorter than unix_diag_vfs counts as no bound file.
  if (!*answer || (*answer)->size() < sizeof vfs) return std::optional<BoundFile>();
  std::memcpy(&vfs, (*answer)->data(), sizeof vfs);
  return std::optional<BoundFile>(BoundFile{vfs.udiag_vfs_ino, vfs.udiag_vfs_dev});
}

Result<std::optional<std::uint32_t>> UnixSocketDiag::unsent_of(std::uint64_t inode) {
  auto answer = ask(inode, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN);
  if (!answer) return std::move(answer).error();
  unix_diag_rqlen queues{};
  if (!*answer || (*answer)->size() < sizeof queues) return std::optional<std::uint32_t>();
  std::memcpy(&queues, (*answer)->data(), sizeof queues);
  // For a connected socket the kernel gives its unread input and its unread output.
  return std::optional<std::uint32_t>(queues.udiag_wqueue);
}

std::optional<long> pidfd_process_id(int pidfd) {
  auto self = ProcessDir::self();
  if (!self) return std::nullopt;
  // The pidfd is a descriptor of this process, so its fdinfo lies below our own /proc directory.
  auto info = self->read(("fdinfo/" + std::to_string(pidfd)).c_str());
  if (!info) return std::nullopt;
  // The leading newline matches "Pid:" only at the start of a line that is not the first.
  auto at = info->find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  // strtol skips the blanks after the colon and stops at the line's end.
  long pid = std::strtol(info->c_str() + at + 5, nullptr, 10);
  if (pid <= 0) return std::nullopt;  // -1: reaped
  return pid;
}

bool pidfd_running(int pidfd) {
  // With a zero timeout nothing waits: a pidfd turns readable once its process exits, so no ready
  // descriptor means it still runs, and a failing poll also answers false.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace pexar::proc
