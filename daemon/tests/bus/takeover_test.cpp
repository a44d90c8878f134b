// A caller of uid 1000 who starts a trusted program controls its process: it
// can exec the program from a process that opened a bus connection first (C1),
// and call on C1 from a child, so that the bus daemon names the program for the
// call. The daemon credits a trusted program only when the connections opened in
// its name are the ones it holds itself; each test here is one way an attacker
// tries to balance that count, made by the test client (--take-over), and the
// call it makes on C1 must be refused. A trusted program under a system call
// filter stays served as root and as a system user started by root (the other
// trusted programs served, as root or uid 1000, with a worker or two
// connections: callers_test.cpp), and so does one beside sockets of uid 1000's
// that the bus daemon holds in a message it is still reading: a client socket
// that names the program as its peer, or a listener. What the count sees at
// each moment is tested in this test's own process (count_test.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bustest/in_flight.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/sandbox/pipe_writer.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
namespace fs = std::filesystem;

namespace {

const std::string kTarget = "/etc/pexar-scene/scene/taken.json";
// The calls attacked: one writes a root-owned scene file, one reaches the platform.
const std::vector<std::string> kSave{"SaveJson", "s:" + kTarget, "ay:taken"};
const std::vector<std::string> kPermanent{"ZorvSetStatusPermanent", "i:0"};

// Whether `call` (one of the two above) took effect.
bool took_effect(const std::vector<std::string>& call) {
  if (call[0] == kSave[0]) return exists(kTarget);
  const auto journal = sandbox::journal();
  return std::find(journal.begin(), journal.end(), "libzorv_status zorv_set_status_permanent 0") != journal.end();
}

// A line the daemon logs: its severity, how it begins and how it ends.
struct Logged {
  int severity;
  std::string prefix;
  std::string ending;
};

// The security alert about the trusted program that ends with `ending`.
Logged alert(const std::string& ending) {
  return {3, "Security alert: Caller pid ", " (/usr/sbin/lightdm)" + ending};
}

class TakeOver : public TrustedProgramTest {
 protected:
  void SetUp() override {
    TrustedProgramTest::SetUp();
    install_trusted(client_binary());
    sandbox::clear_journal();
  }

  // The client's run of an attack on `call` (--take-over with `options`) as
  // uid 1000, after the effects of any earlier call were undone.
  static sandbox::RunResult attack(const std::vector<std::string>& options, const std::vector<std::string>& call) {
    ::unlink(kTarget.c_str());
    sandbox::clear_journal();
    std::vector<std::string> args{"--take-over", kTrusted};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), call.begin(), call.end());
    return client(args, 1000u);
  }


 public:
  // The attacked call was refused and took no effect, and the daemon logged
  // the one line `why` names.
  static void expect_refused(const sandbox::RunResult& r, const std::vector<std::string>& call,
                             sandbox::SyslogCatcher& log, const Logged& why) {
    EXPECT_EQ(r.out, "i 3\n") << r.err;
    EXPECT_FALSE(took_effect(call));
    const auto lines = await_lines(log, why.severity, why.prefix);
    ASSERT_EQ(lines.size(), 1u) << everything_logged(log);
    EXPECT_TRUE(lines[0].ends_with(why.ending)) << lines[0];
  }

  // The trusted program made `calls` calls of kPermanent (--repeat) and each was
  // served: answered 0 and carried out on the platform, with no error logged.
  static void expect_served(const sandbox::RunResult& r, std::size_t calls, sandbox::SyslogCatcher& log) {
    std::string replies;
    for (std::size_t n = 0; n < calls; ++n) replies += "i 0\n";
    EXPECT_EQ(r.out, replies) << r.err << everything_logged(log);
    EXPECT_EQ(sandbox::journal(), std::vector<std::string>(calls, "libzorv_status zorv_set_status_permanent 0"));
    EXPECT_EQ(lines_starting(log, 3, ""), std::vector<std::string>{});
  }
};

// How long the test waits for a step of a client or of the daemon: minutes,
// for a loaded machine and a sanitizer build; it fails at once when the client
// has ended.
constexpr auto kStepLimit = std::chrono::minutes(3);

// The test client run as `uid` (nothing: root) on a thread of its own, with
// steps the test lets it pass (--gate, --tell): at each it writes a letter and
// waits for a byte.
class SteppedClient {
 public:
  // `args` start with "--take-over PROGRAM" or "--listen-then-exec PATH".
  explicit SteppedClient(std::vector<std::string> args, std::optional<unsigned> uid = 1000u) {
    if (::pipe2(gate_, O_CLOEXEC) != 0 || ::pipe2(tell_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The client's ends, inherited by the client alone: nothing else starts meanwhile.
    ::fcntl(gate_[0], F_SETFD, 0);
    ::fcntl(tell_[1], F_SETFD, 0);
    args.insert(args.begin() + 2, {"--gate", std::to_string(gate_[0]), "--tell", std::to_string(tell_[1])});
    thread_ = std::thread([this, args, uid] {
      result_ = client(args, uid);
      done_ = true;
    });
  }
  ~SteppedClient() {
    finish();
    for (int fd : {gate_[0], tell_[0], tell_[1]}) ::close(fd);
  }
  SteppedClient(const SteppedClient&) = delete;
  SteppedClient& operator=(const SteppedClient&) = delete;

  // Waits until the client has reached step `letter`: false when it wrote
  // another, or ended first.
  bool reached(char letter) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{tell_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char c = 0;
        return ::read(tell_[0], &c, 1) == 1 && c == letter;
      }
      if (done_) return false;
    }
    return false;
  }
  void go() { (void)!::write(gate_[1], "g", 1); }
  // Waits for the client to end: what it printed.
  const sandbox::RunResult& result() {
    finish();
    return result_;
  }

 private:
  // A client still waiting at a step finds the gate closed and ends.
  void finish() {
    if (gate_[1] >= 0) ::close(gate_[1]);
    gate_[1] = -1;
    if (thread_.joinable()) thread_.join();
  }

  int gate_[2] = {-1, -1};
  int tell_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> done_{false};
  sandbox::RunResult result_;
};

// Whether every thread of process `pid` is stopped.
bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  }
  return !ec;
}

// Whether thread `tid` (stopped) was waiting in poll(), where it holds no lock.
bool waiting_in_poll(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// Holds one thread of the daemon, the others going on: traces it (this
// process is root) and interrupts it while it waits for the bus, until this is
// destroyed. Every ptrace request comes from the thread that made this.
class ThreadHold {
 public:
  ThreadHold(pid_t pid, const std::string& comm) : tid_(thread_named(pid, comm)) {
    if (tid_ < 0) throw std::runtime_error("the daemon has no thread " + comm);
    // A thread interrupted as it works may hold a lock the others need: it is
    // let go and interrupted again until it is caught waiting.
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("cannot trace the thread: ") + std::strerror(errno));
      int status = 0;
      if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0 || ::waitpid(tid_, &status, __WALL) != tid_ ||
          !WIFSTOPPED(status)) {
        ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
        tid_ = -1;
        throw std::runtime_error("cannot interrupt the thread");
      }
      if (waiting_in_poll(tid_)) return;
      ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tid_ = -1;
    throw std::runtime_error("the thread " + comm + " was never caught waiting");
  }
  ~ThreadHold() {
    if (tid_ > 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

 private:
  pid_t tid_;
};

// Stops the daemon and fills the queue that the bus daemon keeps for one of the
// daemon's connections until the bus daemon refuses a message to it: past its
// limit of bytes queued for one connection, it drops every broadcast signal
// meant for that connection, joins announced meanwhile among them.
// release() lets the daemon go on and returns once it has answered every call
// queued; the daemon goes on at the latest when this is destroyed.
//
// Each message carries 1 MiB (none of the daemon's connections takes
// descriptors): a call of the service, or a signal sent to `destination` (the
// one kind of message the bus policy lets any client send to any connection,
// unless a rule names that connection). A connection sends a few (the bus
// daemon also stops reading from a connection whose messages not yet delivered
// pass its own limit), and after each one asks the bus daemon something, so
// that its refusal, if any, has arrived.
class QueueFlood {
 public:
  enum class Kind { ServiceCalls, Signals };

  QueueFlood(const std::string& address, pid_t daemon, Kind kind = Kind::ServiceCalls,
             std::string destination = bus::kServiceName)
      : daemon_(daemon), kind_(kind), destination_(std::move(destination)) {
    ::kill(daemon_, SIGSTOP);
    try {
      fill(address);
    } catch (...) {
      ::kill(daemon_, SIGCONT);
      throw;
    }
  }
  ~QueueFlood() {
    if (stopped()) ::kill(daemon_, SIGCONT);
  }
  QueueFlood(const QueueFlood&) = delete;
  QueueFlood& operator=(const QueueFlood&) = delete;

  // The bus daemon's refusal of the last message ("NAME: MESSAGE"); empty when
  // it took every one.
  const std::string& refusal() const { return refusal_; }

  // Lets the daemon go on and waits until it has answered every call it was
  // given (signals are not answered); false when that does not come within the limit.
  bool release() {
    ::kill(daemon_, SIGCONT);
    daemon_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    for (auto& s : senders_) {
      while (s->answered < s->sent - s->refused) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (sd_bus_process(s->conn.get(), nullptr) == 0) sd_bus_wait(s->conn.get(), 100000);
      }
    }
    return true;
  }

 private:
  static constexpr int kPerConnection = 4;
  static constexpr std::size_t kPayload = 1024 * 1024;
  static constexpr int kMaxMessages = 256;  // twice the bus daemon's 127 MiB a connection may have queued

  struct Sender {
    bus::Connection conn;
    QueueFlood* flood;
    int sent = 0;
    int refused = 0;
    int answered = 0;
  };

  // Once the daemon has stopped, sends messages until the bus daemon refuses one.
  void fill(const std::string& address) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (!all_threads_stopped(daemon_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the daemon did not stop");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<std::uint8_t> payload(kPayload, 'f');
    for (int n = 0; n < kMaxMessages && refusal_.empty(); ++n) {
      if (n % kPerConnection == 0) {
        auto conn = bus::Connection::connect(address);
        if (!conn) throw std::runtime_error(conn.error().to_string());
        senders_.push_back(std::make_unique<Sender>(Sender{std::move(*conn), this}));
        // A refused signal's error comes as an answer nobody waits for.
        if (sd_bus_add_filter(senders_.back()->conn.get(), nullptr, &QueueFlood::on_refusal, this) < 0)
          throw std::runtime_error("cannot filter the bus daemon's answers");
      }
      Sender& s = *senders_.back();
      const bool calls = kind_ == Kind::ServiceCalls;
      sd_bus_message* m = nullptr;
      int r = calls ? sd_bus_message_new_method_call(s.conn.get(), &m, destination_.c_str(), bus::kObjectPath,
                                                     bus::kInterface, "Flood")
                    : sd_bus_message_new_signal(s.conn.get(), &m, bus::kObjectPath, bus::kInterface, "Flood");
      r = r < 0 || calls ? r : sd_bus_message_set_destination(m, destination_.c_str());
      r = r < 0 ? r : sd_bus_message_append_array(m, 'y', payload.data(), payload.size());
      if (calls) {
        r = r < 0 ? r : sd_bus_call_async(s.conn.get(), nullptr, m, &QueueFlood::on_reply, &s,
                                           static_cast<std::uint64_t>(pexar::bustest::kCallLimit.count()));
      } else {
        r = r < 0 ? r : sd_bus_send(s.conn.get(), m, nullptr);
      }
      sd_bus_message_unref(m);
      if (r < 0) throw std::runtime_error(std::string("cannot send: ") + std::strerror(-r));
      if (calls) ++s.sent;
      const bus::CallTarget driver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
      auto id = bus::call_method<std::string>(s.conn, driver, "GetId", kTimeout);
      if (!id) throw std::runtime_error(id.error().to_string());
      while (sd_bus_process(s.conn.get(), nullptr) > 0) {
      }
    }
  }

  bool stopped() const { return daemon_ > 0; }

  static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Sender*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e && std::string(e->name) == "org.freedesktop.DBus.Error.LimitsExceeded") {
      ++s->refused;
      s->flood->refusal_ = std::string(e->name) + ": " + (e->message ? e->message : "");
    } else {
      ++s->answered;
    }
    return 1;
  }

  // An error the bus daemon sent, not as the answer to a call: the refusal of a signal.
  static int on_refusal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    const char* from = sd_bus_message_get_sender(m);
    if (!e || !from || std::string(from) != "org.freedesktop.DBus") return 0;
    static_cast<QueueFlood*>(userdata)->refusal_ = std::string(e->name) + ": " + (e->message ? e->message : "");
    return 1;
  }

  pid_t daemon_;
  Kind kind_;
  std::string destination_;
  std::vector<std::unique_ptr<Sender>> senders_;
  std::string refusal_;
};

}  // namespace

// The exec swap with the program's own connection joining while the daemon is
// stopped and `destination` (one of its connections) is flooded: the bus daemon
// answers the flood with `refusal`, and the program's join still reaches the
// connection watch, so the call on C1 is refused by the count.
void flood_during_the_join(const std::string& address, pid_t daemon, QueueFlood::Kind kind,
                           const std::string& destination, const std::string& refusal) {
  sandbox::SyslogCatcher log;
  // C1 joins and is answered first; the program's own connection joins during the flood.
  SteppedClient attacker({"--take-over", kTrusted, "--join-first", kSave[0], kSave[1], kSave[2]});
  ASSERT_TRUE(attacker.reached('c')) << attacker.result().out << attacker.result().err;
  {
    QueueFlood flood(address, daemon, kind, destination);
    ASSERT_TRUE(flood.refusal().starts_with(refusal)) << flood.refusal();
    attacker.go();
    ASSERT_TRUE(attacker.reached('p')) << attacker.result().out << attacker.result().err;
    ASSERT_TRUE(flood.release());
  }
  attacker.go();
  TakeOver::expect_refused(attacker.result(), kSave, log,
                           alert(" has 2 bus connections opened in its name and holds 1 of its own"));
}

TEST_F(TakeOver, AJoinDroppedFromTheServicesFullQueueIsCountedAllTheSame) {
  // The bus daemon drops every signal meant for the service's connection.
  flood_during_the_join(bus_->address(), daemon_->pid(), QueueFlood::Kind::ServiceCalls, bus::kServiceName,
                        "org.freedesktop.DBus.Error.LimitsExceeded: Rejected: destination has a full message queue");
}

TEST_F(TakeOver, NobodyCanFillTheConnectionWatchsQueue) {
  // The flood of the test above, aimed at the daemon's connection watch, by
  // its name and by its connection's: the bus daemon refuses every message to
  // it, so the program's join reaches it.
  const std::string watch_name = "com.vardo.PexarScene.ConnectionWatch";
  const auto watch_connection = bus_->owner_of(watch_name);
  ASSERT_TRUE(watch_connection && watch_connection->starts_with(":"));
  for (const std::string& destination : {watch_name, *watch_connection}) {
    SCOPED_TRACE(destination);
    flood_during_the_join(bus_->address(), daemon_->pid(), QueueFlood::Kind::Signals, destination, "org.freedesktop.DBus.Error.AccessDenied: ");
  }
}

TEST_F(TakeOver, AJoinTheConnectionWatchHasNotReadYetIsWaitedFor) {
  // C1 joins and is answered first (the watch has read its join); the
  // program's own connection joins while the watch is held. The count waits
  // for the watch's round trip, which never comes while it is held, and gives
  // up: never served on what the watch has read so far.
  sandbox::SyslogCatcher log;
  SteppedClient attacker({"--take-over", kTrusted, "--join-first", kSave[0], kSave[1], kSave[2]});
  ASSERT_TRUE(attacker.reached('c')) << attacker.result().out << attacker.result().err;
  {
    ThreadHold watch(daemon_->pid(), "pexar-watch");
    attacker.go();
    ASSERT_TRUE(attacker.reached('p')) << attacker.result().out << attacker.result().err;
    attacker.go();
    EXPECT_EQ(attacker.result().out, "i 3\n") << attacker.result().err;
  }
  EXPECT_FALSE(took_effect(kSave));
  const auto lines =
      await_lines(log, 3, "save_json: failed to run auth check: failed to count the caller's bus connections");
  ASSERT_EQ(lines.size(), 1u) << everything_logged(log);
  EXPECT_TRUE(lines[0].ends_with("the call's time for its checks ran out before the bus daemon answered the connection watch"))
      << lines[0];
}

TEST_F(TakeOver, AnIdentityWaitingForTheHeldWatchIsRefusedAtItsDeadlineForATransientReason) {
  // A call on a new connection that joins while the watch is held: its
  // identity waits for the watch's round trip, which never comes while it is
  // held, until the call's deadline, and is refused there with the deadline's
  // own words, logged as a transient failure that the caller may retry.
  sandbox::SyslogCatcher log;
  std::optional<bus::LoadJsonReply> reply;
  {
    ThreadHold watch(daemon_->pid(), "pexar-watch");
    auto r = load_json("/etc/pexar-scene/none.json");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    reply = *r;
  }
  EXPECT_NE(failure_of(reply), "data");
  const auto lines = await_lines(log, 4, "load_json: the sender query failed for a transient reason (");
  ASSERT_EQ(lines.size(), 1u) << everything_logged(log);
  EXPECT_NE(lines[0].find("(the call's time for its checks ran out before the bus daemon answered the connection "
                          "watch); the call was refused and may be retried"),
            std::string::npos)
      << lines[0];
}

TEST_F(TakeOver, ASocketSentToAProgramUsingTheLibraryIsRefusedByTheBusDaemon) {
  // The trusted program is the library's, which it loads from the system's
  // library directory (all its code is the system's): its export's connection
  // waits for the whitelist query that the stand-in holds (it reads its answer
  // from a pipe). A connection of the attacker's sends that connection a signal
  // carrying its own socket: the bus daemon refuses it, since the library's
  // connections take no descriptors, so the program still holds its one socket
  // and the call on C1 is refused. Then the query is answered and the program
  // prints the whitelist as ever. The refusal is dbus-daemon's own text, the
  // blank it lacks included.
  const std::string library_program = PEXAR_LIBRARY_PROGRAM;
  ASSERT_FALSE(library_program.empty()) << "built without the library's tests";
  install_system_library(file_content(PEXAR_SCENE_LIBRARY), PEXAR_SCENE_SONAME);
  install_trusted(file_content(library_program));
  sandbox::write_file("/run/zorv-standin/state/exectl_wlist", "/usr/bin/true 0123abcd 1 2 1\n");
  const std::string held = "/run/zorv-standin/results/exectl_wlist_load_all";
  ::mkdir("/run/zorv-standin/results", 0755);
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);

  ::unlink(kTarget.c_str());
  sandbox::SyslogCatcher log;
  SteppedClient attacker({"--take-over", kTrusted, "--library", "exectl_wlist_item_load_all", "--gift", kSave[0],
                          kSave[1], kSave[2]});
  ASSERT_TRUE(attacker.reached('c')) << attacker.result().out << attacker.result().err;
  attacker.go();
  ASSERT_TRUE(attacker.reached('e')) << attacker.result().out << attacker.result().err;
  const int answer = sandbox::open_pipe_writer(held, kStepLimit);
  ASSERT_GE(answer, 0) << "the program's query never reached the platform";
  attacker.go();
  // The gift, then the call on C1; the query is answered once the attacker has its reply.
  bool called = attacker.reached('p');
  if (called) {
    attacker.go();
    called = attacker.reached('d');
  }
  EXPECT_EQ(::write(answer, "0\n", 2), 2);
  ::close(answer);
  attacker.go();
  const auto& r = attacker.result();
  ASSERT_TRUE(called) << r.out << r.err;
  EXPECT_EQ(r.out,
            "gift refused org.freedesktop.DBus.Error.NotSupported: Tried to send message with Unix file "
            "descriptorsto a client that doesn't support that.\n"
            "bus sockets 1\n"
            "i 3\n"
            "1\n/usr/bin/true 0123abcd ftype=2 dtype=1 status=1\n")
      << r.err;
  EXPECT_FALSE(took_effect(kSave));
  const auto alerts = await_lines(log, 3, alert("").prefix);
  ASSERT_EQ(alerts.size(), 1u) << everything_logged(log);
  EXPECT_NE(alerts[0].find(alert("").ending), std::string::npos) << alerts[0];
}

TEST_F(TakeOver, AConnectionPutIntoTheProgramThroughASystemCallFilterIsNotCredited) {
  // The opener installs a filter whose listener the attacker keeps, after
  // no_new_privs or in a user namespace of its own; the attacker puts a
  // close-on-exec copy of C1 into the program, which then joins as usual. The
  // program in the user namespace is refused as it is looked at there, before
  // its filter is.
  struct Case {
    const char* filter;
    std::vector<std::string> call;
    Logged why;
  };
  const Logged filtered = alert(" runs under a system call filter as uid 1000");
  const Logged user_ns{6, "pid ", " user ns check not passed"};
  const Case cases[] = {{"nnp", kSave, filtered},
                        {"nnp", kPermanent, filtered},
                        {"userns", kSave, user_ns},
                        {"userns", kPermanent, user_ns}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.call[0]);
    sandbox::SyslogCatcher log;
    auto r = attack({"--filter", c.filter, "--inject"}, c.call);
    expect_refused(r, c.call, log, c.why);
  }
}

TEST_F(TakeOver, AProgramHeldInAFilteredSystemCallIsRefused) {
  // The listener holds the program's first write on its bus socket (its
  // authentication) or its second (its Hello) while the attacker calls.
  struct Case {
    const char* nth_send;
    std::vector<std::string> call;
  };
  for (const Case& c : {Case{"1", kSave}, Case{"2", kPermanent}}) {
    SCOPED_TRACE(std::string("send ") + c.nth_send);
    sandbox::SyslogCatcher log;
    auto r = attack({"--filter", "nnp", "--hold-send", c.nth_send}, c.call);
    expect_refused(r, c.call, log, alert(" runs under a system call filter as uid 1000"));
  }
}

TEST_F(TakeOver, AProgramWhoseConnectionIsNotNamedYetIsRefused) {
  // The program has connected its socket to the bus and not yet written to it,
  // running or stopped: the bus daemon has accepted that connection in its
  // name and named nothing, and C1 is held by the attacker.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--pending"}, std::vector<std::string>{"--pending", "--stop"}}) {
    SCOPED_TRACE(options.back());
    sandbox::SyslogCatcher log;
    auto r = attack(options, kPermanent);
    expect_refused(r, kPermanent, log, alert(" has 2 bus connections opened in its name and holds 1 of its own"));
  }
}

TEST_F(TakeOver, AProgramWaitingInTheBusDaemonsBacklogIsRefused) {
  // 70 connections that never authenticate hold the bus daemon at its limit of
  // 64 incomplete connections; the program's connection waits in the
  // listener's backlog when the attacker calls. The count waits until the bus
  // daemon has accepted what waits there, which it does not while the limit is
  // held, and gives up: never served on the sockets accepted so far.
  sandbox::SyslogCatcher log;
  auto r = attack({"--join-first", "--fill", "70", "64"}, kSave);
  EXPECT_EQ(r.out, "i 3\n") << r.err;
  EXPECT_FALSE(took_effect(kSave));
  const auto lines =
      await_lines(log, 3, "save_json: failed to run auth check: failed to count the caller's bus connections");
  ASSERT_EQ(lines.size(), 1u) << everything_logged(log);
  EXPECT_TRUE(lines[0].ends_with(
      "the call's time for its checks ran out before the bus daemon accepted the connections waiting for it"))
      << lines[0];
}

// A cgroup of its own with a CPU quota of 10 ms in every 100 ms: through the
// unified hierarchy's cpu.max where its cpu controller is given to child
// cgroups, else through the first version's cpu controller. Removed when this
// goes (whatever ran in it has ended by then).
class CpuQuotaCgroup {
 public:
  CpuQuotaCgroup() {
    if (const auto unified = unified_with_cpu()) {
      dir_ = make_own_cgroup(*unified, "pexar-quota-");
      if (!dir_.empty() && !write(dir_ + "/cpu.max", "10000 100000")) why_ = "cannot write cpu.max";
    } else if (exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
      dir_ = make_own_cgroup("/sys/fs/cgroup/cpu", "pexar-quota-");
      if (!dir_.empty() &&
          !(write(dir_ + "/cpu.cfs_period_us", "100000") && write(dir_ + "/cpu.cfs_quota_us", "10000")))
        why_ = "cannot write cpu.cfs_quota_us";
    } else {
      why_ = "this machine has no cgroup with a cpu controller to give a CPU quota";
      return;
    }
    if (dir_.empty()) why_ = std::string("cannot make a cgroup: ") + std::strerror(errno);
  }
  ~CpuQuotaCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  CpuQuotaCgroup(const CpuQuotaCgroup&) = delete;
  CpuQuotaCgroup& operator=(const CpuQuotaCgroup&) = delete;

  // Empty when there is none: why_not() says why.
  const std::string& dir() const { return dir_; }
  const std::string& why_not() const { return why_; }

 private:
  // The unified hierarchy's mount point, when its root gives the cpu controller to child cgroups.
  static std::optional<std::string> unified_with_cpu() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS ... - TYPE ..."
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (line.find(" - cgroup2 ") == std::string::npos || root != "/") continue;
      std::ifstream control(point + "/cgroup.subtree_control");
      for (std::string c; control >> c;)
        if (c == "cpu") return point;
    }
    return std::nullopt;
  }
  static bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
  }

  std::string dir_;
  std::string why_;
};

TEST_F(TakeOver, ATrustedProgramUnderASystemCallFilterIsServedUnlessItsUserIsAnOrdinaryOne) {
  // A filter on a process of uid 1000, an ordinary user (UID_MIN of login.defs:
  // 1000), may be that user's own. Only root can have put one on a process of
  // root, and on one of the system user 990 only whoever started it as that
  // user: here root, through a launcher that sets up the program as a service
  // manager does (a filter after no_new_privs, nice 10, a CPU quota, the user).
  // The same launcher giving the program to uid 1000 gets it refused.
  CpuQuotaCgroup quota;
  if (quota.dir().empty()) std::printf("note: the CPU quota is left out: %s\n", quota.why_not().c_str());
  const auto as_service = [&](const char* uid) {
    std::vector<std::string> options{"--nice", "10", "--user", uid};
    if (!quota.dir().empty()) options.insert(options.end(), {"--cgroup", quota.dir()});
    return options;
  };
  struct Case {
    const char* what;
    const char* filter;
    std::vector<std::string> launcher;  // options of --under-filter (empty: none)
    std::optional<unsigned> run_as;     // the launcher's user (nothing: root)
    const char* uid;                    // the program's user
    bool served;
  };
  const Case cases[] = {
      {"root", "allow", {}, std::nullopt, "0", true},
      {"root, a system call refused", "deny-unrelated", {}, std::nullopt, "0", true},
      {"uid 990 started by root as a service", "allow", as_service("990"), std::nullopt, "990", true},
      {"uid 1000 started by root as a service", "allow", as_service("1000"), std::nullopt, "1000", false},
      {"uid 1000 filtering itself", "allow", {}, 1000u, "1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto launch = [&](std::vector<std::string> program) {
      std::vector<std::string> args{"--under-filter", c.filter};
      args.insert(args.end(), c.launcher.begin(), c.launcher.end());
      args.insert(args.end(), program.begin(), program.end());
      return client(args, c.run_as);
    };
    // The program runs as the launcher set it up: under the filter, as its
    // user and, started as a service, at nice 10 in the quota's cgroup.
    std::string show = "grep ^Seccomp: /proc/self/status; id -u";
    std::string shown = std::string("Seccomp:\t2\n") + c.uid + "\n";
    if (!c.launcher.empty()) {
      show += "; nice";
      shown += "10\n";
      if (!quota.dir().empty()) {
        show += "; grep -c -F -e '" + fs::path(quota.dir()).filename().string() + "' /proc/self/cgroup";
        shown += "1\n";
      }
    }
    auto setup = launch({"/bin/sh", "-c", show});
    EXPECT_EQ(setup.out, shown) << setup.err;
    ::unlink(kTarget.c_str());
    sandbox::SyslogCatcher log;
    std::vector<std::string> program{kTrusted};
    program.insert(program.end(), kSave.begin(), kSave.end());
    auto r = launch(program);
    EXPECT_EQ(r.out, c.served ? "i 0\n" : "i 3\n") << r.err;
    EXPECT_EQ(took_effect(kSave), c.served);
    const auto alerts = c.served ? lines_starting(log, 3, "Security alert: ")
                                 : await_lines(log, 3, "Security alert: Caller pid ");
    if (c.served) {
      EXPECT_TRUE(alerts.empty()) << alerts[0];
    } else {
      ASSERT_EQ(alerts.size(), 1u) << everything_logged(log);
      EXPECT_TRUE(alerts[0].ends_with(alert(" runs under a system call filter as uid 1000").ending)) << alerts[0];
    }
  }
}

namespace {

// Where a process listens before it execs the trusted program (--listen-then-exec),
// and where uid 1000 binds sockets of its own: below /tmp, where every test user may.
const std::string kProgramListener = "/tmp/pexar-program-listener";
const std::string kUserListener = "/tmp/pexar-user-listener";

// The arguments of a client that makes `calls` calls of kPermanent on one connection.
std::vector<std::string> repeated(std::size_t calls) {
  std::vector<std::string> args{"--repeat", std::to_string(calls)};
  args.insert(args.end(), kPermanent.begin(), kPermanent.end());
  return args;
}

// Waits until the bus daemon holds what `kept` keeps in flight; false when that
// does not come within the limit or the process keeping it has ended.
bool held_by_bus_daemon(const pexar::bustest::InFlightOfUser& kept, pid_t bus_daemon) {
  return sandbox::await([&] { return kept.held_by(bus_daemon); }, kStepLimit, [&] { return kept.running(); });
}

}  // namespace

TEST_F(TakeOver, AClientSocketBoundElsewhereThatTheBusDaemonHoldsCountsForNoProgram) {
  // A process listens at kProgramListener and then execs the trusted program,
  // which keeps its pid. uid 1000 binds a client socket (to a path of its own,
  // or to one spelled like the bus's listener in a user and mount namespace of
  // its own), connects it to that listener, so that its SO_PEERCRED names the
  // program's process, and keeps it in the bus daemon's table in a message the
  // bus daemon is still reading, for the rest of the run. No listener of the bus
  // daemon's accepted that socket: root's program is served each of its three
  // calls, and uid 1000's exec swap, whose opener listened so, is refused for
  // the two connections opened in its name, as ever.
  const std::string bus_path = bus_->address().substr(bus_->address().find('=') + 1);
  struct Bound {
    const char* what;
    std::string path;
    std::string covered;
  };
  const Bound bound[] = {{"bound to a path of its own", "/tmp/pexar-bound-client", ""},
                         {"bound to the bus's path in namespaces of its own", bus_path, bus_->dir()}};
  std::vector<std::string> honest{kTrusted}, swap{kClient, "--take-over", kTrusted};
  for (const auto& arg : repeated(3)) honest.push_back(arg);
  swap.insert(swap.end(), kSave.begin(), kSave.end());
  struct Program {
    const char* what;
    std::optional<unsigned> uid;
    std::vector<std::string> run;
  };
  const Program programs[] = {{"root's trusted program", std::nullopt, honest},
                              {"uid 1000's exec swap", 1000u, swap}};
  for (const Bound& b : bound) {
    for (const Program& p : programs) {
      SCOPED_TRACE(std::string(p.what) + ", the client socket " + b.what);
      ::unlink(kProgramListener.c_str());
      ::unlink(kTarget.c_str());
      sandbox::clear_journal();
      sandbox::SyslogCatcher log;
      std::vector<std::string> args{"--listen-then-exec", kProgramListener};
      args.insert(args.end(), p.run.begin(), p.run.end());
      SteppedClient launcher(args, p.uid);
      ASSERT_TRUE(launcher.reached('l')) << launcher.result().out << launcher.result().err;
      pexar::bustest::InFlightOfUser kept(1000, bus_->address(), [&] {
        return std::vector<int>{pexar::bustest::bound_client(b.path, kProgramListener, b.covered)};
      });
      ASSERT_TRUE(held_by_bus_daemon(kept, bus_->pid())) << "the bus daemon does not hold the client socket";
      launcher.go();
      if (p.uid)
        expect_refused(launcher.result(), kSave, log,
                       alert(" has 2 bus connections opened in its name and holds 1 of its own"));
      else
        expect_served(launcher.result(), 3, log);
    }
  }
}

namespace {

// Made by the process of uid 1000's that keeps it in flight: a UNIX stream
// socket listening at `path` (-1 on failure), with either a connection of that
// process's own waiting in its backlog, never accepted, or a child of its own
// that accepts every connection there, answers each with a byte (as a bus
// daemon answers the first line of an authentication) and keeps it open.
int user_listener(const std::string& path, bool accepts) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 8) != 0)
    return -1;
  if (!accepts) {
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool queued = waiting >= 0 && ::connect(waiting, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    return queued ? listener : -1;  // the waiting socket stays open with the process
  }
  const pid_t acceptor = ::fork();
  if (acceptor == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<int> accepted;
    for (int s; (s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; accepted.push_back(s))
      (void)!::send(s, "\n", 1, MSG_NOSIGNAL);
    ::_exit(0);
  }
  return acceptor > 0 ? listener : -1;
}

}  // namespace

TEST_F(TakeOver, AListenerOfAnotherUserThatTheBusDaemonHoldsIsNoneOfItsListeners) {
  // uid 1000 listens at a path of its own and keeps that listener in the bus
  // daemon's table in a message the bus daemon is still reading. Made by uid
  // 1000, it is none of the bus daemon's listeners. With a connection of uid
  // 1000's waiting in its backlog, never accepted, root's trusted program is
  // served both its calls: no count waits for that backlog. With every
  // connection there accepted and answered, root's program is served as well
  // (the bus daemon's table has then been read with that listener in it), and
  // the trusted program of uid 1000's exec swap also holds a socket connected
  // there: none of its bus connections, so the swap is refused for the two
  // opened in its name.
  struct Case {
    const char* what;
    bool accepts;
  };
  for (const Case& c : {Case{"a connection waiting in its backlog", false}, Case{"every connection accepted", true}}) {
    SCOPED_TRACE(c.what);
    ::unlink(kUserListener.c_str());
    sandbox::clear_journal();
    sandbox::SyslogCatcher log;
    pexar::bustest::InFlightOfUser kept(1000, bus_->address(),
                                        [&] { return std::vector<int>{user_listener(kUserListener, c.accepts)}; });
    ASSERT_TRUE(held_by_bus_daemon(kept, bus_->pid())) << "the bus daemon does not hold the listener";
    expect_served(client(repeated(2), std::nullopt, {}, kTrusted), 2, log);
    if (c.accepts)
      expect_refused(attack({"--program-holds", kUserListener}, kSave), kSave, log,
                     alert(" has 2 bus connections opened in its name and holds 1 of its own"));
  }
}
