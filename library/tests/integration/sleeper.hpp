// Processes for the exports that name a program by process id: a running
// /usr/bin/sleep, and the id of a process that has ended.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace pexar::testing {

// A running /usr/bin/sleep; posix_spawn returns once the program is executing.
class Sleeper {
 public:
  Sleeper() {
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawn(&pid_, "/usr/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() { stop(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

// The id of a process that has ended and been reaped.
inline std::string ended_pid() {
  Sleeper gone;
  const std::string pid = gone.pid();
  gone.stop();
  return pid;
}

}  // namespace pexar::testing
