// A bus client for tests: calls one method of the service and prints the reply,
// so that tests can call as another user (setpriv), from another mount namespace
// (unshare), with a tampered environment, or as a copy placed at a trusted path.
//
//   bus_test_client [--no-wait] [--path P] [--interface I] MEMBER [ARG...]
//
// ARG is TYPE:VALUE with TYPE one of s, b (true/false), i, u, as (comma-separated),
// ay (the value's bytes) or ay@ (the bytes of the file named by the value).
// Output, one line: "i N", "b true", "s TEXT", "ay HEX", "a(ssiii) COUNT",
// "empty", or "error NAME: MESSAGE" (exit status 2). --no-wait sends the call and
// exits at once without waiting for the reply.
//
// --orphan FILE: the process that connects to the bus is not the one that calls.
// It connects the socket, forks and exits; once it is gone (and reaped), the child
// authenticates on that socket, makes the call and writes its output line to FILE.
// The bus then names a process that no longer exists as the sender.
//
// --lend PROGRAM: the connection passes to a child, and its opener becomes another
// program. The process connects the socket and forks; it then execs PROGRAM (a
// copy of this client, run as "PROGRAM --hold FD", which opens a pair of sockets
// connected to each other and waits until FD reaches its end), while the child,
// once that exec has happened, authenticates on the inherited socket and makes
// the call. The bus names PROGRAM's process as the sender. With --keep-fd the
// socket stays open across the exec, so PROGRAM holds it too. With --own-bus
// PROGRAM ("PROGRAM --hold-bus FD JOINED") opens a bus connection of its own, as
// a program that calls the service does, and the child calls once that
// connection has joined the bus (PROGRAM writes a byte to JOINED); with --stop
// the child also stops PROGRAM (SIGSTOP) before it calls and lets it go on after;
// with --freeze DIR it moves PROGRAM into the freezer cgroup DIR (of the first
// version) and freezes it there instead, and thaws it after.
//
// --worker: the process connects, then forks a child that keeps the socket (a
// worker that inherited it) until the call has been answered.
//
// --twice: the process opens two bus connections of its own and makes the call on
// each, one output line per call.
//
// --repeat N: the process makes the call N times on its connection, one output
// line per call.
//
// --half-open: before the call the process connects a second socket to the bus
// (close-on-exec) and keeps it without writing to it: a connection still being
// set up.
//
// --hand-over fork|scm PROGRAM: the process connects a socket of its own
// (close-on-exec) and hands a copy to another process, which calls on it while
// the first one keeps its copy and waits: a forked child that execs PROGRAM
// ("PROGRAM --adopt FD MEMBER ARG..."), or (scm) a child that execs PROGRAM
// ("PROGRAM --receive FD ...") and receives the socket through a UNIX socket.
// The bus names the first process as the sender. --adopt FD / --receive FD make
// the call on that socket.
//
// --drop-to UID: the process joins the bus as it runs (root), then changes its
// user ids to UID and calls on that connection.
//
// Connections and sockets of the caller's own besides the one it calls on:
//   --dup: it holds its bus socket under a second descriptor (close-on-exec);
//   --other-listener PATH: it holds a socket (close-on-exec) connected to the
//     listening socket at PATH, on which it sends nothing;
//   --reconnect: it makes the call, closes that connection, opens another and
//     makes the call again, one output line per call;
//   --after-input: once its connection has joined the bus it prints "joined"
//     and waits for a line (or the end) on standard input before it calls.
//
// as@FILE: a string list with one entry per line of FILE.
//
// Modes in which the caller who starts a trusted program attacks its count of
// bus connections (--take-over, --connect-and-wait), a launcher that starts a
// program as a service manager does (--under-filter), one that puts a program
// at a fixed path in namespaces of its own (--bind-in-own-namespaces), and one
// that listens before it execs a program (--listen-then-exec): see takeover.cpp.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <pexar/bus/bus.hpp>

#include "client.hpp"
#include "takeover.hpp"

using namespace pexar;

namespace client {

int fail(const std::string& what) {
  std::printf("error %s\n", what.c_str());
  return 2;
}

bool append_arg(bus::Message& m, const std::string& arg) {
  auto colon = arg.find(':');
  if (colon == std::string::npos) return false;
  const std::string type = arg.substr(0, colon), value = arg.substr(colon + 1);
  if (type == "s") return m.append(value).has_value();
  if (type == "b") return m.append(value == "true").has_value();
  if (type == "i") return m.append(static_cast<std::int32_t>(std::strtol(value.c_str(), nullptr, 0))).has_value();
  if (type == "u") return m.append(static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0))).has_value();
  if (type == "as") {
    std::vector<std::string> items;
    std::stringstream ss(value);
    for (std::string item; std::getline(ss, item, ',');) items.push_back(item);
    return m.append(items).has_value();
  }
  if (type == "as@") {
    std::ifstream in(value);
    std::vector<std::string> items;
    for (std::string item; std::getline(in, item);) items.push_back(item);
    return m.append(items).has_value();
  }
  if (type == "ay") return m.append(bus::Bytes(value.begin(), value.end())).has_value();
  if (type == "ay@") {
    std::ifstream in(value, std::ios::binary);
    bus::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return m.append(bytes).has_value();
  }
  return false;
}

std::string hex(const bus::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string bus_socket_path() {
  std::string address = bus::system_bus_address();
  const std::string prefix = "unix:path=";
  if (address.rfind(prefix, 0) != 0) return {};
  return address.substr(prefix.size(), address.find_first_of(",;") - prefix.size());
}

int connect_socket(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // An abstract address is as long as its name, after a NUL in place of the '@'.
  socklen_t length = sizeof sa;
  if (path[0] == '@') {
    sa.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) return -1;
  return fd;
}

std::string bus_address_of(const std::string& path) {
  return path.starts_with('@') ? "unix:abstract=" + path.substr(1) : "unix:path=" + path;
}

// Reads `fd` until its end.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0 || errno == EINTR) {
  }
}

// One byte read from `fd`: false at its end.
bool read_byte(int fd) {
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// Whether process `pid` is stopped, from its stat ("T" after the command name).
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

pid_t g_stopped_opener = 0;
std::string g_freezer;  // the freezer cgroup that holds the opener, thawed at exit

// The first line of file `path`.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// --freeze: moves process `pid` into the freezer cgroup `dir` and freezes it;
// true once the cgroup reads FROZEN.
bool freeze(pid_t pid, const std::string& dir) {
  std::ofstream(dir + "/cgroup.procs") << pid << std::flush;
  std::ofstream(dir + "/freezer.state") << "FROZEN" << std::flush;
  // The kernel freezes the cgroup's tasks one by one; a test waits minutes at most.
  for (int i = 0; i < 300000 && first_line(dir + "/freezer.state") != "FROZEN"; ++i) ::usleep(1000);
  return first_line(dir + "/freezer.state") == "FROZEN";
}

struct Lent {
  int fd = -1;
  pid_t opener = 0;  // the process that became PROGRAM
};

// --lend: returns the socket in the child (the caller); the parent never returns.
Lent lend_connection(const char* program, bool keep_fd, bool own_bus) {
  int fd = connect_socket();
  int ready[2], hold[2], joined[2];
  if (fd < 0 || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(joined, O_CLOEXEC) != 0)
    return {};
  const pid_t opener = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return {};
  if (child > 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::close(joined[0]);
    ::fcntl(hold[0], F_SETFD, 0);
    ::fcntl(joined[1], F_SETFD, 0);
    if (keep_fd) ::fcntl(fd, F_SETFD, 0);
    const std::string hold_fd = std::to_string(hold[0]), joined_fd = std::to_string(joined[1]);
    if (own_bus)
      ::execl(program, program, "--hold-bus", hold_fd.c_str(), joined_fd.c_str(), static_cast<char*>(nullptr));
    else
      ::execl(program, program, "--hold", hold_fd.c_str(), static_cast<char*>(nullptr));
    (void)!::write(ready[1], "x", 1);  // the child must not call in this process's name
    std::_Exit(127);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  ::close(joined[1]);
  if (read_byte(ready[0])) return {};                // the exec failed
  if (own_bus && !read_byte(joined[0])) return {};  // PROGRAM ended before it joined
  return {fd, opener};                               // hold[1] stays open until this process ends
}

// A one-byte message with room for one descriptor (SCM_RIGHTS).
struct DescriptorMessage {
  char byte = 's';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// --hand-over: runs the rest of the command line (from `rest`) in a child that
// gets a copy of a socket this process connected, while this process keeps its
// own; the child's exit status.
int hand_over(const char* how, const char* program, char** rest) {
  int fd = connect_socket();
  if (fd < 0) return 2;
  const bool scm = std::strcmp(how, "scm") == 0;
  int pair[2] = {-1, -1};
  if (scm && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    const int given = ::dup(scm ? pair[1] : fd);  // without close-on-exec
    const std::string number = std::to_string(given);
    std::vector<char*> args{const_cast<char*>(program), const_cast<char*>(scm ? "--receive" : "--adopt"),
                            const_cast<char*>(number.c_str())};
    for (char** a = rest; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    if (!scm) ::close(fd);  // the child's copy is `given` alone
    ::execv(program, args.data());
    std::_Exit(127);
  }
  if (scm) {
    DescriptorMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(pair[0], &m.msg, 0) != 1) return 2;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fd);  // kept until the child is done
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// --receive: the socket that arrives on `fd`.
int receive_socket(int fd) {
  DescriptorMessage m;
  if (::recvmsg(fd, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int got = -1;
  std::memcpy(&got, CMSG_DATA(c), sizeof got);
  ::close(fd);
  return got;
}

// What the caller holds or does besides the connection it calls on (the options
// of the top about its own connections).
struct OwnConnections {
  bool dup = false;
  const char* other_listener = nullptr;
  bool reconnect = false;
  bool after_input = false;
};

// Reads the option at argv[0] (its value at argv[1]) into `o`: how many arguments
// it took, 0 for an option of another kind.
int own_connections_option(int argc, char** argv, OwnConnections& o) {
  const std::string option = argv[0];
  if (option == "--other-listener" && argc > 1) {
    o.other_listener = argv[1];
    return 2;
  }
  bool* flag = option == "--dup"           ? &o.dup
               : option == "--reconnect"   ? &o.reconnect
               : option == "--after-input" ? &o.after_input
                                           : nullptr;
  if (!flag) return 0;
  *flag = true;
  return 1;
}

// Sets up what `o` asks for before the call on `conn`; an error text, empty when
// done. What is opened here stays open until the process ends.
std::string prepare_own_connections(const OwnConnections& o, bus::Connection& conn) {
  if (o.dup && ::fcntl(sd_bus_get_fd(conn.get()), F_DUPFD_CLOEXEC, 3) < 0) return "cannot duplicate the bus socket";
  if (o.other_listener) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", o.other_listener);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return std::string("cannot connect to ") + o.other_listener;
  }
  if (o.after_input) {
    if (conn.unique_name().empty()) return "no unique name";
    std::printf("joined\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  return {};
}

// --reconnect: closes `conn`, then opens another connection.
bus::Result<bus::Connection> reconnect(bus::Connection conn) {
  {
    const bus::Connection closed = std::move(conn);
  }
  return bus::Connection::open_system();
}

// A connection on a socket that has not yet authenticated.
bus::Result<bus::Connection> adopt(int fd) {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fd, fd) < 0 || sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0)
    return pexar::unexpected(bus::Error{"adopt", "cannot start the bus connection"});
  return bus::Connection::adopt(b);
}

// Makes the call on `conn` and prints its reply; the exit status.
int call_and_print(bus::Connection& conn, const char* path, const char* interface, const char* member, char** args,
                   int count, bool wait) {
  auto msg = conn.new_method_call(bus::kServiceName, path, interface, member);
  if (!msg) return fail(msg.error().to_string());
  for (int k = 0; k < count; ++k)
    if (!append_arg(*msg, args[k])) return fail(std::string("bad argument ") + args[k]);

  if (!wait) {
    sd_bus_send(conn.get(), msg->get(), nullptr);
    sd_bus_flush(conn.get());
    std::printf("sent\n");
    std::fflush(stdout);
    std::_Exit(0);  // leave without waiting, and without saying goodbye to the bus
  }

  // Minutes, as every test call waits (a sanitizer build on a loaded machine is
  // slow); when the service ends, the bus daemon answers with an error at once.
  auto reply = conn.call(*msg, std::chrono::minutes(5));
  if (!reply) return fail(reply.error().to_string());
  const std::string sig(reply->signature());
  if (sig.empty()) {
    std::printf("empty\n");
  } else if (sig == "i") {
    std::printf("i %d\n", std::get<0>(*reply->read_all<std::int32_t>()));
  } else if (sig == "b") {
    std::printf("b %s\n", std::get<0>(*reply->read_all<bool>()) ? "true" : "false");
  } else if (sig == "s") {
    std::printf("s %s\n", std::get<0>(*reply->read_all<std::string>()).c_str());
  } else if (sig == "ay") {
    std::printf("ay %s\n", hex(std::get<0>(*reply->read_all<bus::Bytes>())).c_str());
  } else if (sig == "a(ssiii)") {
    std::printf("a(ssiii) %zu\n", std::get<0>(*reply->read_all<std::vector<bus::FileEntry>>()).size());
  } else {
    std::printf("reply %s\n", sig.c_str());
  }
  return 0;
}

}  // namespace client

using namespace client;

int main(int argc, char** argv) {
  if (auto attacked = run_takeover_mode(argc, argv)) return *attacked;
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--hold-bus") == 0) {
    // A socket connected elsewhere first, when asked (--take-over's --program-holds).
    if (argc == 5 && connect_socket(argv[4]) < 0) return 1;
    auto own = bus::Connection::open_system();
    // Joined once the bus daemon has named it.
    if (!own || own->unique_name().empty() || ::write(std::atoi(argv[3]), "j", 1) != 1) return 1;
    drain(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
    // Sockets of its own, opened close-on-exec like a bus library's, but connected
    // to each other, not to the bus daemon.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    drain(std::atoi(argv[2]));
    return 0;
  }
  bool wait = true;
  bool keep_fd = false;
  bool own_bus = false;
  bool stop = false;
  const char* freezer = nullptr;
  bool worker = false;
  bool twice = false;
  int repeat = 1;
  bool half_open = false;
  const char* orphan_out = nullptr;
  const char* lend_to = nullptr;
  int adopt_fd = -1;
  long drop_to = -1;
  const char* path = bus::kObjectPath;
  const char* interface = bus::kInterface;
  OwnConnections own;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (const int used = own_connections_option(argc - i, argv + i, own); used > 0) {
      i += used - 1;
    } else if (std::strcmp(argv[i], "--no-wait") == 0) {
      wait = false;
    } else if (std::strcmp(argv[i], "--orphan") == 0 && i + 1 < argc) {
      orphan_out = argv[++i];
    } else if (std::strcmp(argv[i], "--lend") == 0 && i + 1 < argc) {
      lend_to = argv[++i];
    } else if (std::strcmp(argv[i], "--hand-over") == 0 && i + 2 < argc) {
      return hand_over(argv[i + 1], argv[i + 2], argv + i + 3);
    } else if (std::strcmp(argv[i], "--adopt") == 0 && i + 1 < argc) {
      adopt_fd = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--receive") == 0 && i + 1 < argc) {
      adopt_fd = receive_socket(std::atoi(argv[++i]));
      if (adopt_fd < 0) return fail("no socket received");
    } else if (std::strcmp(argv[i], "--drop-to") == 0 && i + 1 < argc) {
      drop_to = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--keep-fd") == 0) {
      keep_fd = true;
    } else if (std::strcmp(argv[i], "--own-bus") == 0) {
      own_bus = true;
    } else if (std::strcmp(argv[i], "--stop") == 0) {
      stop = true;
    } else if (std::strcmp(argv[i], "--freeze") == 0 && i + 1 < argc) {
      freezer = argv[++i];
    } else if (std::strcmp(argv[i], "--worker") == 0) {
      worker = true;
    } else if (std::strcmp(argv[i], "--twice") == 0) {
      twice = true;
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--half-open") == 0) {
      half_open = true;
    } else if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--interface") == 0 && i + 1 < argc) {
      interface = argv[++i];
    } else {
      return fail(std::string("unknown option ") + argv[i]);
    }
  }
  if (i >= argc) return fail("no member");
  const char* member = argv[i++];

  bus::Result<bus::Connection> conn = pexar::unexpected(bus::Error{});
  if (orphan_out) {
    int fd = connect_socket();
    if (fd < 0) return fail("cannot connect the bus socket");
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) return fail("fork failed");
    if (child > 0) std::_Exit(0);
    int out = ::open(orphan_out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setsid();
    // Wait until the connecting process no longer exists at all.
    while (::kill(parent, 0) == 0 || errno != ESRCH) ::usleep(1000);
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fd, fd) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
        sd_bus_start(b) < 0)
      return fail("cannot start the bus connection");
    conn = bus::Connection::adopt(b);
  } else if (lend_to) {
    Lent lent = lend_connection(lend_to, keep_fd, own_bus);
    if (lent.fd < 0) return fail("cannot lend the bus connection");
    if (stop) {
      if (::kill(lent.opener, SIGSTOP) != 0) return fail("cannot stop the opener");
      while (!stopped(lent.opener)) ::usleep(1000);
    }
    if (freezer) {
      if (!freeze(lent.opener, freezer)) return fail("cannot freeze the opener");
      g_freezer = freezer;
      std::atexit([] { std::ofstream(g_freezer + "/freezer.state") << "THAWED" << std::flush; });
    }
    conn = adopt(lent.fd);
    if (stop) {
      g_stopped_opener = lent.opener;  // let go on once this process is done
      std::atexit([] { ::kill(g_stopped_opener, SIGCONT); });
    }
  } else if (adopt_fd >= 0) {
    conn = adopt(adopt_fd);
  } else {
    conn = bus::Connection::open_system();
  }
  if (!conn) return fail(conn.error().to_string());
  if (drop_to >= 0) {
    const auto uid = static_cast<uid_t>(drop_to);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      return fail("cannot change the user");
  }
  if (worker) {
    // The worker keeps its copy of the socket until this process is done.
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return fail("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) return fail("fork failed");
    if (child == 0) {
      ::close(done[1]);
      drain(done[0]);
      std::_Exit(0);
    }
    ::close(done[0]);
  }
  std::optional<bus::Connection> second;
  if (twice) {
    auto other = bus::Connection::open_system();
    if (!other) return fail(other.error().to_string());
    // Both connections are set up (named by the bus daemon) before either is called on.
    if (other->unique_name().empty() || conn->unique_name().empty()) return fail("no unique name");
    second.emplace(std::move(*other));
  }
  if (half_open && connect_socket() < 0) return fail("cannot connect the bus socket");
  if (const std::string failed = prepare_own_connections(own, *conn); !failed.empty()) return fail(failed);
  int first = call_and_print(*conn, path, interface, member, argv + i, argc - i, wait);
  for (int n = 1; first == 0 && n < repeat; ++n)
    first = call_and_print(*conn, path, interface, member, argv + i, argc - i, wait);
  if (first == 0 && own.reconnect) {
    conn = reconnect(std::move(*conn));
    if (!conn) return fail(conn.error().to_string());
    return call_and_print(*conn, path, interface, member, argv + i, argc - i, wait);
  }
  if (first != 0 || !second) return first;
  return call_and_print(*second, path, interface, member, argv + i, argc - i, wait);
}

