// The writing end of a named pipe that a stand-in reads, for tests that hold a
// platform call until they answer it.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>

namespace pexar::sandbox {

// Opens the pipe at `path` for writing once a reader holds it open (a stand-in
// blocked on it), trying until `limit` has passed: the descriptor, or -1 when no
// reader came. The limit only decides when to give up, so make it generous.
inline int open_pipe_writer(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

}  // namespace pexar::sandbox
