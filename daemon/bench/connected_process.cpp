#include "connected_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <pexar/bus/bus.hpp>

#include "bench_env.hpp"

namespace pexar::bench {
namespace {

// Runs in the child: connects, tells its name, then serves commands ('1':
// start the activity, '0': stop it, each answered with one byte) until its
// input ends.
[[noreturn]] void serve(const std::string& address, std::optional<uid_t> uid,
                        const ConnectedProcess::Activity& activity, int command, int report) {
  if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
              ::setresuid(*uid, *uid, *uid) != 0))
    ::_exit(1);
  std::string name;
  auto conn = bus::Connection::connect(address);
  if (conn) name = conn->unique_name();
  if (::write(report, name.c_str(), name.size() + 1) < 0) ::_exit(1);
  std::atomic<bool> stop{false};
  std::thread running;
  char c;
  while (::read(command, &c, 1) == 1) {
    if (c == '1' && activity && !running.joinable()) {
      stop = false;
      running = std::thread([&] { activity(conn->get(), stop); });
    } else if (c == '0' && running.joinable()) {
      stop = true;
      running.join();
    }
    if (::write(report, &c, 1) != 1) ::_exit(1);
  }
  ::_exit(0);  // the activity's thread, if any, goes with the process
}

}  // namespace

ConnectedProcess::ConnectedProcess(const std::string& address, std::optional<uid_t> uid, Activity activity) {
  // A command to a process that has ended fails with EPIPE, reported as such.
  ::signal(SIGPIPE, SIG_IGN);
  int to_parent[2], to_child[2];
  if (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0) fail("pipe");
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    serve(address, uid, activity, to_child[0], to_parent[1]);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  command_ = to_child[1];
  report_ = to_parent[0];
  char c;
  while (::read(report_, &c, 1) == 1 && c != '\0') name_ += c;
  if (name_.empty()) fail("a process holding a bus connection did not join the bus");
}

ConnectedProcess::~ConnectedProcess() {
  ::close(command_);
  ::close(report_);
  ::waitpid(pid_, nullptr, 0);
}

void ConnectedProcess::active(bool on) {
  const char c = on ? '1' : '0';
  char answer = 0;
  if (::write(command_, &c, 1) != 1 || ::read(report_, &answer, 1) != 1 || answer != c)
    fail("the process holding " + name_ + " has ended");
}

void ConnectedProcess::check_alive() const {
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) fail("the process holding " + name_ + " has ended");
}

}  // namespace pexar::bench
