// pexar-sandbox-syslog: appends every syslog line it receives to a file until
// it is stopped. For demos and manual runs; tests use SyslogCatcher.
//
//   pexar-sandbox-syslog [--socket <path>] <file>
//
// Without --socket it listens where syslog writers land inside the sandbox
// (/run/syslog, bound over /dev/log too when the host has one), and runs only
// inside the sandbox: on the host those are the system's own sockets. With
// --socket it listens on that path alone, anywhere. An existing file at the
// socket path (another listener's socket) is never replaced.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pexar/sandbox/inside.hpp"

namespace {

constexpr const char* kSandboxSocket = "/run/syslog";

void usage(std::FILE* to, const char* self) {
  std::fprintf(to,
               "usage: %s [--socket <path>] <file>\n"
               "Appends each syslog line received to <file>. Without --socket it listens on\n"
               "/run/syslog (and /dev/log) and runs only inside scripts/sandbox/run.\n",
               self);
}

}  // namespace

int main(int argc, char** argv) {
  const char* socket_path = nullptr;
  const char* out_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout, argv[0]);
      return 0;
    }
    if (arg == "--socket" && i + 1 < argc && socket_path == nullptr) {
      socket_path = argv[++i];
    } else if (!arg.starts_with('-') && out_path == nullptr) {
      out_path = argv[i];
    } else {
      usage(stderr, argv[0]);
      return 2;
    }
  }
  if (out_path == nullptr) {
    usage(stderr, argv[0]);
    return 2;
  }
  const bool in_sandbox = socket_path == nullptr;
  if (in_sandbox && !pexar::sandbox::inside()) {
    std::fprintf(stderr,
                 "pexar-sandbox-syslog: not inside the sandbox; run it under scripts/sandbox/run, "
                 "or name a socket of its own with --socket\n");
    return 2;
  }
  if (in_sandbox) socket_path = kSandboxSocket;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "pexar-sandbox-syslog: socket path too long: %s\n", socket_path);
    return 2;
  }
  std::strcpy(addr.sun_path, socket_path);
  // bind() never replaces a file: an existing socket stays its owner's.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "pexar-sandbox-syslog: cannot listen on %s: %s\n", socket_path, std::strerror(errno));
    return 1;
  }
  ::chmod(socket_path, 0666);
  struct stat st {};
  if (in_sandbox && ::lstat("/dev/log", &st) == 0) ::mount(socket_path, "/dev/log", nullptr, MS_BIND, nullptr);
  std::FILE* out = std::fopen(out_path, "a");
  if (out == nullptr) {
    std::fprintf(stderr, "pexar-sandbox-syslog: cannot open %s: %s\n", out_path, std::strerror(errno));
    ::unlink(socket_path);
    return 1;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::fwrite(buf, 1, static_cast<size_t>(n), out);
    if (buf[n - 1] != '\n') std::fputc('\n', out);
    std::fflush(out);
  }
}
