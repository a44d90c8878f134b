// Root's calls and a stop of the daemon while uid 1000 makes its own checks
// slow: one socket of uid 1000's, holding many POSIX locks (every close of a
// copy of it walks them), under many numbers below its bus socket, and many
// threads of that process calling LoadJson at once, a new connection each.
// Beside the same rows with uid 1000 quiet (the floor), on the daemon of this
// build and, alternating round by round, on another build's (--daemon PATH):
//
//   scripts/sandbox/run <build>/daemon/bench/held_checks_bench [--daemon PATH]
//       [--rounds N] [--locks N] [--numbers N] [--callers N] [--seconds S]
//       [--programs N] [--at-once] [--broker]
//
// With --programs N, five users (root, 600, 990, 1000, 100000) each run N
// trusted programs beside that (a copy of this benchmark at a trusted
// program's path), each saving a scene of its own again and again, a new
// connection each, as the library calls: the count of each save looks at the
// connection the program let go of before. With --at-once the new daemon is
// started right after SIGTERM, not once the bus has freed the old one's names;
// with --broker the bus is dbus-broker's, not dbus-daemon's.
//
// For each daemon and round it prints: root's LoadJson time, median of 20
// calls on new connections, alone and during the load, and uid 600's during
// the load (a call unanswered within the bus's 25 s counts as such; the third
// ends the row); the descriptors the daemon holds as it is stopped; after
// SIGTERM, how long until the bus has freed its names, until its process has
// ended, until a new daemon, started then, owns its name, and until it
// answers root (the load going on; -1: not within 120 s). Then the medians of
// each.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/private_bus.hpp>

#include "user_load.hpp"

namespace {

namespace bus = pexar::bus;
namespace bt = pexar::bustest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string other;  // another build's daemon
  int rounds = 3;
  int locks = 20000;
  int numbers = 1000;
  int callers = 72;
  int seconds = 10;
  int programs = 0;  // trusted programs per user
  bool at_once = false;
  bool broker = false;
};

constexpr const char* kScene = "/etc/pexar-scene/scene/held-checks-bench.json";
constexpr auto kCallLimit = 25s;  // the bus's default, as a library caller waits
// How long after the stop a new daemon is given to answer root, the load going on.
constexpr auto kServeLimit = 120s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One LoadJson on a new connection (root's, or the user's this process runs
// as): how long until its answer, or nothing when none came within kCallLimit.
std::optional<double> one_call() {
  const auto start = Clock::now();
  auto got = bus::call_once<bus::Bytes>({}, "LoadJson", kCallLimit, std::string(kScene));
  if (!got) {
    std::fprintf(stderr, "uid %u's LoadJson: %s\n", static_cast<unsigned>(::getuid()), got.error().to_string().c_str());
    return std::nullopt;
  }
  return ms(Clock::now() - start);
}

// The median of 20 calls (-1 when none was answered), and how many went
// unanswered (the calls end at the third unanswered).
std::pair<double, int> twenty_calls() {
  std::vector<double> times;
  int unanswered = 0;
  for (int i = 0; i < 20 && unanswered < 3; ++i) {
    if (auto t = one_call())
      times.push_back(*t);
    else
      ++unanswered;
  }
  std::sort(times.begin(), times.end());
  return {times.empty() ? -1.0 : times[times.size() / 2], unanswered};
}

// The same calls made by another user (uid `uid`, in a process of its own);
// {-1, -1} when that process failed.
std::pair<double, int> user_calls(uid_t uid) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(1);
    const auto calls = twenty_calls();
    const bool sent = ::write(result[1], &calls, sizeof calls) == static_cast<ssize_t>(sizeof calls);
    ::_exit(sent ? 0 : 1);
  }
  ::close(result[1]);
  std::pair<double, int> calls{-1, -1};
  if (pid < 0 || ::read(result[0], &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls)) calls = {-1, -1};
  ::close(result[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return calls;
}

// uid 1000's process: the socket with its locks under `numbers` numbers, then
// `callers` threads calling LoadJson until the process is killed. Reports on
// `ready` once the socket is set up.
[[noreturn]] void load(const Options& o, int ready) {
  if (!pexar::bench::become_user_1000()) ::_exit(1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(2);
  for (int i = 0; i < o.locks; ++i) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 2 * i;
    lock.l_len = 1;
    if (::fcntl(pair[0], F_SETLK, &lock) != 0) ::_exit(3);
  }
  for (int i = 1; i < o.numbers; ++i)
    if (::fcntl(pair[0], F_DUPFD_CLOEXEC, 0) < 0) ::_exit(4);
  if (::write(ready, "r", 1) != 1) ::_exit(5);
  std::vector<std::thread> callers;
  // A call the bus answers with an error (no daemon owns the name, between a
  // stop and the next start) is followed by a pause: the load is on the
  // daemon's checks, not on the bus daemon.
  for (int i = 0; i < o.callers; ++i)
    callers.emplace_back([] {
      for (;;)
        if (!bus::call_once<bus::Bytes>({}, "LoadJson", kCallLimit, std::string(kScene)))
          std::this_thread::sleep_for(10ms);
    });
  for (auto& t : callers) t.join();
  ::_exit(0);
}

constexpr uid_t kOtherUser = 600;  // a user the sandbox knows (pexar-test600)

// The users running trusted programs with --programs: root and the users the
// sandbox knows.
constexpr uid_t kProgramUsers[] = {0, 600, 990, 1000, 100000};
constexpr const char* kTrustedProgram = "/usr/sbin/lightdm";
constexpr const char* kSaveLoop = "--save-loop";

std::string program_scene(uid_t uid) {
  return "/etc/pexar-scene/scene/held-checks-bench-" + std::to_string(uid) + ".json";
}

// The trusted program: SaveJson of `path` with the bytes it holds, again and
// again, a new connection each, as the library calls (and as the library's
// edit benchmark's program does), until killed.
[[noreturn]] void save_loop(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const bus::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (;;) (void)bus::call_once<std::int32_t>({}, "SaveJson", kCallLimit, path, bytes);
}

// This benchmark at the trusted program's path, /usr/sbin overlaid for this
// sandbox only, and the scenes the programs save.
void install_trusted_program() {
  std::filesystem::create_directories("/run/held-checks-bench-sbin/upper");
  std::filesystem::create_directories("/run/held-checks-bench-sbin/work");
  if (::mount("held-checks-bench-sbin", "/usr/sbin", "overlay", 0,
              "lowerdir=/usr/sbin,upperdir=/run/held-checks-bench-sbin/upper,workdir=/run/held-checks-bench-sbin/work") !=
      0) {
    std::perror("overlay of /usr/sbin");
    std::exit(1);
  }
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), kTrustedProgram,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(kTrustedProgram, std::filesystem::perms(0755));
  for (uid_t uid : kProgramUsers) {
    std::ofstream(program_scene(uid)) << "{}";
    std::filesystem::permissions(program_scene(uid), std::filesystem::perms(0644));
  }
}

// The trusted programs of every user in kProgramUsers, `per_user` each.
std::vector<pid_t> start_programs(int per_user) {
  std::vector<pid_t> pids;
  for (uid_t uid : kProgramUsers)
    for (int i = 0; i < per_user; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close_range(3, ~0u, 0);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
          ::_exit(1);
        const std::string path = program_scene(uid);
        ::execl(kTrustedProgram, kTrustedProgram, kSaveLoop, path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids.push_back(pid);
    }
  return pids;
}

// When, after `since` (once set), the bus announced the daemon's names let go
// of by their owners then, and the service's taken again, in milliseconds (-1:
// not yet).
class NameChanges {
 public:
  explicit NameChanges(const std::string& address) {
    auto conn = bus::Connection::connect(address);
    if (!conn) {
      std::fprintf(stderr, "cannot follow the daemon's names: %s\n", conn.error().to_string().c_str());
      std::exit(1);
    }
    conn_ = std::move(*conn);
    for (const char* name : {"com.vardo.PexarScene", "com.vardo.PexarScene.ConnectionWatch"}) {
      const std::string match = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                name + "'";
      if (sd_bus_add_match(conn_.get(), nullptr, match.c_str(), &NameChanges::on_change, this) < 0) {
        std::fprintf(stderr, "cannot follow %s\n", name);
        std::exit(1);
      }
    }
    reader_ = std::thread([this] {
      while (!done_) {
        while (sd_bus_process(conn_.get(), nullptr) > 0) {
        }
        sd_bus_wait(conn_.get(), 20000);
      }
    });
  }
  ~NameChanges() {
    done_ = true;
    reader_.join();
  }

  void start(Clock::time_point since) {
    std::lock_guard lock(mu_);
    since_ = since;
  }
  // Both names let go of; the service's taken again.
  double freed() {
    std::lock_guard lock(mu_);
    return service_freed_ < 0 || watch_freed_ < 0 ? -1 : std::max(service_freed_, watch_freed_);
  }
  double taken() {
    std::lock_guard lock(mu_);
    return service_taken_;
  }

 private:
  static int on_change(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<NameChanges*>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    std::lock_guard lock(self.mu_);
    if (!self.since_) return 0;
    const double at = ms(Clock::now() - *self.since_);
    const bool service = std::strcmp(name, "com.vardo.PexarScene") == 0;
    // The old daemon's connection has let go (to no one, or to the new daemon
    // waiting in the name's queue).
    double& freed = service ? self.service_freed_ : self.watch_freed_;
    if (old_owner[0] != '\0' && freed < 0) freed = at;
    if (new_owner[0] != '\0' && service && self.service_taken_ < 0) self.service_taken_ = at;
    return 0;
  }

  bus::Connection conn_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> since_;
  double service_freed_ = -1, watch_freed_ = -1, service_taken_ = -1;
};

struct Row {
  double alone = 0, loaded = 0, other_loaded = 0;
  int unanswered = 0, other_unanswered = 0;
  std::size_t descriptors = 0;
  double name_freed = 0, ended = 0, new_owns = 0, new_serves = 0;
};

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

Row run(const Options& o, const std::string& binary) {
  Row row;
  bt::PrivateBus b("/run/pexar-bus", {}, o.broker ? bt::BusKind::DbusBroker : bt::BusKind::DbusDaemon);
  std::optional<bt::DaemonProcess> daemon(std::in_place, b, std::vector<std::string>{}, std::vector<std::string>{},
                                          binary);
  row.alone = twenty_calls().first;
  const std::vector<pid_t> programs = start_programs(o.programs);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) std::exit(1);
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    ::close(ready[0]);
    load(o, ready[1]);
  }
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) {
    std::fprintf(stderr, "the load process failed to start\n");
    std::exit(1);
  }
  ::close(ready[0]);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));  // the load takes hold
  const auto [loaded, unanswered] = twenty_calls();
  row.loaded = loaded;
  row.unanswered = unanswered;
  std::tie(row.other_loaded, row.other_unanswered) = user_calls(kOtherUser);
  row.descriptors = descriptors_of(daemon->pid());
  NameChanges names(b.address());
  const auto stop = Clock::now();
  names.start(stop);
  ::kill(daemon->pid(), SIGTERM);
  std::thread ends([&] {
    daemon->wait_for_exit(std::chrono::minutes(10));
    row.ended = ms(Clock::now() - stop);
  });
  const auto names_freed = [&] {
    while (names.freed() < 0 && Clock::now() - stop < kServeLimit) std::this_thread::sleep_for(1ms);
  };
  if (!o.at_once) names_freed();
  std::thread started([&] {
    // Root's calls until one is answered, for kServeLimit at most (-1: none).
    bool served = false;
    try {
      // With --at-once the old daemon may still own the name: this returns at
      // once, and root calls once the bus has given the name to the new one.
      bt::DaemonProcess next(b, {}, {}, binary);
      while (names.taken() < 0 && Clock::now() - stop < kServeLimit && next.running())
        std::this_thread::sleep_for(1ms);
      while (!served && Clock::now() - stop < kServeLimit && next.running()) served = one_call().has_value();
      if (!served) std::fprintf(stderr, "the new daemon did not serve; its output:\n%s\n", next.output().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the new daemon did not start: %s\n", e.what());
    }
    row.new_serves = served ? ms(Clock::now() - stop) : -1;
    ::kill(attacker, SIGKILL);  // ends the load before the new daemon stops
    ::waitpid(attacker, nullptr, 0);
    for (const pid_t program : programs) ::kill(program, SIGKILL);
    for (const pid_t program : programs) ::waitpid(program, nullptr, 0);
  });
  ends.join();
  started.join();
  names_freed();
  row.name_freed = names.freed();
  row.new_owns = names.taken();
  daemon.reset();
  return row;
}

void print(const char* side, int round, const Row& r) {
  char loaded[32] = "none answered", other[32] = "none answered";
  if (r.loaded >= 0) std::snprintf(loaded, sizeof loaded, "%.2f ms", r.loaded);
  if (r.other_loaded >= 0) std::snprintf(other, sizeof other, "%.2f ms", r.other_loaded);
  std::printf("%-6s round %d: root alone %.2f ms, during the load %s (%d of 20 unanswered), uid %u's %s (%d "
              "unanswered); the daemon held %zu descriptors; after SIGTERM: names freed %.0f ms, process ended %.0f "
              "ms, a new daemon owned its name %.0f ms, served root %.0f ms\n",
              side, round, r.alone, loaded, r.unanswered, static_cast<unsigned>(kOtherUser), other, r.other_unanswered,
              r.descriptors, r.name_freed, r.ended, r.new_owns, r.new_serves);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kSaveLoop) == 0) save_loop(argv[2]);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--at-once") {
      o.at_once = true;
      continue;
    }
    if (name == "--broker") {
      o.broker = true;
      continue;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "option %s takes a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    if (name == "--daemon")
      o.other = value;
    else if (name == "--rounds")
      o.rounds = std::atoi(value);
    else if (name == "--locks")
      o.locks = std::atoi(value);
    else if (name == "--numbers")
      o.numbers = std::atoi(value);
    else if (name == "--callers")
      o.callers = std::atoi(value);
    else if (name == "--seconds")
      o.seconds = std::atoi(value);
    else if (name == "--programs")
      o.programs = std::atoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::printf("uid 1000: one socket with %d POSIX locks under %d numbers, %d threads calling LoadJson (new "
              "connection each), %d s before root's calls and the stop; %d trusted programs saving per user of %zu; "
              "on %s; the new daemon started %s\n",
              o.locks, o.numbers, o.callers, o.seconds, o.programs, std::size(kProgramUsers),
              o.broker ? "dbus-broker" : "dbus-daemon", o.at_once ? "right after SIGTERM" : "once the names were free");
  if (o.programs > 0) install_trusted_program();
  std::map<std::string, std::vector<Row>> rows;
  std::vector<std::pair<std::string, std::string>> sides{{"this", ""}};
  if (!o.other.empty()) sides.emplace_back("other", o.other);
  for (int round = 1; round <= o.rounds; ++round) {
    if (round % 2 == 0) std::reverse(sides.begin(), sides.end());
    for (const auto& [side, binary] : sides) {
      rows[side].push_back(run(o, binary));
      print(side.c_str(), round, rows[side].back());
    }
  }
  for (const auto& [side, list] : rows) {
    auto of = [&](auto field) {
      std::vector<double> v;
      for (const Row& r : list) v.push_back(field(r));
      return median(v);
    };
    std::printf("figure %s root_alone_ms %.2f root_loaded_ms %.2f unanswered %.0f other_user_loaded_ms %.2f "
                "other_user_unanswered %.0f descriptors %.0f name_freed_ms %.0f ended_ms %.0f new_owns_ms %.0f "
                "new_serves_ms %.0f\n",
                side.c_str(), of([](const Row& r) { return r.alone; }), of([](const Row& r) { return r.loaded; }),
                of([](const Row& r) { return double(r.unanswered); }), of([](const Row& r) { return r.other_loaded; }),
                of([](const Row& r) { return double(r.other_unanswered); }),
                of([](const Row& r) { return double(r.descriptors); }), of([](const Row& r) { return r.name_freed; }),
                of([](const Row& r) { return r.ended; }), of([](const Row& r) { return r.new_owns; }),
                of([](const Row& r) { return r.new_serves; }));
  }
  return 0;
}
