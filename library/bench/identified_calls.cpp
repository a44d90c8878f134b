#include "identified_calls.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include <pexar/bus/bus.hpp>

#include "bench_env.hpp"
#include "user_load.hpp"

namespace pexar::bench {

namespace {

constexpr int kFloodSockets = 8000, kFloodConnections = 16, kFloodCallsEach = 4;
// The descriptors of the process whose SaveJson is refused.
constexpr int kRefusedDescriptors = 16000;
// What the daemon logs as it refuses a call whose caller it could not identify,
// and why it refuses the calls of these rows.
const std::string kSaveQueryFailed = "save_json: failed to query dbus query sender: ";
const std::string kNoneAmongFirst = "holds no socket connected to the bus daemon among its first";
const std::string kFloodRefused = "is_sm_enabled failed to query dbus query sender: ";
const std::string kKeptAcrossExec = "is not close-on-exec (kept across an exec)";
const std::string kBounded = "are still waiting to be closed";

pexar::bus::Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  pexar::bus::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) fail("cannot read " + path);
  return bytes;
}

// A process of uid 1000 that holds `sockets` UNIX sockets (in pairs) and makes
// one SaveJson call on request, each on a new connection opened after them.
class SavingProcess {
 public:
  SavingProcess(const std::string& address, const std::string& scene, int sockets) {
    const pexar::bus::Bytes bytes = file_bytes(scene);
    int to_child[2], to_parent[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Requests on 0, answers on 1; nothing else of the benchmark's stays open.
      if (::dup2(to_child[0], 0) != 0 || ::dup2(to_parent[1], 1) != 1) ::_exit(2);
      ::close_range(3, ~0u, 0);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(sockets) + 64);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || !become_user_1000()) ::_exit(3);
      for (int i = 0; i < sockets; i += 2) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(4);
      }
      char c;
      while (::read(0, &c, 1) == 1) {
        auto conn = pexar::bus::Connection::connect(address);
        if (!conn) ::_exit(5);
        const auto start = Clock::now();
        auto rc = pexar::bus::call_method<std::int32_t>(*conn, {}, "SaveJson", std::chrono::minutes(5), scene, bytes);
        const double ms = ms_since(start);
        std::string answer = rc ? std::to_string(*rc) : "E";
        answer += " " + std::to_string(ms) + "\n";
        if (::write(1, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(6);
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    command_ = to_child[1];
    answer_ = ::fdopen(to_parent[0], "r");
    if (!answer_) fail("fdopen");
  }
  ~SavingProcess() {
    ::close(command_);
    std::fclose(answer_);
    ::waitpid(pid_, nullptr, 0);
  }
  SavingProcess(const SavingProcess&) = delete;
  SavingProcess& operator=(const SavingProcess&) = delete;

  // One call: its reply's code and its time in ms. Ends the benchmark when the
  // call failed or the process ended.
  std::pair<int, double> call() {
    if (::write(command_, "c", 1) != 1) fail("a saving process of uid 1000 has ended");
    char code[16] = {};
    double ms = 0;
    if (std::fscanf(answer_, "%15s %lf", code, &ms) != 2) fail("a saving process of uid 1000 has ended");
    if (code[0] == 'E') fail("a SaveJson call of uid 1000 got no reply");
    return {std::atoi(code), ms};
  }

 private:
  pid_t pid_ = -1;
  int command_ = -1;
  std::FILE* answer_ = nullptr;
};

}  // namespace

double flood_row(Editor& trusted, const std::string& address, const std::string& scene, int rounds, long window_ms) {
  void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail("mmap");
  auto* answered = new (shared) std::atomic<long>(0);
  UserLoad flood(1, kFloodSockets + 2 * kFloodConnections + 64, [&](int) {
    return identified_call_flood(address, kFloodSockets, kFloodConnections, kFloodCallsEach, answered);
  });
  SyslogWatch refused(kFloodRefused, false), kept(kKeptAcrossExec, false), bounded(kBounded, false);
  // Why a call of root's may fail.
  SyslogWatch root_failures[] = {SyslogWatch("failed to run auth check"), SyslogWatch("Security alert: Caller pid"),
                                 SyslogWatch("no thread for the call")};
  std::printf("\nroot's SaveJson of the 1,000-value scene through a trusted program (%s; a new connection per call, "
              "as the library calls), %ld ms while one process of uid 1000 floods the daemon and %ld ms while it "
              "does not, %d rounds, the order alternating: calls per second\n",
              kTrustedProgram, window_ms, window_ms, rounds);
  std::printf("  %-6s %9s %9s %7s %14s %s\n", "round", "alone", "flood", "share", "flood's calls", "root's failed");
  Saves alone_all, flood_all;
  std::vector<double> shares;
  long flood_calls = 0;
  double flood_ms = 0;
  for (int r = 0; r < rounds; ++r) {
    Saves alone, flooded;
    long calls = 0;
    for (const bool on : {r % 2 == 1, r % 2 == 0}) {
      if (!on) {
        alone = trusted.saves(window_ms, scene);
        continue;
      }
      flood.hold(true);
      const long before = answered->load();
      flooded = trusted.saves(window_ms, scene);
      calls = answered->load() - before;
      flood.hold(false);
    }
    flood_calls += calls;
    flood_ms += flooded.ms;
    shares.push_back(flooded.per_second() / alone.per_second());
    std::printf("  %-6d %9.1f %9.1f %6.1f%% %14.0f %ld\n", r + 1, alone.per_second(), flooded.per_second(),
                100 * shares.back(), static_cast<double>(calls) / flooded.ms * 1000, alone.failed + flooded.failed);
    for (auto [all, one] : {std::pair{&alone_all, &alone}, std::pair{&flood_all, &flooded}}) {
      all->saved += one->saved;
      all->failed += one->failed;
      all->ms += one->ms;
    }
  }
  const double share = flood_all.per_second() / alone_all.per_second();
  settle_syslog();
  std::printf("  %-6s %9.1f %9.1f %6.1f%% %14.0f %ld   (median of the rounds' shares %.1f%%)\n", "all",
              alone_all.per_second(), flood_all.per_second(), 100 * share,
              static_cast<double>(flood_calls) / flood_ms * 1000, alone_all.failed + flood_all.failed,
              100 * percentile(shares, 0.5));
  std::printf("  the flood: one process of uid 1000 holding %s UNIX sockets and %d bus connections below them, not "
              "close-on-exec, %d IsSmEnabled calls outstanding on each, a new connection once its calls are "
              "answered (the daemon refuses a refused connection's later calls at once); the daemon refused %zu "
              "of its calls: %zu for a bus socket kept across an exec, %zu as the copies of uid 1000's waiting to "
              "be closed had reached their bound\n",
              thousands(kFloodSockets).c_str(), kFloodConnections, kFloodCallsEach, refused.count(), kept.count(),
              bounded.count());
  if (kept.count() == 0) fail("the daemon refused none of the flood's calls for a bus socket kept across an exec");
  for (SyslogWatch& why : root_failures)
    if (auto line = why.next_line())
      std::printf("  %zu calls refused as this one (root's failed saves among them): %s\n", why.count(), line->c_str());
  ::munmap(shared, sizeof(std::atomic<long>));
  return share;
}

RefusedCalls refused_call_row(const std::string& address, const std::string& scene, int calls) {
  SavingProcess loaded(address, scene, kRefusedDescriptors), bare(address, scene, 0);
  SyslogWatch reasons(kSaveQueryFailed);
  std::vector<double> loaded_ms, bare_ms;
  // Calls of the loaded process refused for another reason (left out of its
  // times), and the first such reason.
  int other = 0;
  std::string other_reason;
  for (int i = 0; i < calls; ++i)
    for (const bool heavy : {i % 2 == 0, i % 2 == 1}) {
      auto [code, ms] = (heavy ? loaded : bare).call();
      if (code != static_cast<int>(pexar::bus::ReplyCode::Refused))
        fail("a SaveJson of uid 1000 answered " + std::to_string(code) + ", not refused");
      // The daemon logs why it could not identify a caller before it answers.
      settle_syslog();
      const std::optional<std::string> why = reasons.next_line();
      if (!heavy) {
        if (why) fail("the daemon could not identify the process that holds nothing else: " + *why);
        bare_ms.push_back(ms);
      } else if (why && why->find(kNoneAmongFirst) != std::string::npos) {
        loaded_ms.push_back(ms);
      } else if (other++ == 0) {
        other_reason = why ? *why : "(identified, then refused by the caller rule)";
      }
    }
  if (loaded_ms.empty())
    fail("no SaveJson of the process with " + thousands(kRefusedDescriptors) +
         " descriptors was refused for what it holds; the first reason: " + other_reason);
  RefusedCalls r{percentile(loaded_ms, 0.5), percentile(bare_ms, 0.5)};
  const auto [lo, hi] = std::minmax_element(loaded_ms.begin(), loaded_ms.end());
  const auto [blo, bhi] = std::minmax_element(bare_ms.begin(), bare_ms.end());
  std::printf("\none SaveJson of uid 1000's, refused, on a new connection, %d calls of each, alternating: median "
              "(least-most)\n",
              calls);
  std::printf("  %-78s %7.2f ms (%.2f-%.2f)\n",
              ("from a process holding " + thousands(kRefusedDescriptors) +
               " descriptors (UNIX sockets) before its bus socket: its first 1,024 sockets looked through")
                  .c_str(),
              r.loaded_ms, *lo, *hi);
  std::printf("  %-78s %7.2f ms (%.2f-%.2f)\n", "from a process holding nothing else: refused by the caller rule",
              r.bare_ms, *blo, *bhi);
  if (other > 0)
    std::printf("  %d calls of the process with %s descriptors refused for another reason, left out; the first: %s\n",
                other, thousands(kRefusedDescriptors).c_str(), other_reason.c_str());
  return r;
}

}  // namespace pexar::bench
