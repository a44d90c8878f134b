#include "pexar/sandbox/testkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process's current environment, which run() filters and copies for the child.
extern char** environ;

namespace pexar::sandbox {
namespace {

constexpr const char* kStandinDir = "/run/zorv-standin";
// Same path pexar-sandbox-syslog listens on by default.
constexpr const char* kSyslogPath = "/run/syslog";

// Loops over partial writes and retries on EINTR. It stops silently on any other error, so a
// reader that closed early only cuts the data short.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// done() is tried before the deadline is checked, so even a zero limit gets one try. With the
// default 60 s it is asked roughly every 5 ms.
bool await(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::function<bool()>& alive) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Whatever the writer wrote before it ended is there by now.
    if (alive && !alive()) return done();
    // Strictly after the deadline, so one more try can happen right at it.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool finishes_in_child(const std::function<void()>& body, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  // A failed fork counts as not started: false, and nothing to reap.
  if (pid < 0) return false;
  // In the child, an exception from body is swallowed so that it still counts as ending. _exit(0)
  // keeps the parent's exit handlers and test framework teardown from running in the child.
  if (pid == 0) {
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  // The child's pidfd becomes readable when it ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Stays false when pidfd_open fails, so the child is then killed and the call answers false.
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Remaining time is recomputed on each pass, so EINTR retries do not stretch the limit. A
      // negative remainder is clamped to 0, which makes poll return 0 at once and leaves ended
      // false.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      ended = n > 0;
      break;
    }
    ::close(pidfd);
  }
  // The child is killed only when it did not end. It is always reaped afterwards, so no zombie
  // stays behind.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

// With a uid, argv_in becomes the tail of a setpriv command line. For uid 1000: /usr/bin/setpriv
// --reuid 1000 --regid 1000 --clear-groups -- argv_in[0] ...
RunResult run(const std::vector<std::string>& argv_in, const RunOptions& options) {
  std::vector<std::string> argv;
  if (options.uid) {
    std::string id = std::to_string(*options.uid);
    argv = {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--"};
  }
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());

  // A variable is dropped when env_remove names it or env_add redefines it; env_add is then
  // appended. For example, with PATH=/bin in environ and env_add {"PATH=/x"}, the child sees only
  // PATH=/x.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // An entry without '=' takes the whole entry as its name.
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : options.env_remove) drop = drop || r == name;
    for (const auto& a : options.env_add) drop = drop || a.substr(0, a.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), options.env_add.begin(), options.env_add.end());

  // These point into the strings of argv and env, so neither vector may change before execve.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // All ends are close-on-exec. The dup2 copies onto 0, 1 and 2 do not carry that flag, so only
  // those three descriptors reach the new program.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    // An exec failure shows up in the caller's result as this message in err and status 127.
    std::string msg = std::string("exec failed: ") + std::strerror(errno) + "\n";
    write_all(2, msg);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // All input is written before any output is read. SIGPIPE is ignored process-wide and stays
  // ignored after return, so a child that quits early only shortens the write.
  write_all(in[1], options.input);
  ::close(in[1]);

  RunResult result;
  // Each pipe is closed on end of file or a read error. Its slot is set to -1, which poll skips,
  // and the loop ends once both are closed.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so the final read sees end of file and closes the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Examples: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// Reads in binary mode. nullopt comes only when the file cannot be opened; an empty file gives an
// empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is checked only after the write, so a failed open or a failed write both throw.
void write_file(const std::string& path, std::string_view content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing journal reads as empty. The text is split on '\n', and a final line without a newline
// still counts.
std::vector<std::string> journal() {
  std::vector<std::string> lines;
  auto text = read_file(std::string(kStandinDir) + "/journal");
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// lines keeps the journal from the last try. On timeout the caller therefore gets what was there
// at the end, for its failure message.
std::vector<std::string> await_journal(const std::string& prefix, std::size_t count,
                                       std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  await(
      [&] {
        lines = journal();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                 return l.starts_with(prefix);
               })) >= count;
      },
      limit);
  return lines;
}

// No error when the journal does not exist yet.
void clear_journal() { std::filesystem::remove(std::string(kStandinDir) + "/journal"); }

// For example, results {0, -1} write "0\n-1\n" to results/<function>.
void script_result(std::string_view function, const std::vector<int>& results) {
  std::string text;
  for (int r : results) text += std::to_string(r) + "\n";
  write_file(std::string(kStandinDir) + "/results/" + std::string(function), text);
}

namespace {

// Held by a catcher's thread while it reads and keeps lines (and so
// allocates), and by a fork of this process from its start to its end: a
// sanitizer's allocator, unlike the C library's, is not made safe across
// fork, and a child forked while another thread held one of its locks would
// wait on it for good at its first allocation.
std::mutex& fork_gate() {
  // The statics are set up once, thread-safely, on the first call, which also registers the
  // handlers. Before a fork, prepare takes the gate; parent and child each release their copy
  // afterwards.
  static std::mutex gate;
  static const int registered = ::pthread_atfork([] { fork_gate().lock(); }, [] { fork_gate().unlock(); },
                                                 [] { fork_gate().unlock(); });
  (void)registered;
  return gate;
}

}  // namespace

// Unlike pexar-sandbox-syslog, the catcher first removes whatever sits at /run/syslog so that its
// bind succeeds.
SyslogCatcher::SyslogCatcher() {
  ::unlink(kSyslogPath);
  // Non-blocking, so drain_locked's recv loop ends with EAGAIN once the queue is empty.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error("syslog catcher: socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSyslogPath, sizeof addr.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("syslog catcher: bind failed: ") + std::strerror(errno));
  ::chmod(kSyslogPath, 0666);
  // Writers try /dev/log first; where the host has one, the sandbox hid it behind
  // an empty file, and the catcher's socket takes its place.
  struct stat st {};
  // dev_log_bound_ records the mount so the destructor unmounts only what this catcher mounted.
  if (::lstat("/dev/log", &st) == 0 &&
      ::mount(kSyslogPath, "/dev/log", nullptr, MS_BIND, nullptr) == 0)
    dev_log_bound_ = true;
  // The destructor writes to this eventfd to wake the thread out of its unbounded poll.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) throw std::runtime_error("syslog catcher: eventfd failed");
  fork_gate();  // its fork handlers in place before the thread starts
  drainer_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // EINTR falls through to a harmless drain; any other poll error ends the thread.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Stop takes precedence: datagrams still queued then are left for lines() to drain.
      if (fds[1].revents) return;
      // Lock order is the fork gate, then mutex_.
      std::lock_guard<std::mutex> gate(fork_gate());
      std::lock_guard<std::mutex> hold(mutex_);
      drain_locked();
    }
  });
}

// The thread is joined before the descriptors it polls are closed, so it never polls a closed or
// reused descriptor.
SyslogCatcher::~SyslogCatcher() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
  }
  if (drainer_.joinable()) drainer_.join();
  ::close(stop_fd_);
  // A lazy unmount, so the detach is not refused while /dev/log is in use.
  if (dev_log_bound_) ::umount2("/dev/log", MNT_DETACH);
  if (fd_ >= 0) ::close(fd_);
  ::unlink(kSyslogPath);
}

// Drains in the caller's thread too, so datagrams that arrived after the thread's last pass are
// included. It returns a copy.
std::vector<LogLine> SyslogCatcher::lines() {
  std::lock_guard<std::mutex> hold(mutex_);
  drain_locked();
  return lines_;
}

// found is rebuilt from a fresh copy on every try. Moving lines out of that copy leaves lines_
// untouched.
std::vector<LogLine> SyslogCatcher::await(const std::function<bool(const LogLine&)>& match, std::size_t count,
                                          std::chrono::milliseconds limit, const std::function<bool()>& alive) {
  std::vector<LogLine> found;
  pexar::sandbox::await(
      [&] {
        found.clear();
        for (auto& line : lines())
          if (match(line)) found.push_back(std::move(line));
        return found.size() >= count;
      },
      limit, alive);
  return found;
}

// Each datagram becomes one line until recv fails, normally with EAGAIN. For example,
// "<13>tag[42]: hi\n" gives severity 13 & 7 = 5 and message "hi". Without "]: ", the message is
// the whole raw text.
void SyslogCatcher::drain_locked() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An empty datagram (n == 0) is kept as an empty line with severity -1.
    if (n < 0) break;
    LogLine line;
    line.raw.assign(buf, static_cast<size_t>(n));
    // Severity stays -1 when there is no leading '<' or no closing '>'.
    if (line.raw.size() > 1 && line.raw[0] == '<') {
      size_t close = line.raw.find('>');
      if (close != std::string::npos)
        line.severity = std::atoi(line.raw.substr(1, close - 1).c_str()) & 7;
    }
    size_t colon = line.raw.find("]: ");
    line.message = colon == std::string::npos ? line.raw : line.raw.substr(colon + 3);
    while (!line.message.empty() && line.message.back() == '\n') line.message.pop_back();
    lines_.push_back(std::move(line));
  }
}

}  // namespace pexar::sandbox
