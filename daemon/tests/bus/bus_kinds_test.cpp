// The daemon on system buses run as a service manager runs them: dbus-daemon
// handed its listener by a launcher (socket activation) with listeners of its
// own beside it (at a path, and as root also at an abstract address), as root
// or, as a stock system bus runs, dropping to a user of its own once its
// sockets are set up (so that no listener it made itself was made by its own
// user; the launcher hands it one more, which it made as that user), and
// dbus-broker, whose launcher (dbus-broker-launch) is
// the process the bus names for org.freedesktop.DBus while its child,
// dbus-broker, holds the connections. The listener at the bus's address carries
// the launcher's credentials on both, so neither that listener nor the driver
// name's owner shows the bus daemon: the process that holds the sockets it
// accepted is. Each test runs its cases on a fresh bus of each kind: honest
// trusted programs are served wherever they connect, the exec swap is refused
// wherever its connections were made, and the service's bus policy holds.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::BusKind;
using pexar::bustest::DaemonProcess;
using pexar::bustest::PrivateBus;
namespace fs = std::filesystem;

namespace {

const std::string kTarget = "/etc/pexar-scene/scene/by-kind.json";
// An abstract address no other run uses: abstract addresses belong to the
// network namespace, which tests running at the same time share.
std::string unused_abstract_address() {
  std::random_device random;
  char name[48];
  std::snprintf(name, sizeof name, "@pexar-bus-%08x%08x", random(), random());
  return name;
}

// The bus's address, whose listener the launcher makes (as root); listeners
// the socket-activated dbus-daemon makes itself, at a path and at an abstract
// address ("@NAME"); and one the launcher makes as the bus daemon's own user
// and hands it beside the first.
const std::string kMain = "/run/pexar-bus/system_bus_socket";
const std::string kSecond = "/run/pexar-bus/second_socket";
const std::string kAbstract = unused_abstract_address();
const std::string kItsUsers = "/run/pexar-bus/its_users_socket";

const bus::CallTarget kDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

// A bus as a test runs it: its kind, the listeners it makes itself and those
// the launcher makes as its user.
struct Kind {
  const char* name;
  BusKind kind;
  std::vector<std::string> own_listeners;
  std::vector<std::string> its_users_listeners;
};
const Kind kActivated{"socket-activated dbus-daemon", BusKind::ActivatedDbusDaemon, {kSecond, kAbstract}, {}};
const Kind kAsItsUser{"socket-activated dbus-daemon running as its own user", BusKind::ActivatedDbusDaemonAsItsUser,
                      {kSecond}, {kItsUsers}};
const Kind kBroker{"dbus-broker", BusKind::DbusBroker, {}, {}};

// The bus address of listener `at` (see above).
std::string address_of(const std::string& at) {
  return at.starts_with('@') ? "unix:abstract=" + at.substr(1) : "unix:path=" + at;
}

// The program process `pid` runs.
std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The name of the user process `pid` runs as (its effective user id); empty
// when that cannot be read.
std::string user_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) != 2) continue;
    const passwd* pw = ::getpwuid(effective);
    return pw ? pw->pw_name : std::to_string(effective);
  }
  return {};
}

// Process `pid` and its children.
std::vector<pid_t> with_children(pid_t pid) {
  std::vector<pid_t> found{pid};
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) found.push_back(child);
  return found;
}

// How many connected sockets process `holder` holds whose other end process
// `client` connected (SO_PEERCRED), looked at through copies of its
// descriptors: the connections it accepted from `client`.
int accepted_from(pid_t holder, pid_t client) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, holder, 0));
  if (pidfd < 0) return -1;
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec)) {
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (copy < 0) continue;
    ucred cred{};
    int listening = 1;
    socklen_t cred_size = sizeof cred, listening_size = sizeof listening;
    if (::getsockopt(copy, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) == 0 &&
        ::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) == 0 && !listening &&
        cred.pid == client)
      ++found;
    ::close(copy);
  }
  ::close(pidfd);
  return found;
}

// A call to the bus driver on `conn` and its answer, then every message that
// came before the answer handed to the connection's filters.
void round_trip(bus::Connection& conn) {
  EXPECT_TRUE(bus::call_method<std::string>(conn, kDriver, "GetId", kTimeout).has_value());
  while (sd_bus_process(conn.get(), nullptr) > 0) {
  }
}

// Whether a unicast signal that `sender` sends to `destination` reaches
// `receiver`. The bus daemon routes the signal before it answers a call the
// sender makes after it, and queues it for the receiver before its answer to a
// call the receiver makes after that: once both have their answers, the
// signal has come or never will.
bool signal_reaches(bus::Connection& sender, const std::string& destination, bus::Connection& receiver) {
  int seen = 0;
  const auto count = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_signal(m, bus::kInterface, "Probe") > 0) ++*static_cast<int*>(userdata);
    return 0;
  };
  sd_bus_slot* filter = nullptr;
  sd_bus_message* m = nullptr;
  int r = sd_bus_add_filter(receiver.get(), &filter, count, &seen);
  r = r < 0 ? r : sd_bus_message_new_signal(sender.get(), &m, bus::kObjectPath, bus::kInterface, "Probe");
  r = r < 0 ? r : sd_bus_message_set_destination(m, destination.c_str());
  r = r < 0 ? r : sd_bus_send(sender.get(), m, nullptr);
  sd_bus_message_unref(m);
  EXPECT_GE(r, 0) << "cannot send the signal";
  round_trip(sender);
  round_trip(receiver);
  sd_bus_slot_unref(filter);
  return seen > 0;
}

// What the daemon logged by the time it logged a level-3 line (or by the
// time the wait for one gave up), for the message of a failure.
std::string logged_on_failure(sandbox::SyslogCatcher& log) {
  log.await([](const sandbox::LogLine& line) { return line.severity == 3; });
  return everything_logged(log);
}

class BusKinds : public TrustedProgramTest {
 protected:
  void SetUp() override {
    TrustedProgramTest::SetUp();
    install_trusted(client_binary());
  }

  // Puts a fresh bus of `kind`, and the daemon on it unless told not to, in
  // place of the ones running.
  void restart_on(const Kind& kind, bool with_daemon = true) {
    daemon_.reset();
    bus_.reset();
    bus_ = std::make_unique<PrivateBus>("/run/pexar-bus", kind.own_listeners, kind.kind, kind.its_users_listeners);
    if (with_daemon) daemon_ = std::make_unique<DaemonProcess>(*bus_);
  }

  // A connection of this process's (root's) to the bus.
  bus::Connection connect() const {
    auto conn = bus::Connection::connect(bus_->address());
    if (!conn) throw std::runtime_error(conn.error().to_string());
    return std::move(*conn);
  }

  // The process the bus names for `name`; -1 when it names none.
  pid_t owner_pid(const std::string& name) const {
    auto conn = connect();
    auto pid = bus::call_method<std::uint32_t>(conn, kDriver, "GetConnectionUnixProcessID", kTimeout, name);
    return pid ? static_cast<pid_t>(*pid) : -1;
  }
};

}  // namespace

TEST_F(BusKinds, EachKindIsSetUpAsAServiceManagerSetsItUp) {
  // What the daemon's checks meet: the listener at the bus's address carries
  // the launcher's credentials (root's); the process the bus names for the
  // driver is the bus daemon (dbus-daemon, whose own listeners carry its
  // credentials, root's also where it runs as a user of its own: it made them
  // before it dropped to that user) or dbus-broker-launch; the listener the
  // launcher made as the bus daemon's user carries the launcher's pid and that
  // user; the connections are accepted by dbus-daemon, or by dbus-broker, the
  // child of dbus-broker-launch, alone, running as the user given.
  struct Case {
    Kind kind;
    const char* driver_program;
    const char* accepting_program;
    std::string accepting_user;
  };
  const std::string own_user = pexar::bustest::bus_daemon_user();
  ASSERT_NE(::getpwnam(own_user.c_str()), nullptr) << own_user;
  ASSERT_NE(::getpwnam(own_user.c_str())->pw_uid, 0u) << own_user;
  const Case cases[] = {{kActivated, "/usr/bin/dbus-daemon", "/usr/bin/dbus-daemon", "root"},
                        {kAsItsUser, "/usr/bin/dbus-daemon", "/usr/bin/dbus-daemon", own_user},
                        {kBroker, "/usr/bin/dbus-broker-launch", "/usr/bin/dbus-broker", "root"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.name);
    restart_on(c.kind);
    const pid_t launcher = bus_->pid();
    EXPECT_EQ(program_of(launcher), fs::weakly_canonical(pexar::bustest::bus_launcher()).string());
    EXPECT_EQ(listener_credentials(kMain).pid, launcher);
    EXPECT_EQ(listener_credentials(kMain).uid, 0u);
    const pid_t driver = owner_pid("org.freedesktop.DBus");
    EXPECT_EQ(program_of(driver), c.driver_program) << bus_->output();
    EXPECT_NE(driver, launcher);
    for (const auto& own : c.kind.own_listeners) {
      EXPECT_EQ(listener_credentials(own).pid, driver) << own;
      EXPECT_EQ(listener_credentials(own).uid, 0u) << own;
    }
    for (const auto& its_users : c.kind.its_users_listeners) {
      EXPECT_EQ(listener_credentials(its_users).pid, launcher) << its_users;
      EXPECT_EQ(listener_credentials(its_users).uid, ::getpwnam(own_user.c_str())->pw_uid) << its_users;
    }
    // A connection of this process's, answered (so accepted) and open while
    // the sockets are looked at.
    auto mine = connect();
    round_trip(mine);
    std::vector<std::string> accepting, users;
    for (pid_t p : with_children(driver)) {
      if (accepted_from(p, ::getpid()) == 0) continue;
      accepting.push_back(program_of(p));
      users.push_back(user_of(p));
    }
    EXPECT_EQ(accepting, std::vector<std::string>{c.accepting_program});
    EXPECT_EQ(users, std::vector<std::string>{c.accepting_user});
  }
}

TEST_F(BusKinds, TheServicesBusPolicyHoldsOnEveryKind) {
  // The daemon takes its name and its connection watch's. Nobody may send
  // anything to the watch: with root's connections holding the daemon's names
  // in its place, a unicast signal to the watch, by its name or by its
  // connection's, never reaches it (dbus-daemon answers it with an error,
  // dbus-broker drops it without one), while one to the service does.
  const std::string watch = "com.vardo.PexarScene.ConnectionWatch";
  for (const Kind& kind : {kActivated, kAsItsUser, kBroker}) {
    SCOPED_TRACE(kind.name);
    restart_on(kind);
    EXPECT_EQ(owner_pid(bus::kServiceName), daemon_->pid());
    EXPECT_EQ(owner_pid(watch), daemon_->pid());

    restart_on(kind, false);
    auto watcher = connect();
    auto service = connect();
    auto sender = connect();
    ASSERT_TRUE(watcher.request_name(watch.c_str()).has_value()) << bus_->output();
    ASSERT_TRUE(service.request_name(bus::kServiceName).has_value()) << bus_->output();
    EXPECT_FALSE(signal_reaches(sender, watch, watcher));
    EXPECT_FALSE(signal_reaches(sender, watcher.unique_name(), watcher));
    EXPECT_TRUE(signal_reaches(sender, bus::kServiceName, service));
  }
}

TEST_F(BusKinds, ACallThatNeedsNoProgramGrantIsServedOnEveryKind) {
  sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
  for (const Kind& kind : {kActivated, kAsItsUser, kBroker}) {
    SCOPED_TRACE(kind.name);
    restart_on(kind);
    sandbox::SyslogCatcher log;
    auto r = client({"LoadJson", "s:/etc/pexar-scene/scene/read.json"});
    EXPECT_EQ(r.out, "ay 0000000002000000000000007b7d\n") << r.err << logged_on_failure(log);
  }
}

TEST_F(BusKinds, HonestTrustedProgramsAreServedWhereverTheyConnect) {
  // The trusted program opens its one connection at the listener the launcher
  // made or at one the bus daemon made itself, as root and as uid 1000. Each
  // counts as one of the bus daemon's: those made by root, also where the bus
  // daemon runs as a user of its own; the one at an abstract address; and the
  // one made by the bus daemon's own user, while the daemon's connection came
  // through one of root's.
  struct Case {
    Kind kind;
    std::string at;
  };
  const Case cases[] = {{kActivated, kMain},   {kActivated, kSecond}, {kActivated, kAbstract}, {kAsItsUser, kMain},
                        {kAsItsUser, kSecond}, {kAsItsUser, kItsUsers}, {kBroker, kMain}};
  for (const auto& c : cases) {
    for (std::optional<unsigned> uid : {std::optional<unsigned>(), std::optional<unsigned>(1000u)}) {
      SCOPED_TRACE(std::string(c.kind.name) + " at " + c.at + (uid ? " as uid 1000" : " as root"));
      restart_on(c.kind);
      ::unlink(kTarget.c_str());
      sandbox::SyslogCatcher log;
      auto r = client({"SaveJson", "s:" + kTarget, "ay:honest"}, uid, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_of(c.at)},
                      kTrusted);
      EXPECT_EQ(r.out, "i 0\n") << r.err << logged_on_failure(log);
      EXPECT_EQ(sandbox::read_file(kTarget), "honest");
    }
  }
}

TEST_F(BusKinds, TheExecSwapIsRefusedWhereverItsConnectionsWereMade) {
  // uid 1000 connects C1 and forks a child that keeps it, then execs the
  // trusted program, which joins with a connection of its own; the child calls
  // on C1. Both connections were opened in the program's name, at whichever
  // listener, and it holds one.
  struct Case {
    Kind kind;
    std::string c1_at;
    std::string program_at;
  };
  const Case cases[] = {{kActivated, kMain, kMain},       {kActivated, kSecond, kMain},   {kActivated, kMain, kSecond},
                        {kActivated, kSecond, kSecond},   {kActivated, kAbstract, kMain}, {kAsItsUser, kSecond, kMain},
                        {kAsItsUser, kMain, kSecond},     {kAsItsUser, kItsUsers, kMain}, {kBroker, kMain, kMain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + ": C1 at " + c.c1_at + ", the program's own at " + c.program_at);
    restart_on(c.kind);
    ::unlink(kTarget.c_str());
    sandbox::SyslogCatcher log;
    auto r = client({"--take-over", kTrusted, "--c1-at", c.c1_at, "--program-at", c.program_at, "SaveJson",
                     "s:" + kTarget, "ay:taken"},
                    1000u);
    EXPECT_EQ(r.out, "i 3\n") << r.err;
    EXPECT_FALSE(exists(kTarget));
    const auto alerts = await_lines(log, 3, "Security alert: Caller pid ");
    EXPECT_EQ(alerts.size(), 1u) << everything_logged(log);
    for (const auto& alert : alerts)
      EXPECT_TRUE(alert.ends_with(" (/usr/sbin/lightdm) has 2 bus connections opened in its name and holds 1 of its own"))
          << alert;
  }
}
