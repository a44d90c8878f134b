/*
 * Runs a private bus and the daemon as child processes for tests. PrivateBus builds the bus's
 * configuration from a template and the kind's Start (start_of), spawns the bus with its output in
 * dir/bus.log, points DBUS_SYSTEM_BUS_ADDRESS at it and polls the bus driver's GetNameOwner until
 * org.freedesktop.DBus has an owner. DaemonProcess spawns the daemon with that bus's address and
 * polls the same way for com.vardo.PexarScene, so it needs a PrivateBus that already answers.
 * Children are ended with SIGTERM and reaped; DaemonOnBusTest makes both per test and destroys the
 * daemon before the bus.
 */
#include "pexar/bustest/private_bus.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pexar/bus/bus.hpp>

// The process's environment, read by environment() to build each child's.
extern char** environ;

namespace pexar::bustest {

// Each location is a string macro defined by the build; DaemonProcess rejects an empty daemon
// path.
std::string daemon_binary() { return PEXAR_DAEMON_BINARY; }
std::string bus_config_template() { return PEXAR_BUS_CONFIG_TEMPLATE; }
std::string service_policy_file() { return PEXAR_BUS_POLICY_FILE; }
std::string bus_launcher() { return PEXAR_BUS_LAUNCHER; }

std::string bus_daemon_user() { return ::getpwnam("messagebus") ? "messagebus" : "pexar-test990"; }

namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which the
// constructor treats as an error for the template.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each search resumes after the inserted text, so a replacement containing `from` is not replaced
// again: replacing "@A@" with "x@A@" in "@A@" gives "x@A@" after one pass.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Starts `argv` with `env`, standard output and error appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  // argv and env are copied so data() yields writable char* pointers that stay valid until execve;
  // both arrays end with the null pointer execve needs.
  std::vector<char*> cargv, cenv;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // In the child only: the log is opened for appending, and if it cannot be opened the inherited
  // outputs stay in place.
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Standard input comes from /dev/null; execve takes cargv[0] as a path with no PATH search,
    // and when it fails the child ends with status 127.
    if (null >= 0) ::dup2(null, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // The parent returns at once without waiting; callers poll for readiness.
  return pid;
}

// This process's environment without the names in `drop`, plus `add`.
std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
  // Inherited entries named in `drop` or in `add` are skipped and `add` is appended, so `add`
  // overrides: environ {PATH=/bin, LD_PRELOAD=x, FOO=1} with drop {LD_PRELOAD} and add {FOO=2}
  // gives {PATH=/bin, FOO=2}.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // An entry without '=' takes its whole text as its name.
    std::string name = entry.substr(0, entry.find('='));
    bool skip = false;
    for (const auto& d : drop) skip = skip || d == name;
    for (const auto& a : add) skip = skip || a.substr(0, a.find('=')) == name;
    if (!skip) env.push_back(entry);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// True once `pid` (a child of this process) has ended; it is not reaped here, so
// its owner still sees its status.
bool exited(pid_t pid) {
  // info is zeroed because with WNOHANG waitid returns 0 and leaves si_pid 0 while the child still
  // runs; WNOWAIT leaves an ended child unreaped, so a later waitpid still collects it.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The guard keeps kill from being given 0 or -1, which would signal the process group or every
// process it may; waitpid then blocks, with no limit, until the child ends.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The bus driver's own object, which owner_of asks for name owners.
const bus::CallTarget kDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

// Where programs that log to the journal write (dbus-broker-launch does).
const char* const kJournalSocket = "/run/systemd/journal/socket";

// How a bus of one kind is started: the <listen> elements of its configuration
// (and the <user> it drops to), its command line and what it adds to the
// environment.
struct Start {
  // Text that replaces @LISTEN@ in the template.
  std::string listen;
  // The child's full command line; argv[0] is a path.
  std::vector<std::string> argv;
  // Entries added to the child's inherited environment.
  std::vector<std::string> env;
};

Start start_of(BusKind kind, const std::string& socket, const std::vector<std::string>& more_sockets,
               const std::vector<std::string>& its_users_sockets, const std::string& config) {
  // For more_sockets {"/run/x", "@ab"} this becomes "\n  <listen>unix:path=/run/x</listen>\n
  // <listen>unix:abstract=ab</listen>".
  std::string own;  // the listeners the bus daemon makes itself, beside the main one
  for (const auto& at : more_sockets)
    own += "\n  <listen>unix:" + (at.starts_with('@') ? "abstract=" + at.substr(1) : "path=" + at) + "</listen>";
  const std::vector<std::string> dbus_daemon{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                             "--nopidfile", "--nosyslog"};
  std::vector<std::string> launched{bus_launcher()};
  // The uid the launcher makes extra listeners as: root, or the user the bus drops to. A missing
  // account matters only when its_users_sockets is non-empty, since the loop alone checks it.
  const passwd* its_user = ::getpwnam(kind == BusKind::ActivatedDbusDaemonAsItsUser ? bus_daemon_user().c_str() : "root");
  for (const auto& path : its_users_sockets) {
    if (kind == BusKind::DbusDaemon || kind == BusKind::DbusBroker || !its_user)
      throw std::invalid_argument("only a socket-activated dbus-daemon is handed listeners of its user's");
    // Each path adds three arguments before the main socket: uid 0 and /run/a give "launcher
    // --listener-of 0 /run/a SOCKET" followed by the program it starts.
    launched.insert(launched.end(), {"--listener-of", std::to_string(its_user->pw_uid), path});
  }
  launched.push_back(socket);
  switch (kind) {
    case BusKind::DbusDaemon:
      // dbus-daemon alone makes the main socket and each of more_sockets.
      return {"<listen>unix:path=" + socket + "</listen>" + own, dbus_daemon, {}};
    case BusKind::ActivatedDbusDaemon:
    case BusKind::ActivatedDbusDaemonAsItsUser:
      launched.insert(launched.end(), dbus_daemon.begin(), dbus_daemon.end());
      if (kind == BusKind::ActivatedDbusDaemonAsItsUser) own += "\n  <user>" + bus_daemon_user() + "</user>";
      // systemd: makes dbus-daemon use the listener it is handed; `own` keeps the further
      // listeners and, for the AsItsUser kind, the <user> element.
      return {"<listen>systemd:</listen>" + own, launched, {}};
    case BusKind::DbusBroker:
      if (!more_sockets.empty()) throw std::invalid_argument("dbus-broker listens on its launcher's socket alone");
      // It reads no <listen>, and needs the bus's address in its environment.
      launched.insert(launched.begin() + 1, {"--journal", kJournalSocket});
      // With --journal placed right after the launcher's path, the command reads: launcher
      // --journal JOURNAL [--listener-of ...] SOCKET dbus-broker-launch --scope system
      // --config-file CONFIG.
      launched.insert(launched.end(), {"/usr/bin/dbus-broker-launch", "--scope", "system", "--config-file", config});
      // The constructor builds the child's environment before it sets DBUS_SYSTEM_BUS_ADDRESS
      // itself, so the broker gets the address from this entry.
      return {"<listen>unix:path=" + socket + "</listen>", launched, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket}};
  }
  // Reached only for a value outside the enumerators, since every case returns or throws.
  throw std::invalid_argument("unknown bus kind");
}

}  // namespace

// mkdir's mode is reduced by the umask and mkdir does nothing to an existing directory, so the
// chmod that follows sets 0755 in both cases.
PrivateBus::PrivateBus(std::string dir, std::vector<std::string> more_sockets, BusKind kind,
                       std::vector<std::string> its_users_sockets, const std::string& more_config)
    : dir_(std::move(dir)), kind_(kind) {
  ::mkdir(dir_.c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  // Socket files left by an earlier bus are removed so the new listeners can bind.
  const std::string socket = dir_ + "/system_bus_socket";
  ::unlink(socket.c_str());
  // Abstract names ("@...") have no file to remove.
  for (const auto& path : more_sockets)
    if (!path.starts_with('@')) ::unlink(path.c_str());
  // owner_of connects to address_ directly, not through the environment.
  address_ = "unix:path=" + socket;

  const std::string config_path = dir_ + "/system.conf";
  // start_of runs before any file is written or process started, so a kind that cannot take the
  // given sockets throws invalid_argument with nothing to clean up.
  const Start start = start_of(kind, socket, more_sockets, its_users_sockets, config_path);
  std::string config = read_text(bus_config_template());
  if (config.empty()) throw std::runtime_error("cannot read " + bus_config_template());
  replace_all(config, "@LISTEN@", start.listen);
  replace_all(config, "@POLICY_FILE@", service_policy_file());
  // An empty more_config simply removes the marker.
  replace_all(config, "<!--MORE: limits a test sets go here-->", more_config);
  std::ofstream(config_path) << config;

  // The temporary stream truncates the log and closes at the end of the statement, before spawn
  // appends to it.
  std::ofstream(dir_ + "/bus.log", std::ios::trunc);  // this bus's output alone
  pid_ = spawn(start.argv, environment({}, start.env), dir_ + "/bus.log");

  // The previous value is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_address_ = old;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  // Passing pid_ ends the wait as soon as the spawned process dies instead of after kStartLimit.
  if (!wait_for_owner("org.freedesktop.DBus", kStartLimit, pid_)) {
    // Checked before stop_process reaps the child, after which waitid could no longer see it.
    const bool ended = exited(pid_);
    stop_process(pid_);
    pid_ = -1;
    throw std::runtime_error(std::string("the private bus did not start (") +
                             (ended ? "it ended" : "not within the limit") + "); its output:\n" + output());
  }
}

// Read from the file on each call, so it includes lines written since the last one.
std::string PrivateBus::output() const { return read_text(dir_ + "/bus.log"); }

// Clearing pid_ makes the destructor's stop_process do nothing.
void PrivateBus::stop() {
  stop_process(pid_);
  pid_ = -1;
}

PrivateBus::~PrivateBus() {
  stop_process(pid_);
  if (saved_address_)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Each call opens a fresh connection; a failed connect (bus not yet listening) and a GetNameOwner
// error (name unowned) both give nothing.
std::optional<std::string> PrivateBus::owner_of(const std::string& name) const {
  auto conn = bus::Connection::connect(address_);
  if (!conn) return std::nullopt;
  auto owner = bus::call_method<std::string>(*conn, kDriver, "GetNameOwner", kCallLimit, name);
  if (!owner) return std::nullopt;
  return *owner;
}

// Pauses grow 1, 2, 4, 8, 16, 32, then 50 ms each. The name is checked before the owner's exit, so
// a name taken just before the child ended still counts.
bool PrivateBus::wait_for_owner(const std::string& name, std::chrono::milliseconds limit, pid_t owner) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (owner_of(name)) return true;
    if (owner > 0 && exited(owner)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

DaemonProcess::DaemonProcess(const PrivateBus& bus, std::vector<std::string> env_add, std::vector<std::string> launcher,
                             std::string binary) {
  // Opened for appending and never truncated here, so a second daemon on the same bus directory
  // adds to the first one's output.
  log_path_ = bus.dir() + "/daemon.log";
  if (binary.empty()) binary = daemon_binary();
  if (binary.empty()) throw std::runtime_error("this build has no pexar-scene-daemon executable");
  // Added to env_add so environment() drops any inherited value and the daemon reaches this bus
  // whatever the variable held.
  env_add.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
  // The daemon's path always ends the command line, after the launcher and its arguments.
  launcher.push_back(binary);
  // The loader variables are dropped, giving the daemon the clean loader environment.
  pid_ = spawn(launcher, environment({"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}, env_add), log_path_);
  if (!bus.wait_for_owner("com.vardo.PexarScene", kStartLimit, pid_)) {
    // running() reaps an ended daemon and sets pid_ to -1, so stop_process below does nothing in
    // that case.
    const bool exited = !running();
    std::string out = output();
    stop_process(pid_);
    pid_ = -1;
    throw std::runtime_error(std::string("the daemon did not take its bus name (") +
                             (exited ? "it exited" : "not within the limit") + "); its output:\n" + out);
  }
}

DaemonProcess::~DaemonProcess() { stop_process(pid_); }

// waitpid with WNOHANG returns 0 while the child runs; once it returns the pid, the child is
// reaped and forgotten, and later calls return false at once.
bool DaemonProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls with the same backoff as wait_for_owner: exit(1) gives 1, SIGKILL (9) gives 137. After
// reaping, pid_ is -1, so the destructor sends nothing.
std::optional<int> DaemonProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Reached when the daemon had already been reaped before the call.
  return std::nullopt;
}

std::string DaemonProcess::output() const { return read_text(log_path_); }

// A constructor's exception becomes a fatal failure carrying its message; gtest then skips the
// test body, and TearDown still runs with whatever was made.
void DaemonOnBusTest::SetUp() {
  try {
    bus_ = std::make_unique<PrivateBus>();
    daemon_ = std::make_unique<DaemonProcess>(*bus_);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

void DaemonOnBusTest::TearDown() {
  // What the daemon wrote beside its log (a log line it could not send among it).
  if (HasFailure() && daemon_) std::printf("the daemon's output:\n%s\n", daemon_->output().c_str());
  // The daemon ends while its bus still runs; the bus's destructor then restores
  // DBUS_SYSTEM_BUS_ADDRESS.
  daemon_.reset();
  bus_.reset();
}

}  // namespace pexar::bustest
