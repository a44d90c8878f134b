/*
 * Builds a syslog line from level, UTC time and process id and delivers it over a Unix socket,
 * sending failures to standard error rather than to the caller. find_connection walks the paths
 * through connect_unix, trying a datagram socket first and, on a type mismatch, a stream socket.
 * send_syslog_line then sends once for a datagram, or loops in write_all for a stream. The socket
 * lives in an Fd and is closed when the send returns.
 */
#include <pexar/log/syslog.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace pexar::log {

namespace {

// Uses the pointer strerror_r returns, which need not be buf.
std::string errno_text(int err) {
  char buf[256];
  const char* t = strerror_r(err, buf, sizeof buf);
  return std::string(t) + " (os error " + std::to_string(err) + ")";
}

// Move-only descriptor owner; a moved-from Fd holds -1, so the descriptor is closed once, by its
// last owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Connection {
  Fd fd;
  bool stream;
};

// Connects a socket of `type` to `path`; returns the fd or -errno.
int connect_unix(int type, std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that would fill sun_path is refused, so the zeroed address always keeps a terminating
  // zero.
  if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // A log receiver that stops reading must not hang the program that logs (the
  // library runs inside other programs): a send that cannot go out within the
  // limit fails, the line is dropped, and only "err: " and the reason go to
  // standard error (write_syslog_via).
  timeval limit{};
  limit.tv_sec = kSyslogSendTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close can change it; the function returns minus it, so one int holds
    // either a descriptor (0 or more) or a reason.
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// One connection from the first usable path; on failure, the reason.
struct Found {
  std::optional<Connection> conn;
  std::string why;
};

Found find_connection(std::span<const std::string_view> paths) {
  for (auto path : paths) {
    int r = connect_unix(SOCK_DGRAM, path);
    bool stream = false;
    // A path that is a stream socket makes the datagram connect fail with EPROTOTYPE; only then is
    // a stream connection tried on the same path.
    if (r == -EPROTOTYPE) {
      r = connect_unix(SOCK_STREAM, path);
      stream = true;
    }
    if (r >= 0) return {Connection{Fd(r), stream}, {}};
    // Only a missing path moves on; a refused connection or a permission error ends the search
    // with this path named in the reason.
    if (r == -ENOENT) continue;
    return {std::nullopt, "failed to connect to syslog socket " + std::string(path) + ": " +
                              errno_text(-r)};
  }
  // Reached when every path is missing, or when the list is empty, so the reason given is ENOENT.
  std::string tried;
  for (auto path : paths) tried += (tried.empty() ? "" : ", ") + std::string(path);
  return {std::nullopt, "no syslog socket found (tried " + tried + "): " + errno_text(ENOENT)};
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; a stream send may take
    // only part of the buffer, so the loop advances by what went out and retries after EINTR.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int syslog_priority(int level) {
  int severity;
  switch (level) {
    case 1: severity = 6; break;
    case 2: severity = 5; break;
    case 3: severity = 4; break;
    case 4: severity = 3; break;
    default: severity = 7; break;
  }
  // Example: level 4 gives severity 3 and 5 * 8 + 3 = 43; levels 0, 5 or -1 give 47.
  return 5 * 8 + severity;
}

std::string syslog_timestamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  // %02d pads the day, so 5 December at 14:03:09 prints "Dec 05 14:03:09".
  std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string format_syslog_line(int level, std::string_view message,
                               std::chrono::system_clock::time_point when, long pid) {
  std::string line = "<" + std::to_string(syslog_priority(level)) + ">" + syslog_timestamp(when) +
                     " " + std::string(kSyslogProcessName) + "[" + std::to_string(pid) + "]: ";
  line.append(message);
  return line;
}

std::optional<std::string> send_syslog_line(std::span<const std::string_view> paths,
                                            std::string_view line) {
  Found f = find_connection(paths);
  if (!f.conn) return f.why;
  bool sent;
  // A stream receiver needs a record end, so one NUL is appended to a copy and the whole frame
  // goes out through write_all.
  if (f.conn->stream) {
    std::string framed(line);
    framed.push_back('\0');
    sent = write_all(f.conn->fd.get(), framed.data(), framed.size());
  } else {
    sent = ::send(f.conn->fd.get(), line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
  }
  if (!sent) return "failed to send syslog line: " + errno_text(errno);
  return std::nullopt;
}

void write_syslog_via(std::span<const std::string_view> paths, int level, std::string_view message) {
  std::string line =
      format_syslog_line(level, message, std::chrono::system_clock::now(), static_cast<long>(::getpid()));
  // Only the reason is printed, not the message, and stderr is flushed so the record appears at
  // once.
  if (auto why = send_syslog_line(paths, line)) {
    std::string rec = "err: " + *why + "\n";
    std::fwrite(rec.data(), 1, rec.size(), stderr);
    std::fflush(stderr);
  }
}

std::string escape_for_log(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned cast keeps bytes 0x80 and up out of the control test where char is signed, so
    // UTF-8 passes unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High and low nibble as lowercase hex: 0x07 gives \x07, 0x7f gives \x7f.
          out += kDigits[c >> 4];
          out += kDigits[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void write_syslog(int level, std::string_view message) {
  write_syslog_via(kSyslogSocketPaths, level, message);
}

}  // namespace pexar::log
