#include "pexar/daemon/own_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

namespace pexar::daemon {
namespace {

// The sockets of the connections alive, and whether the daemon is stopping. A
// socket is forgotten before its connection closes it, under the lock the stop
// holds while it shuts them down: a number shut down is always the
// connection's, never a later file given that number.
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

OwnConnection::OwnConnection(bus::Connection conn) : conn_(std::move(conn)), fd_(sd_bus_get_fd(conn_.get())) {
  if (fd_ < 0) return;
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  n.fds.push_back(fd_);
  if (n.stopping) ::shutdown(fd_, SHUT_RDWR);
}

OwnConnection::~OwnConnection() {
  if (fd_ < 0) return;
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  n.fds.erase(std::find(n.fds.begin(), n.fds.end(), fd_));
}

void shut_own_connections() {
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  n.stopping = true;
  for (const int fd : n.fds) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace pexar::daemon
