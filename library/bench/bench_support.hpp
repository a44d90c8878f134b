// What the benchmarks that run in the sandbox share: failing loudly, percentiles
// and a sink for the log lines of the library and the daemon.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace pexar::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Takes the log lines of the library and the daemon in the sandbox and drops
// them, so that no writer waits for a full socket queue.
inline void drain_syslog() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/run/syslog");
  ::unlink(addr.sun_path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot bind /run/syslog");
  std::thread([fd] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) >= 0) {
    }
  }).detach();
}

}  // namespace pexar::bench
