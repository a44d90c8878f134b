// Test harness for the system bus, for tests that run inside the sandbox
// (scripts/sandbox/run): a private system bus with its own configuration (run
// by dbus-daemon, or as a service manager starts it: see BusKind), and the real
// pexar-scene-daemon serving on it.
//
//   PrivateBus bus;                 // starts dbus-daemon, sets DBUS_SYSTEM_BUS_ADDRESS
//   DaemonProcess daemon(bus);      // starts the daemon, waits until it owns its name
//   auto r = pexar::bus::call_once<std::int32_t>({}, "SaveJson", timeout, path, bytes);
//
// or derive a test from DaemonOnBusTest, which does both per test case. Child
// processes (clients run through setpriv, unshare ...) inherit the address.
// Nothing is waited for by sleeping: readiness is polled with GetNameOwner.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexar::bustest {

// How long a starting bus daemon or service may take to take its name: generous,
// for a loaded machine and a sanitizer build; a process that ends is noticed at once.
inline constexpr std::chrono::milliseconds kStartLimit = std::chrono::seconds(120);

// How long a test's bus call may wait for its reply: minutes, for a loaded machine
// and a sanitizer build, never the bus library's default. The limit decides
// nothing but when to give up on a service that hangs: when the service ends, the
// bus daemon answers its callers' pending calls with an error at once.
inline constexpr std::chrono::microseconds kCallLimit = std::chrono::minutes(5);

// Built-in locations (set by the build).
std::string daemon_binary();          // the pexar-scene-daemon executable
std::string bus_config_template();    // system-bus.conf.in
std::string service_policy_file();    // the installed bus policy of the service
std::string bus_launcher();           // pexar-bus-launcher (harness/bus_launcher.cpp)

// The user a bus of kind ActivatedDbusDaemonAsItsUser runs as: messagebus, the
// stock system bus's, or where no account has that name, pexar-test990, the
// system user the sandbox offers.
std::string bus_daemon_user();

// How the bus is run. The bus's address (its main socket) is the same for each.
enum class BusKind {
  // dbus-daemon, listening on sockets it makes itself.
  DbusDaemon,
  // dbus-daemon handed the listener at the bus's address by a launcher, as a
  // service manager does (socket activation, <listen>systemd:</listen>): that
  // listener carries the launcher's credentials. It makes the further sockets
  // (`more_sockets`) itself, with its own credentials.
  ActivatedDbusDaemon,
  // ActivatedDbusDaemon as a stock system bus runs it: once it has set up its
  // sockets (as root, `more_sockets` too), dbus-daemon drops to a user of its
  // own (bus_daemon_user(), the <user> of its configuration).
  ActivatedDbusDaemonAsItsUser,
  // dbus-broker started by dbus-broker-launch, which the launcher hands the
  // listener as above. dbus-broker-launch, whose log goes to the journal's
  // socket (bound and read by the launcher), is the process the bus names for
  // org.freedesktop.DBus; its child dbus-broker accepts the connections. It
  // listens nowhere else: no `more_sockets`.
  DbusBroker,
};

class PrivateBus {
 public:
  // Starts a bus of `kind` with a configuration made from the template in
  // `dir` (created; must be reachable by every test user) and points
  // DBUS_SYSTEM_BUS_ADDRESS of this process at it, once the bus answers. Each
  // entry of `more_sockets` is a further socket the bus daemon makes itself
  // and listens on: a path, or "@NAME" for the abstract address NAME. Each
  // path of `its_users_sockets` (socket-activated dbus-daemon only) is one
  // the launcher makes, listening while it runs as the user the bus daemon
  // runs as (root, or the one it drops to), and hands it beside the main one.
  // `more_config` goes at the end of the configuration (limits a test sets,
  // say). Throws std::invalid_argument for sockets a kind cannot listen on, and
  // std::runtime_error with the bus's output when it does not start.
  explicit PrivateBus(std::string dir = "/run/pexar-bus", std::vector<std::string> more_sockets = {},
                      BusKind kind = BusKind::DbusDaemon, std::vector<std::string> its_users_sockets = {},
                      const std::string& more_config = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  BusKind kind() const { return kind_; }
  // The process started and ended here: the dbus-daemon, or for the other kinds
  // the launcher, which made the listener at the bus's address.
  pid_t pid() const { return pid_; }
  // What the bus wrote so far (its standard output and error; the launcher's
  // and the journal's lines), for a failure's message.
  std::string output() const;

  // The unique name owning `name`, or nothing.
  std::optional<std::string> owner_of(const std::string& name) const;
  // Polls owner_of until `name` has an owner; false when `limit` passes first or,
  // given the pid of the child process that is to take the name, once it has ended.
  bool wait_for_owner(const std::string& name, std::chrono::milliseconds limit = kStartLimit,
                      pid_t owner = -1) const;
  // Ends the bus daemon now (every connection to it is lost).
  void stop();

 private:
  std::string dir_;
  BusKind kind_;
  std::string address_;
  std::optional<std::string> saved_address_;
  pid_t pid_ = -1;
};

class DaemonProcess {
 public:
  // Starts the daemon (no arguments: service mode) on `bus` with a clean loader
  // environment plus `env_add` ("NAME=value"), and waits until it owns
  // com.vardo.PexarScene. Throws std::runtime_error with the daemon's output when
  // it exits or does not take the name. With a `launcher` (a program and its
  // arguments), the daemon is started through it: the daemon's path is its last
  // argument, and it execs the daemon in its own process. `binary`, when given,
  // is the daemon executable to start instead of this build's (a benchmark
  // comparing another build's daemon with this one's).
  explicit DaemonProcess(const PrivateBus& bus, std::vector<std::string> env_add = {},
                         std::vector<std::string> launcher = {}, std::string binary = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `limit` for the daemon to end: its exit status (128 + signal
  // number when a signal ended it), or nothing when it is still running.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = kStartLimit);
  // What the daemon wrote to standard output and standard error so far.
  std::string output() const;

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

// A private bus and the daemon, fresh for every test case.
class DaemonOnBusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace pexar::bustest
