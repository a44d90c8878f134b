#include "descriptor_copies.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <pexar/daemon/sender.hpp>
#include <pexar/proc/unix_sockets.hpp>

namespace pexar::daemon {
namespace {

// Closes, one after the other on a thread of its own, the copies that turned
// out to be some other file than the socket listed. A close that waits (on a
// FUSE server, on a lingering TCP socket) holds this thread and the copies
// behind it, never a thread that serves calls.
class Closer {
 public:
  void hand(int fd, std::uint32_t owner) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "pexar-closer");
        run();
      }).detach();
    }
    queue_.emplace_back(fd, owner);
    ++pending_[owner];
    ++handed_;
    cv_.notify_one();
  }

  std::size_t pending(std::uint32_t owner) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(owner);
    return it == pending_.end() ? 0 : it->second;
  }

  ClosingCounts counts() {
    std::lock_guard lock(mu_);
    return ClosingCounts{handed_, closed_};
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      auto [fd, owner] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
      if (--pending_[owner] == 0) pending_.erase(owner);
      ++closed_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::deque<std::pair<int, std::uint32_t>> queue_;
  std::unordered_map<std::uint32_t, std::size_t> pending_;
  std::uint64_t handed_ = 0;
  std::uint64_t closed_ = 0;
};

Closer& closer() {
  static Closer* c = new Closer();  // its thread runs until the process ends
  return *c;
}

// This process's own descriptor directory, opened once: the link of a copy is
// read below it.
int own_descriptors() {
  static const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir;
}

// Whether descriptor `fd` of this process is the socket `inode`: its link reads
// "socket:[INODE]". Reading a link asks no file system.
bool names_socket(int fd, std::uint64_t inode) {
  const int dir = own_descriptors();
  if (dir < 0) return false;
  char target[64];
  const ssize_t n = ::readlinkat(dir, std::to_string(fd).c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  return std::string(target, static_cast<std::size_t>(n)) == "socket:[" + std::to_string(inode) + "]";
}

std::function<void(pid_t, int, bool)>& copy_hook() {
  static std::function<void(pid_t, int, bool)> hook;  // set by tests before calls are made
  return hook;
}

void run_copy_hook(int pidfd, int descriptor, bool copied) {
  if (!copy_hook()) return;
  auto pid = proc::pidfd_process_id(pidfd);
  copy_hook()(pid ? static_cast<pid_t>(*pid) : -1, descriptor, copied);
}

}  // namespace

void set_copy_hook_for_tests(std::function<void(pid_t, int, bool)> hook) { copy_hook() = std::move(hook); }

SocketCopy& SocketCopy::operator=(SocketCopy&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SocketCopy::~SocketCopy() {
  if (fd_ >= 0) ::close(fd_);
}

bool copies_refused(int error) { return error == ENOSYS || error == EPERM || error == EACCES; }

CopyOutcome copy_listed_socket(int pidfd, int descriptor, std::uint64_t inode, std::uint32_t owner) {
  CopyOutcome out;
  run_copy_hook(pidfd, descriptor, false);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
  if (fd >= 0) run_copy_hook(pidfd, descriptor, true);
  if (fd < 0) {
    const int error = errno;
    if (error == EBADF) return out;  // closed since it was listed
    out.kind = copies_refused(error) ? CopyOutcome::Kind::Refused : CopyOutcome::Kind::Failed;
    out.error = error;
    return out;
  }
  // pidfd_getfd gives the copy close-on-exec. The link first: only once it names
  // the socket listed is the copy asked anything, and then only as a socket.
  if (names_socket(fd, inode)) {
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX) {
      out.kind = CopyOutcome::Kind::Socket;
      out.copy = SocketCopy(fd);
      return out;
    }
    out.kind = CopyOutcome::Kind::OtherSocket;
  }
  closer().hand(fd, owner);
  return out;
}

std::size_t copies_closing(std::uint32_t owner) { return closer().pending(owner); }

Result<void> may_copy_from(std::uint32_t owner) {
  const std::size_t waiting = copies_closing(owner);
  if (waiting >= kMaxCopiesClosingPerUser)
    return Error::message(std::to_string(waiting) + " descriptors copied from processes of uid " +
                          std::to_string(owner) + " are still waiting to be closed");
  return ok();
}

ClosingCounts closing_counts() { return closer().counts(); }

}  // namespace pexar::daemon
