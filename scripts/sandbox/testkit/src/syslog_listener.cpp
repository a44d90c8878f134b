// pexar-sandbox-syslog <file>: inside the sandbox, listens where syslog writers
// land (/run/syslog, and /dev/log when the host has one) and appends each line
// received to <file> until it is stopped. For demos and manual runs; tests use
// SyslogCatcher.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  const char* path = "/run/syslog";
  ::unlink(path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("pexar-sandbox-syslog: bind /run/syslog");
    return 1;
  }
  ::chmod(path, 0666);
  struct stat st {};
  if (::lstat("/dev/log", &st) == 0) ::mount(path, "/dev/log", nullptr, MS_BIND, nullptr);
  std::FILE* out = std::fopen(argv[1], "a");
  if (!out) {
    std::perror("pexar-sandbox-syslog: open output");
    return 1;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::fwrite(buf, 1, static_cast<size_t>(n), out);
    if (buf[n - 1] != '\n') std::fputc('\n', out);
    std::fflush(out);
  }
}
