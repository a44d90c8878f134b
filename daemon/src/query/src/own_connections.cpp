#include "pexar/daemon/own_connections.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

namespace pexar::daemon {
namespace {

// The sockets of the connections alive, and whether the daemon is stopping.
// Each is noted under a duplicate of the connection's descriptor of its own,
// kept until the connection is freed: sd-bus closes its descriptor by itself
// when the connection is lost, and the number may then hold any later file (a
// copy of a caller's socket, say), but the duplicate is this connection's
// socket for as long as it is noted.
struct Noted {
  std::mutex mu;
  std::vector<int> fds;
  bool stopping = false;
};

Noted& noted() {
  static auto* n = new Noted();  // used by threads until the process ends
  return *n;
}

}  // namespace

OwnConnection::OwnConnection(bus::Connection conn) : conn_(std::move(conn)), fd_(-1) {
  const int fd = sd_bus_get_fd(conn_.get());
  if (fd < 0 || (fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) return;
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  n.fds.push_back(fd_);
  if (n.stopping) ::shutdown(fd_, SHUT_RDWR);
}

OwnConnection::~OwnConnection() {
  if (fd_ < 0) return;
  {
    Noted& n = noted();
    std::lock_guard lock(n.mu);
    n.fds.erase(std::find(n.fds.begin(), n.fds.end(), fd_));
  }
  // The connection's own socket, which takes no descriptors in messages: its
  // close waits on nothing.
  ::close(fd_);
}

void shut_own_connections() {
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  n.stopping = true;
  for (const int fd : n.fds) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace pexar::daemon
