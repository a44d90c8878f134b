// The daemon's bus service, with the first close of a copy of another
// process's descriptor held: before it, the closing thread opens the FIFO at
// the path given for writing, which waits uninterruptibly for the pipe's lock
// while another process holds that lock (as the last close of a pipe end whose
// other holder keeps the lock in a blocked splice() waits). For the stop tests,
// which start it as the daemon's launcher:
//   held_close_daemon FIFO [DAEMON]
// (the daemon's own path, given last by the harness, is not used).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include <pexar/daemon/namespaces.hpp>
#include <pexar/daemon/service.hpp>

#include "for_tests.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: held_close_daemon FIFO [DAEMON]\n");
    return 2;
  }
  const std::string fifo = argv[1];
  pexar::daemon::set_close_hook_for_tests([fifo](const pexar::daemon::CopyOwner&, const std::string&) {
    static std::atomic<bool> held{false};
    if (held.exchange(true)) return;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  auto ns = pexar::daemon::read_system_namespaces();
  if (!ns) {
    std::fprintf(stderr, "Error: %s\n", ns.error().long_form().c_str());
    return 1;
  }
  pexar::daemon::set_system_namespaces(std::move(*ns));
  const pexar::Error error = pexar::daemon::run_service();
  std::fprintf(stderr, "Error: %s\n", error.long_form().c_str());
  return 1;
}
