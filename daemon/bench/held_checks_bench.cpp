// Root's calls and a stop of the daemon while uid 1000 makes its own checks
// slow: one socket of uid 1000's, holding many POSIX locks (every close of a
// copy of it walks them), under many numbers below its bus socket, and many
// threads of that process calling LoadJson at once, a new connection each.
// Beside the same rows with uid 1000 quiet (the floor), on the daemon of this
// build and, alternating round by round, on another build's (--daemon PATH):
//
//   scripts/sandbox/run <build>/daemon/bench/held_checks_bench [--daemon PATH]
//       [--rounds N] [--locks N] [--numbers N] [--callers N] [--seconds S]
//
// For each daemon and round it prints: root's LoadJson time, median of 20
// calls on new connections, alone and during the load, and uid 600's during
// the load (a call unanswered within the bus's 25 s counts as such; the third
// ends the row); the descriptors the daemon holds as it is stopped; after
// SIGTERM, how long until the bus has freed its names, until its process has
// ended, and until a new daemon, started then, answers root (the load going
// on; -1: not within 120 s). Then the medians of each.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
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
#include <map>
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

struct Row {
  double alone = 0, loaded = 0, other_loaded = 0;
  int unanswered = 0, other_unanswered = 0;
  std::size_t descriptors = 0;
  double name_freed = 0, ended = 0, new_serves = 0;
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
  bt::PrivateBus b;
  std::optional<bt::DaemonProcess> daemon(std::in_place, b, std::vector<std::string>{}, std::vector<std::string>{},
                                          binary);
  row.alone = twenty_calls().first;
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
  const auto stop = Clock::now();
  ::kill(daemon->pid(), SIGTERM);
  std::thread ends([&] {
    daemon->wait_for_exit(std::chrono::minutes(10));
    row.ended = ms(Clock::now() - stop);
  });
  while (b.owner_of("com.vardo.PexarScene") || b.owner_of("com.vardo.PexarScene.ConnectionWatch"))
    std::this_thread::sleep_for(1ms);
  row.name_freed = ms(Clock::now() - stop);
  std::thread started([&] {
    // Root's calls until one is answered, for kServeLimit at most (-1: none).
    bool served = false;
    try {
      bt::DaemonProcess next(b, {}, {}, binary);
      while (!served && Clock::now() - stop < kServeLimit) served = one_call().has_value();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the new daemon did not start: %s\n", e.what());
    }
    row.new_serves = served ? ms(Clock::now() - stop) : -1;
    ::kill(attacker, SIGKILL);  // ends the load before the new daemon stops
    ::waitpid(attacker, nullptr, 0);
  });
  ends.join();
  started.join();
  daemon.reset();
  return row;
}

void print(const char* side, int round, const Row& r) {
  char loaded[32] = "none answered", other[32] = "none answered";
  if (r.loaded >= 0) std::snprintf(loaded, sizeof loaded, "%.2f ms", r.loaded);
  if (r.other_loaded >= 0) std::snprintf(other, sizeof other, "%.2f ms", r.other_loaded);
  std::printf("%-6s round %d: root alone %.2f ms, during the load %s (%d of 20 unanswered), uid %u's %s (%d "
              "unanswered); the daemon held %zu descriptors; after SIGTERM: names freed %.0f ms, process ended %.0f "
              "ms, a new daemon served root %.0f ms\n",
              side, round, r.alone, loaded, r.unanswered, static_cast<unsigned>(kOtherUser), other, r.other_unanswered,
              r.descriptors, r.name_freed, r.ended, r.new_serves);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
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
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::printf("uid 1000: one socket with %d POSIX locks under %d numbers, %d threads calling LoadJson (new "
              "connection each), %d s before root's calls and the stop\n",
              o.locks, o.numbers, o.callers, o.seconds);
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
                "other_user_unanswered %.0f descriptors %.0f name_freed_ms %.0f ended_ms %.0f new_serves_ms %.0f\n",
                side.c_str(), of([](const Row& r) { return r.alone; }), of([](const Row& r) { return r.loaded; }),
                of([](const Row& r) { return double(r.unanswered); }), of([](const Row& r) { return r.other_loaded; }),
                of([](const Row& r) { return double(r.other_unanswered); }),
                of([](const Row& r) { return double(r.descriptors); }), of([](const Row& r) { return r.name_freed; }),
                of([](const Row& r) { return r.ended; }), of([](const Row& r) { return r.new_serves; }));
  }
  return 0;
}
