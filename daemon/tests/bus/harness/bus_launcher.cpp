// Hands a bus daemon its listening socket as a service manager does (socket
// activation), for the test harness (PrivateBus):
//
//   pexar-bus-launcher [--journal PATH] [--listener-of UID PATH]... SOCKET PROGRAM [ARG...]
//
// Makes a UNIX stream socket listening at SOCKET (mode 0666, for every user),
// forks, and in the child puts it on descriptor 3, sets LISTEN_FDS=1 and
// LISTEN_PID to the child's pid and execs PROGRAM. The launcher keeps its own
// descriptor of the listener until it ends, as a service manager does: the
// listener carries the launcher's credentials, not the bus daemon's.
//
// Each --listener-of makes a further listener at PATH, listening while the
// launcher's effective user id is UID (so that it carries that user's
// credentials, as one a service manager makes as the service's user), handed
// over after the first, on descriptors 4, 5 ... (LISTEN_FDS counts them).
//
// With --journal, it binds a datagram socket at PATH (where programs that log
// to the journal write: /run/systemd/journal/socket) and reads it all the time,
// printing each entry to standard output as "journal: IDENTIFIER: MESSAGE".
//
// SIGTERM and SIGINT are passed on to the child; the launcher ends once the
// child has, with its exit status (128 + the signal's number when a signal
// ended it). Errors are printed to standard error, exit status 125.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pexar/bustest/descriptor_passing.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pexar-bus-launcher: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

// A socket of `type` bound at `path` (a file left there is replaced).
int bound_socket(int type, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    die(path);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind " + path);
  if (::chmod(path.c_str(), 0666) != 0) die("chmod " + path);
  return fd;
}

// The fields of one journal entry in the native protocol: "KEY=VALUE\n", or
// "KEY\n" with a 64-bit little-endian length and that many bytes, then "\n".
// Prints the identifier and the message.
void print_entry(std::string_view entry) {
  std::string identifier, message;
  while (!entry.empty()) {
    const auto end = entry.find_first_of("=\n");
    if (end == std::string_view::npos) break;
    const std::string_view key = entry.substr(0, end);
    std::string_view value;
    if (entry[end] == '=') {
      const auto line_end = entry.find('\n', end);
      value = entry.substr(end + 1, line_end == std::string_view::npos ? std::string_view::npos : line_end - end - 1);
      entry.remove_prefix(line_end == std::string_view::npos ? entry.size() : line_end + 1);
    } else {
      std::uint64_t size = 0;
      if (entry.size() < end + 1 + sizeof size) break;
      for (std::size_t i = 0; i < sizeof size; ++i)
        size |= std::uint64_t{static_cast<unsigned char>(entry[end + 1 + i])} << (8 * i);
      const std::size_t start = end + 1 + sizeof size;
      if (entry.size() - start < size) break;
      value = entry.substr(start, size);
      entry.remove_prefix(std::min(entry.size(), start + size + 1));
    }
    if (key == "SYSLOG_IDENTIFIER") identifier = value;
    if (key == "MESSAGE") message = value;
  }
  std::printf("journal: %s: %s\n", identifier.c_str(), message.c_str());
  std::fflush(stdout);
}

// Reads one datagram from the journal socket and prints its entry; a large
// entry comes as a memory file instead, its descriptor in the datagram.
void read_journal(int journal) {
  static char buffer[256 * 1024];
  std::vector<int> fds;
  const ssize_t n = pexar::bustest::receive_with_descriptors(journal, buffer, sizeof buffer, fds, MSG_DONTWAIT);
  if (n < 0) return;
  std::string entry(buffer, static_cast<std::size_t>(n));
  for (int fd : fds) {
    ssize_t got = 0;
    for (off_t at = 0; (got = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += got)
      entry.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
  }
  print_entry(entry);
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::string journal_path;
  if (i + 1 < argc && std::strcmp(argv[i], "--journal") == 0) {
    journal_path = argv[i + 1];
    i += 2;
  }
  std::vector<std::pair<uid_t, std::string>> users_listeners;
  for (; i + 2 < argc && std::strcmp(argv[i], "--listener-of") == 0; i += 3)
    users_listeners.emplace_back(static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10)), argv[i + 2]);
  if (argc - i < 2) {
    std::fprintf(stderr,
                 "usage: pexar-bus-launcher [--journal PATH] [--listener-of UID PATH]... SOCKET PROGRAM [ARG...]\n");
    return 125;
  }
  const std::string socket_path = argv[i];
  char** program = argv + i + 1;

  sigset_t signals, before;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, s);
  if (::sigprocmask(SIG_BLOCK, &signals, &before) != 0) die("sigprocmask");
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) die("signalfd");

  int journal = -1;
  if (!journal_path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(journal_path).parent_path(), ec);
    journal = bound_socket(SOCK_DGRAM, journal_path);
  }
  const int listener = bound_socket(SOCK_STREAM, socket_path);
  if (::listen(listener, SOMAXCONN) != 0) die("listen");
  std::vector<int> further;
  for (const auto& [uid, path] : users_listeners) {
    further.push_back(bound_socket(SOCK_STREAM, path));
    if (::seteuid(uid) != 0 || ::listen(further.back(), SOMAXCONN) != 0 || ::seteuid(0) != 0)
      die("listen as uid " + std::to_string(uid) + " at " + path);
  }

  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // The bus goes with its launcher, whatever ends the launcher.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die("prctl");
    // Above every number they go to first, so that none is overwritten on the way.
    std::vector<int> handed{listener};
    handed.insert(handed.end(), further.begin(), further.end());
    const int above = 4 + static_cast<int>(handed.size()) + *std::max_element(handed.begin(), handed.end());
    for (int& fd : handed)
      if ((fd = ::fcntl(fd, F_DUPFD_CLOEXEC, above)) < 0) die("fcntl");
    for (std::size_t n = 0; n < handed.size(); ++n) {
      const int at = 3 + static_cast<int>(n);
      if (::dup2(handed[n], at) != at || ::fcntl(at, F_SETFD, 0) != 0) die("dup2");
    }
    const std::string pid = std::to_string(::getpid());
    ::setenv("LISTEN_FDS", std::to_string(handed.size()).c_str(), 1);
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::unsetenv("LISTEN_FDNAMES");
    ::execv(program[0], program);
    die(std::string("cannot run ") + program[0]);
  }

  for (;;) {
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {journal, POLLIN, 0}};
    if (::poll(p, journal >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (p[1].revents & POLLIN) read_journal(journal);
    if (!(p[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGCHLD) {
      ::kill(child, static_cast<int>(info.ssi_signo));
      continue;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) continue;
    // What the program's last words were, if it logged any before it ended.
    for (pollfd left{journal, POLLIN, 0}; journal >= 0 && ::poll(&left, 1, 0) == 1;) read_journal(journal);
    std::printf("pexar-bus-launcher: %s ended (%s %d)\n", program[0], WIFEXITED(status) ? "status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}
