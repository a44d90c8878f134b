// Shared helpers of the daemon's bus tests.
#pragma once

#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

namespace bustest_support {

namespace bus = pexar::bus;
namespace sandbox = pexar::sandbox;

inline const std::string kClient = PEXAR_BUS_TEST_CLIENT;
inline constexpr auto kTimeout = pexar::bustest::kCallLimit;

// Runs `body` in a child process forked from this one, with the given user and
// group id and no supplementary groups: its result is the child's exit status.
// Returns the child's pid.
template <class Body>
pid_t fork_as(unsigned uid, Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only this thread exists in the child. The test kit's log catcher does not
  // allocate across a fork; a test that forks while a thread of its own may
  // allocate risks a lock of a sanitizer's allocator held here for good.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
  ::_exit(body());
}

// Runs the test client as `uid` (nothing: as root) with `env_add`.
inline sandbox::RunResult client(std::vector<std::string> args, std::optional<unsigned> uid = std::nullopt,
                                 std::vector<std::string> env_add = {}, std::string program = kClient) {
  args.insert(args.begin(), program);
  sandbox::RunOptions options;
  options.uid = uid;
  options.env_add = std::move(env_add);
  return sandbox::run(args, options);
}

inline bus::Result<std::int32_t> save_json(const std::string& path, const std::string& data) {
  return bus::call_once<std::int32_t>({}, "SaveJson", kTimeout, path, bus::Bytes(data.begin(), data.end()));
}

inline bus::Result<bus::LoadJsonReply> load_json(const std::string& path) {
  auto raw = bus::call_once<bus::Bytes>({}, "LoadJson", kTimeout, path);
  if (!raw) return pexar::unexpected(raw.error());
  auto decoded = bus::decode_load_json_reply(*raw);
  if (!decoded) return pexar::unexpected(bus::Error{"decode", decoded.error().message});
  return *decoded;
}

// The LoadJson reply a client printed ("ay HEX"), decoded; nothing for any other output.
inline std::optional<bus::LoadJsonReply> load_reply_of(const std::string& out) {
  if (out.rfind("ay ", 0) != 0 || out.back() != '\n') return std::nullopt;
  const std::string hex = out.substr(3, out.size() - 4);
  if (hex.size() % 2 != 0) return std::nullopt;
  bus::Bytes bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto decoded = bus::decode_load_json_reply(bytes);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The failure a LoadJson reply carries, as "code message"; "data" for content.
inline std::string failure_of(const std::optional<bus::LoadJsonReply>& reply) {
  if (!reply) return "undecodable";
  if (const auto* f = std::get_if<bus::LoadJsonFailure>(&*reply)) return std::to_string(f->code) + " " + f->message;
  return "data";
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Syslog lines of one severity (3 err, 6 info) that begin with `prefix`, as
// caught so far. Read once after a reply, this holds every line the call wrote:
// the daemon writes a call's lines on the thread that runs the call, before it
// sends the reply, and a line is in the catcher's socket once its write has
// returned. A line written elsewhere (the bus loop, the connection watch, a
// platform call left running, a call that was sent no reply) is waited for with
// await_lines.
inline std::vector<std::string> lines_starting(sandbox::SyslogCatcher& log, int severity, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.severity == severity && l.message.rfind(prefix, 0) == 0) out.push_back(l.message);
  return out;
}

// Every line logged, for a failure's message; the daemon's own words first where
// it gave up waiting for something (a platform call, the bus daemon): then the
// machine, not the test, was too slow for the daemon's limits.
// The lines in which the daemon gave up waiting for something (a platform
// call, the bus daemon), as caught so far.
inline std::vector<std::string> gave_up_lines(sandbox::SyslogCatcher& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    const std::string& m = line.message;
    if (m.find(" did not return within ") != std::string::npos ||
        m.find(" has not returned from an earlier call") != std::string::npos ||
        m.find("failed for a transient reason") != std::string::npos)
      out.push_back(m);
  }
  return out;
}

inline std::string everything_logged(sandbox::SyslogCatcher& log) {
  std::string slow, all;
  for (const auto& m : gave_up_lines(log)) slow += "\n  " + m;
  for (const auto& line : log.lines()) all += "\n  <" + std::to_string(line.severity) + "> " + line.message;
  if (!slow.empty()) slow = "\nthe daemon ran out of time here (a slow machine, or a daemon too slow for its limits):" + slow;
  return slow + "\nlogged:" + all;
}

// Waits until at least `count` lines of `severity` beginning with `prefix` have
// come, for a line the daemon may write after the reply the test has; those
// lines, or fewer when the limit passed (a failure of the test, with what was
// logged by then). `alive`, when given, ends the wait at once once the writer
// has ended.
inline std::vector<std::string> await_lines(sandbox::SyslogCatcher& log, int severity, const std::string& prefix,
                                            std::size_t count = 1,
                                            std::chrono::milliseconds limit = sandbox::kAwaitLimit,
                                            const std::function<bool()>& alive = {}) {
  auto found = log.await(
      [&](const sandbox::LogLine& l) { return l.severity == severity && l.message.rfind(prefix, 0) == 0; }, count,
      limit, alive);
  std::vector<std::string> out;
  for (auto& l : found) out.push_back(std::move(l.message));
  if (out.size() < count)
    ADD_FAILURE() << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s for "
                  << count << " line(s) <" << severity << "> \"" << prefix << "...\", saw " << out.size()
                  << (alive && !alive() ? " (the writer has ended)" : "") << everything_logged(log);
  return out;
}

// The credentials of the process that made the listener at `path` ("@NAME": at
// the abstract address NAME) (the one that called listen()), as a socket
// connected to it sees them; zeros when none can be connected.
inline ucred listener_credentials(const std::string& path) {
  ucred cred{};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  socklen_t length = sizeof sa;
  if (path.starts_with('@')) {
    sa.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  socklen_t size = sizeof cred;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    cred = ucred{};
  if (fd >= 0) ::close(fd);
  return cred;
}

// In a child: closes every descriptor but the standard ones and `a` and `b`.
// Nothing of this test's own stays: its bus connections would count as the
// child's.
inline void close_all_but(int a, int b) {
  const int keep[] = {std::min(a, b), std::max(a, b)};
  ::close_range(3, static_cast<unsigned>(keep[0]) - 1, 0);
  ::close_range(static_cast<unsigned>(keep[0]) + 1, static_cast<unsigned>(keep[1]) - 1, 0);
  ::close_range(static_cast<unsigned>(keep[1]) + 1, ~0u, 0);
}

// A cgroup made below `parent` (a directory of a cgroup hierarchy) under a name
// of its own, beginning with `prefix`: the cgroup tree is the machine's, shared
// by every sandbox. Empty when it cannot be made (errno says why).
inline std::string make_own_cgroup(const std::string& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string name = parent + "/" + prefix + std::to_string(now.tv_sec) + "-" + std::to_string(now.tv_nsec) +
                             "-" + std::to_string(attempt);
    if (::mkdir(name.c_str(), 0755) == 0) return name;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

// The thread of process `pid` named `comm`, waited for: a thread names itself
// once it runs, which may come after its process has answered a call or taken
// its bus name (until then it bears its creator's name). -1 when the process is
// gone, or has no such thread within the limit.
inline pid_t thread_named(pid_t pid, const std::string& comm) {
  pid_t found = -1;
  sandbox::await([&] {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return true;  // the process is gone
    for (const auto& task : tasks) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      if (name == comm) found = static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return found > 0;
  });
  return found;
}

// The path of a trusted program that tests install (see TrustedProgramTest).
inline constexpr const char* kTrusted = "/usr/sbin/lightdm";

// The daemon on a private bus, with programs installed at trusted paths.
class TrustedProgramTest : public pexar::bustest::DaemonOnBusTest {
 protected:
  // Puts `content` at the trusted program's path, in /usr/sbin made writable for
  // this sandbox only.
  void install_trusted(const std::string& content, const std::string& path = kTrusted) {
    install("/usr/sbin", path, content, std::filesystem::perms(0755));
  }
  // Puts `content` in /usr/lib as the library `name`, where the loader finds it
  // and the daemon counts it among the system's code.
  void install_system_library(const std::string& content, const std::string& name) {
    install("/usr/lib", "/usr/lib/" + name, content, std::filesystem::perms(0644));
  }
  // The test client's executable, to install as a trusted program.
  static std::string client_binary() { return file_content(kClient); }
  static std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override {
    DaemonOnBusTest::TearDown();
    for (auto it = overlaid_.rbegin(); it != overlaid_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

 private:
  // Writes `path` in `dir`, which an overlay whose upper layer lives in the
  // sandbox's /run makes writable for this sandbox only.
  void install(const std::string& dir, const std::string& path, const std::string& content,
               std::filesystem::perms mode) {
    namespace fs = std::filesystem;
    if (std::find(overlaid_.begin(), overlaid_.end(), dir) == overlaid_.end()) {
      const std::string layers = "/run/overlay" + dir;
      fs::create_directories(layers + "/upper");
      fs::create_directories(layers + "/work");
      const std::string options = "lowerdir=" + dir + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
      ASSERT_EQ(::mount("pexar-test", dir.c_str(), "overlay", 0, options.c_str()), 0) << dir << ": " << std::strerror(errno);
      overlaid_.push_back(dir);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
  }
  std::vector<std::string> overlaid_;
};

// The lock of the pipe behind FIFO `path`, held by a splice() of this
// process's from the pipe into a socket whose buffer is full, until let go:
// whoever opens or lets go of the pipe meanwhile waits for the lock,
// uninterruptibly.
class LockedPipe {
 public:
  explicit LockedPipe(const std::string& path) : path_(path) {
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || writer_ < 0 || ::write(writer_, "x", 1) != 1) throw std::runtime_error("the FIFO");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) throw std::runtime_error("socketpair");
    static char block[65536];
    while (::send(ends_[0], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    splicer_ = std::thread([this] {
      tid_ = ::gettid();
      ::splice(reader_, nullptr, ends_[0], nullptr, 1, 0);
    });
    if (!sandbox::await([&] { return tid_ > 0 && state_of(::getpid(), tid_) == 'S'; }, sandbox::kAwaitLimit))
      throw std::runtime_error("the splice did not block");
  }
  ~LockedPipe() {
    let_go();
    for (int fd : {reader_, writer_, ends_[0], ends_[1]}) ::close(fd);
    ::unlink(path_.c_str());
  }
  LockedPipe(const LockedPipe&) = delete;
  LockedPipe& operator=(const LockedPipe&) = delete;

  // The socket takes what it holds off: the splice sends its byte and lets go.
  void let_go() {
    if (!splicer_.joinable()) return;
    static char block[65536];
    while (::recv(ends_[1], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    splicer_.join();
  }

  // The state letter of thread `tid` of process `pid` ('?' when gone).
  static char state_of(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }

 private:
  std::string path_;
  int reader_ = -1, writer_ = -1;
  int ends_[2] = {-1, -1};
  std::atomic<pid_t> tid_{0};
  std::thread splicer_;
};

// The resident memory of a process, from /proc/<pid>/status. A sanitizer's
// allocator keeps freed memory in quarantine and gives none back when asked:
// the memory of a daemon built with it tells nothing of the daemon's bounds,
// and is not looked at.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentTells = false;
#else
inline constexpr bool kResidentTells = true;
#endif

// A field of /proc/<pid>/status in bytes ("VmRSS:", "VmHWM:"); 0 when unknown.
inline std::size_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size())) * 1024;
  return 0;
}

inline std::size_t resident(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

// Starts the peak of process `pid`'s resident memory (VmHWM) afresh from what
// it holds now.
inline bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The stand-in's result of a whitelist load: made a pipe that nobody writes,
// it holds the loads there.
inline const std::string kHeldResult = "/run/zorv-standin/results/exectl_wlist_load_all";

// The whitelist loads held at kHeldResult return: a result for the one at the
// pipe, and a file in the pipe's place for those behind it.
inline void release_held_loads() {
  const int pipe = ::open(kHeldResult.c_str(), O_WRONLY | O_CLOEXEC);
  std::ofstream(kHeldResult + ".next") << "0\n";
  ::rename((kHeldResult + ".next").c_str(), kHeldResult.c_str());
  if (pipe >= 0) {
    (void)!::write(pipe, "0\n", 2);
    ::close(pipe);
  }
}

}  // namespace bustest_support
