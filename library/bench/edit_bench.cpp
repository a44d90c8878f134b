// Latency of one scene edit through the library against the real daemon, beside
// its floors measured in the same run, with the bus traffic and the heap
// allocations it causes.
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/pexar_scene_edit_bench [--cost | --refused | --honest N]
//                       [--daemon PATH] [CALLS] [COUNTED]
//
// --daemon PATH starts the daemon executable at PATH instead of this build's
// (another build's, to compare the two: scripts/bench-alternate.sh); --cost
// runs only the rows that comparison looks at: root's trusted edit with
// nothing held and with uid 1000's bus connections, the flood and the refused
// call. The figures of those rows end the output, one a line ("figure NAME
// VALUE"). --refused runs the refused call's row alone, COUNTED calls of each
// kind, to look at that one cost (under a profiler, say). --honest N runs
// a row of its own alone: uid 1000 makes N SaveJson calls of the 1,000-value scene
// through the trusted program (a new connection per call, as the library
// calls), the program holding 1,000 UNIX sockets of its own opened before,
// while processes of uid 1000 spin on the processors (1.5 for each this
// benchmark may use), so that the daemon's closing threads lag; it prints the
// calls refused and why (the first refusal's text and the log lines meanwhile,
// by kind) and ends with the figure "honest_refused REFUSED of N in SECONDS s".
//
// For scenes holding 1,000 and 10,000 list values it times CALLS rounds of three
// rows: a call of pexar_scene_set_module_status (switching filectl on and off),
// the in-process floor (floor.hpp: read, parse, edit, write, generate, and the
// two atomic file replacements the daemon makes, in a directory of their own)
// and the bus floor (the same three large messages through a second dbus-daemon
// of the same configuration to a trivial receiver). The order of the rows
// rotates round by round (edit, floor, bus floor; floor, bus floor, edit; bus
// floor, edit, floor), so that no row always follows the same one. It prints
// the medians and p99, the ratio edit / (floor + bus floor) over all rounds and
// from the rounds of each order, and the medians by order beside the bus floor
// run once more right after itself (kept out of the rows), with the time this
// thread waited for a processor during the bus floors; per export call the
// method calls and connections of the client and of the daemon on the bus
// (counted by a bus monitor over COUNTED further calls, untimed), and the CPU
// time the bus daemon, the daemon and this thread spent per timed call, beside
// the CPU time the floor's bus daemon spent per bus floor. Then the heap memory
// asked for during one edit: by the calling thread, in all and in blocks of 64
// KiB or more, beside the bytes the edit moves over the bus; and by the whole
// process (every thread, every function of the malloc family) in blocks of 64
// KiB or more, beside the scene text and the policy text, each counted once, and
// the part of it that reallocs asked for without growing their block.
// All of it twice: with the sandbox's /etc on tmpfs, and with the scene and
// policy directories on a directory of the host's disk (below /var/tmp), where
// every atomic write pays for its fsync. Last, root's edits through a trusted
// program: with nothing held by other users, beside the same edit while
// processes of uid 1000 hold as many bus connections as the bus daemon lets one
// user open (256 on a stock system bus), 100,000 descriptors, 200,000 UNIX
// sockets, or as many descriptors in flight at the bus daemon as it lets them
// keep there (user_load.hpp), the five alternating, each beside the number of
// descriptors the bus daemon holds; and beside the same edit through a program
// that is not trusted, each with and without uid 1000 joining and leaving the
// bus in a loop. Then root's SaveJson calls through the trusted program while
// uid 1000 floods the daemon with calls that the daemon refuses after looking
// through the caller's first 1,024 sockets, as a share of their rate alone in
// the same round, and the time of one such refused call by a process holding
// 16,000 descriptors beside the same call refused at once (identified_calls.hpp).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/bus_counter.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar_scene.h>

#include "alloc_counter.hpp"
#include "bench_env.hpp"
#include "floor.hpp"
#include "identified_calls.hpp"
#include "trusted_program.hpp"
#include "user_load.hpp"

namespace {

using namespace pexar::bench;
namespace stdfs = std::filesystem;

const std::string kSceneDir = "/etc/pexar-scene/scene";
const std::string kPolicyDir = "/etc/zorv/policy";
const std::string kScene = kSceneDir + "/bench.json";

void set_status(int status) {
  const int rc = pexar_scene_set_module_status(PEXAR_SCENE_MODULE_FILECTL, status);
  if (rc != 0) fail("pexar_scene_set_module_status returned " + std::to_string(rc));
}

// The scene and policy directories on a directory of the host's disk, with
// what they held, for as long as this object lives (mounts of the sandbox only).
class DiskBackedDirs {
 public:
  DiskBackedDirs() {
    char pattern[] = "/var/tmp/pexar-bench-XXXXXX";
    if (!::mkdtemp(pattern)) fail("cannot create a directory below /var/tmp");
    root_ = pattern;
    for (const std::string& dir : {kSceneDir, kPolicyDir, kFloorDir}) {
      const std::string copy = root_ + "/" + std::to_string(mounted_.size());
      stdfs::copy(dir, copy, stdfs::copy_options::recursive);
      if (::mount(copy.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("cannot bind " + dir);
      mounted_.push_back(dir);
    }
  }
  ~DiskBackedDirs() {
    for (const auto& dir : mounted_) ::umount2(dir.c_str(), MNT_DETACH);
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  DiskBackedDirs(const DiskBackedDirs&) = delete;
  DiskBackedDirs& operator=(const DiskBackedDirs&) = delete;

 private:
  std::string root_;
  std::vector<std::string> mounted_;
};

// Processes of uid 1000 that join and leave the bus in a loop (connect, Hello,
// close) for as long as this object lives, counting their joins. Returns from
// its constructor once every process has joined.
class BusChurn {
 public:
  BusChurn(const std::string& address, int processes) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) fail("mmap");
    shared_ = new (shared) Shared;
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) fail("fork");
      if (pid == 0) {
        ::close_range(3, ~0u, 0);  // nothing of the benchmark's stays open here
        if (!become_user_1000()) ::_exit(2);
        bool joined = false;
        while (!shared_->stop.load(std::memory_order_relaxed)) {
          auto conn = pexar::bus::Connection::connect(address);
          if (!conn || conn->unique_name().empty()) ::_exit(3);  // the name is Hello's answer
          shared_->joins.fetch_add(1, std::memory_order_relaxed);
          if (!joined) shared_->started.fetch_add(1);
          joined = true;
        }
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
    const auto limit = Clock::now() + std::chrono::minutes(2);
    while (shared_->started.load() < processes) {
      for (pid_t pid : pids_)
        if (::waitpid(pid, nullptr, WNOHANG) == pid) fail("a process joining the bus failed");
      if (Clock::now() > limit) fail("the processes joining the bus did not start");
      ::usleep(1000);
    }
    start_ = Clock::now();
    joins_at_start_ = shared_->joins.load();
  }
  ~BusChurn() {
    shared_->stop = true;
    bool failed = false;
    for (pid_t pid : pids_) {
      int status = 0;
      failed = failed || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    ::munmap(shared_, sizeof(Shared));
    if (failed) fail("a process joining the bus failed");
  }
  BusChurn(const BusChurn&) = delete;
  BusChurn& operator=(const BusChurn&) = delete;

  // The joins since the constructor returned, and the seconds since.
  double joins() const { return static_cast<double>(shared_->joins.load() - joins_at_start_); }
  double seconds() const { return ms_since(start_) / 1000; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> joins{0};
    std::atomic<int> started{0};
  };
  Shared* shared_ = nullptr;
  std::vector<pid_t> pids_;
  Clock::time_point start_;
  long joins_at_start_ = 0;
};

double this_thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The time this thread has waited on a run queue so far (the scheduler's
// statistics), in milliseconds.
double run_queue_wait_ms() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  unsigned long long running = 0, waiting = 0;
  if (f) {
    if (std::fscanf(f, "%llu %llu", &running, &waiting) != 2) waiting = 0;
    std::fclose(f);
  }
  return static_cast<double>(waiting) / 1e6;
}

std::string filesystem_of(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "?";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x01021994UL: return "tmpfs";
    case 0x794c7630UL: return "overlay/tmpfs";  // the sandbox's /etc: its upper layer is on tmpfs
    case 0xEF53UL: return "ext4";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    default: return "disk";
  }
}

// The edit rows: pexar_scene_set_module_status beside its floors, on tmpfs
// and on disk (see the head of this file).
void edit_rows(int calls, int counted, const pexar::bustest::PrivateBus& floor_bus,
               const pexar::bustest::PrivateBus& bus, pid_t daemon_pid, const std::string& daemon_name) {
  std::printf("pexar_scene_set_module_status, %d timed calls per row; the three rows run in turn, the order "
              "rotating round by round; bus traffic per call over %d more\n",
              calls, counted);
  std::printf("%-14s %6s %9s %9s %9s %9s %9s %7s  %-23s %-15s %-15s %-23s %s\n", "files", "values", "edit p50", "edit p99",
              "floor p50", "bus p50", "bus p99", "x f+b", "x f+b by order EFB/FBE/BEF", "client call/con",
              "daemon call/con", "CPU bus, daemon, client", "CPU floor's bus");
  std::vector<std::string> allocations, positions;
  for (const bool on_disk : {false, true}) {
    std::optional<DiskBackedDirs> disk;
    if (on_disk) disk.emplace();
    const std::string storage = filesystem_of(kSceneDir);
    for (std::size_t values : {std::size_t{1000}, std::size_t{10000}}) {
      write_text(kScene, list_scene_text(values));
      EditFloor floor(kScene);
      set_status(0);  // warm up
      floor.round();
      BusFloor bus_floor(floor_bus.address(), pexar::bus::kLoadJsonDataHeaderSize + stdfs::file_size(kScene), floor);
      bus_floor.round();
      // Round i runs the rows from row i % 3 on: edit, floor, bus floor; then
      // floor, bus floor, edit; then bus floor, edit, floor. times[row][order].
      enum Row { kEdit, kFloor, kBus, kRows };
      std::vector<double> times[kRows][kRows];
      int next_status = 0;
      // The CPU time this thread spends in the edits (the library's own work).
      double client_cpu = 0;
      const auto run_row = [&](int row) -> double {
        if (row == kFloor) return floor.round();
        if (row == kBus) return bus_floor.round();
        const double cpu_before = this_thread_cpu_seconds();
        const auto start = Clock::now();
        set_status(next_status);
        next_status ^= 1;
        const double ms = ms_since(start);
        client_cpu += this_thread_cpu_seconds() - cpu_before;
        return ms;
      };
      // The floors run in this process and on another bus: the two processes' CPU
      // time over the loop is that of the export calls.
      const double bus_before = cpu_seconds(bus.pid()), daemon_before = cpu_seconds(daemon_pid),
                   floor_bus_before = cpu_seconds(floor_bus.pid());
      // The bus floor once more right after itself: what it costs when no edit
      // or floor ran just before it.
      // The time this thread waited for a processor during each bus floor, by
      // the order of the round and after itself.
      std::vector<double> bus_again;
      double waited[kRows + 1] = {};
      for (int i = 0; i < calls; ++i) {
        const int order = i % kRows;
        for (int k = 0; k < kRows; ++k) {
          const int row = (order + k) % kRows;
          const double before = run_queue_wait_ms();
          times[row][order].push_back(run_row(row));
          if (row != kBus) continue;
          const double between = run_queue_wait_ms();
          bus_again.push_back(bus_floor.round());
          waited[order] += between - before;
          waited[kRows] += run_queue_wait_ms() - between;
        }
      }
      for (int o = 0; o < kRows; ++o) waited[o] /= (calls + kRows - 1 - o) / kRows;
      waited[kRows] /= calls;
      const double bus_cpu = cpu_seconds(bus.pid()) - bus_before;
      const double daemon_cpu = cpu_seconds(daemon_pid) - daemon_before;
      // The floor's bus daemon serves the bus floor twice a round (its row and once more after itself).
      const double floor_bus_cpu = (cpu_seconds(floor_bus.pid()) - floor_bus_before) / 2;
      pexar::bustest::BusTraffic t;
      {
        // Gone before the allocations are counted: the monitor's copies of the
        // messages are the benchmark's, not the edit's.
        pexar::bustest::BusCounter counter(bus.address(), daemon_name);
        set_status(1);  // connections kept from earlier calls show here, not below
        const pexar::bustest::BusTraffic before = counter.settle();
        for (int i = 0; i < counted; ++i) set_status(i % 2);
        t = counter.settle() - before;
      }
      const double n = counted;
      const auto all_of = [&](int row) {
        std::vector<double> all;
        for (const auto& v : times[row]) all.insert(all.end(), v.begin(), v.end());
        return all;
      };
      const std::vector<double> exported = all_of(kEdit), floored = all_of(kFloor), bused = all_of(kBus);
      const double e50 = percentile(exported, 0.5), f50 = percentile(floored, 0.5), b50 = percentile(bused, 0.5);
      double by_order[kRows];
      char medians[kRows][64];
      for (int o = 0; o < kRows; ++o) {
        const double e = percentile(times[kEdit][o], 0.5), f = percentile(times[kFloor][o], 0.5),
                     b = percentile(times[kBus][o], 0.5);
        by_order[o] = e / (f + b);
        std::snprintf(medians[o], sizeof medians[o], "%7.2f %7.2f %7.2f", e, f, b);
      }
      std::printf("%-14s %6zu %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %6.2fx  %5.2f / %5.2f / %5.2fx     "
                  "%5.1f / %-7.1f %5.1f / %-7.1f %5.2f, %5.2f, %5.2fms  %5.2fms\n",
                  storage.c_str(), values, e50, percentile(exported, 0.99), f50, b50, percentile(bused, 0.99),
                  e50 / (f50 + b50), by_order[0], by_order[1], by_order[2], t.client_calls / n,
                  t.client_connections / n, t.daemon_calls / n, t.daemon_connections / n, bus_cpu * 1000 / calls,
                  daemon_cpu * 1000 / calls, client_cpu * 1000 / calls, floor_bus_cpu * 1000 / calls);
      char line[400];
      std::snprintf(line, sizeof line, "%-14s %6zu   %s   %s   %s   %7.2f        %5.2f / %5.2f / %5.2f / %5.2f",
                    storage.c_str(), values, medians[0], medians[1], medians[2], percentile(bus_again, 0.5), waited[0],
                    waited[1], waited[2], waited[3]);
      positions.emplace_back(line);
      // The allocations of one edit: the calling thread's and the whole process's.
      start_counting_allocations();
      set_status(next_status);
      const Allocations a = stop_counting_allocations();
      const double moved = static_cast<double>(bus_floor.bytes_moved());
      const double texts = static_cast<double>(floor.scene_text().size() + floor.policy_text().size());
      std::snprintf(line, sizeof line,
                    "%-14s %6zu %9.0f KiB %6zu blocks %9.0f KiB %4zu blocks %9.0f KiB %6.2fx | %9.0f KiB %4zu blocks "
                    "%9.0f KiB %6.2fx | %9.0f KiB %4zu blocks",
                    storage.c_str(), values, a.bytes / 1024.0, a.blocks, a.large_bytes / 1024.0, a.large_blocks,
                    moved / 1024, a.large_bytes / moved, a.process_large_bytes / 1024.0, a.process_large_blocks,
                    texts / 1024, a.process_large_bytes / texts, a.process_in_place_bytes / 1024.0,
                    a.process_in_place_blocks);
      allocations.emplace_back(line);
    }
  }
  std::printf("\nmedians in ms of edit, floor, bus floor by the order of the round\n");
  std::printf("%-14s %6s   %-23s   %-23s   %-23s   %s\n", "files", "values", "E F B", "F B E", "B E F",
              "bus floor after itself   this thread's wait for a processor per bus floor, ms: EFB/FBE/BEF/after itself");
  for (const auto& line : positions) std::printf("%s\n", line.c_str());
  std::printf("\nheap asked for during one edit: by the calling thread (all; >= 64 KiB, beside the bytes the edit\n"
              "moves over the bus: LoadJson reply of the scene, SaveJson, SavePolicy with its lists) | by the whole\n"
              "process, every thread, in blocks >= 64 KiB, beside the scene text and the policy text (each once) |\n"
              "of the process's, the reallocs that kept their block (no new memory)\n");
  std::printf("%-14s %6s %28s %28s %13s %7s | %28s %13s %7s | %24s\n", "files", "values", "thread: all", ">= 64 KiB",
              "moved", "x moved", "process: >= 64 KiB", "texts", "x texts", "of them kept in place");
  for (const auto& line : allocations) std::printf("%s\n", line.c_str());
}

// The times of root's edits through `editor`, kEdits timed after one untimed
// (the first after a change of row).
constexpr int kEdits = 5;
void timed_edits(Editor& editor, std::vector<double>& times) {
  editor.edit();
  for (int e = 0; e < kEdits; ++e) times.push_back(editor.edit());
}

// Root's edits through the trusted program with nothing held by other users,
// beside the same edits while uid 1000 holds each of its loads alone (only the
// first two, nothing and its bus connections, with `cost_only`), in `rounds`
// rounds whose order rotates. Returns the medians of the edits with nothing
// held and with uid 1000's bus connections.
std::pair<double, double> held_rows(Editor& trusted, const pexar::bustest::PrivateBus& bus, int rounds,
                                    bool cost_only) {
  constexpr int kConnectionProcesses = 4, kInFlightProcesses = 5;
  // The connections of uid 1000's that the in-flight load leaves free below
  // its limit per user.
  constexpr int kRoom = 6;
  // What uid 1000 holds: its bus connections up to the bus daemon's limit per
  // user, 100,000 descriptors, 200,000 UNIX sockets, or as many descriptors
  // in flight at the bus daemon as the bus daemon lets it keep there.
  const BusLimits limits = bus_limits(bus.dir() + "/system.conf", bus.pid());
  const int per_user = static_cast<int>(limits.connections_per_user);
  const int in_flight_connections = in_flight_connection_count(limits, open_descriptors(bus.pid()), kRoom);
  UserLoad connections(kConnectionProcesses, 1024, [&](int i) {
    return bus_connections(bus.address(), share(per_user, kConnectionProcesses, i));
  });
  connections.watch_bus(bus.pid(), per_user);
  std::optional<UserLoad> descriptors, sockets, in_flight;
  if (!cost_only) {
    descriptors.emplace(10, 10064, [](int) { return held_descriptors(10000); });
    sockets.emplace(20, 10064, [](int) { return held_sockets(10000); });
    in_flight.emplace(kInFlightProcesses, 20000, [&](int i) {
      return descriptors_in_flight(bus.address(), share(in_flight_connections, kInFlightProcesses, i),
                                   static_cast<int>(limits.message_fds));
    });
    in_flight->watch_bus(bus.pid(), in_flight_connections * limits.incoming_fds);
  }

  // Nothing held by other users, and each load of uid 1000 alone: every other
  // load let go before one is taken (the connections and the descriptors in
  // flight share uid 1000's connections on the bus).
  enum Condition { kNothing, kConnections, kDescriptors, kSockets, kInFlight, kAllConditions };
  UserLoad* const loads[kAllConditions] = {nullptr, &connections, descriptors ? &*descriptors : nullptr,
                                           sockets ? &*sockets : nullptr, in_flight ? &*in_flight : nullptr};
  const int conditions = cost_only ? kConnections + 1 : kAllConditions;
  const auto hold_only = [&](int condition) {
    for (UserLoad* load : loads)
      if (load && load != loads[condition]) load->hold(false);
    if (loads[condition]) loads[condition]->hold(true);
  };
  // The edits' times, and the bus daemon's descriptors after each row's edits.
  std::vector<double> held[kAllConditions], bus_descriptors[kAllConditions];
  for (int i = 0; i < rounds; ++i)
    for (int k = 0; k < conditions; ++k) {
      const int c = (i + k) % conditions;
      hold_only(c);
      timed_edits(trusted, held[c]);
      bus_descriptors[c].push_back(static_cast<double>(open_descriptors(bus.pid())));
    }
  hold_only(kNothing);
  const double nothing = percentile(held[kNothing], 0.5);
  std::printf("\nroot's edit through a trusted program (%s), 1,000 values, %d rounds of %d edits a row, the rows "
              "alternating, beside the bus daemon's descriptors after each row (median over the rounds):\n",
              kTrustedProgram, rounds, kEdits);
  const std::string condition_names[kAllConditions] = {
      "nothing held by other users",
      std::to_string(per_user) + " bus connections of uid 1000 (" + std::to_string(kConnectionProcesses) +
          " processes; named, kept open)",
      "100,000 descriptors held by 10 processes of uid 1000",
      "200,000 UNIX sockets held by 20 processes of uid 1000",
      "descriptors in flight at the bus daemon from " + std::to_string(in_flight_connections) +
          " connections of uid 1000"};
  std::printf("  %-72s %9s %9s %9s %s\n", "held by other users", "edit p50", "edit p90", "x nothing",
              "bus daemon's descriptors (least-most)");
  for (int c = 0; c < conditions; ++c) {
    const double p50 = percentile(held[c], 0.5);
    const auto [least, most] = std::minmax_element(bus_descriptors[c].begin(), bus_descriptors[c].end());
    std::printf("  %-72s %6.2f ms %6.2f ms %8.2fx %6.0f (%.0f-%.0f)\n", condition_names[c].c_str(), p50,
                percentile(held[c], 0.9), p50 / nothing, percentile(bus_descriptors[c], 0.5), *least, *most);
  }
  if (!cost_only)
    std::printf("  in flight: %d processes of uid 1000, each with a ring of its connections (all take descriptors),\n"
                "  each connection sending the next signals of %ld descriptors and 16 KiB, none reading what it is\n"
                "  sent, until the bus daemon reads no more of it: it holds %ld of one connection's descriptors at a\n"
                "  time, so %s in all are waited for\n",
                kInFlightProcesses, limits.message_fds, limits.incoming_fds,
                thousands(in_flight_connections * limits.incoming_fds).c_str());
  std::printf("  the bus's limits: %s\n", limits.describe().c_str());
  return {nothing, percentile(held[kConnections], 0.5)};
}

// The trusted and the untrusted program, each while uid 1000 joins and leaves
// the bus and while it does not.
void churn_rows(Editor& trusted, Editor& untrusted, const pexar::bustest::PrivateBus& bus, int rounds) {
  constexpr int kChurners = 4;
  enum Row { kTrustedQuiet, kUntrustedQuiet, kTrustedChurn, kUntrustedChurn, kRows };
  std::vector<double> times[kRows];
  double joins[kRows] = {}, churn_seconds[kRows] = {};
  for (int i = 0; i < rounds; ++i)
    for (int k = 0; k < kRows; ++k) {
      const int row = (i + k) % kRows;
      std::optional<BusChurn> churn;
      if (row == kTrustedChurn || row == kUntrustedChurn) churn.emplace(bus.address(), kChurners);
      timed_edits(row == kTrustedQuiet || row == kTrustedChurn ? trusted : untrusted, times[row]);
      if (churn) {
        joins[row] += churn->joins();
        churn_seconds[row] += churn->seconds();
      }
    }
  double p50[kRows];
  for (int r = 0; r < kRows; ++r) p50[r] = percentile(times[r], 0.5);
  std::printf("\nroot's edit, 1,000 values, while %d processes of uid 1000 join and leave the bus in a loop "
              "(connect, Hello, close) and while they do not, %d rounds of %d edits a row, the rows alternating:\n",
              kChurners, rounds, kEdits);
  std::printf("  %-42s %9s %9s %10s %9s %s\n", "program", "quiet p50", "churn p50", "added", "slowdown",
              "joins a second");
  const auto print_row = [&](const std::string& program, int quiet, int churned) {
    std::printf("  %-42s %6.2f ms %6.2f ms %+7.2f ms %8.2fx %6.0f\n", program.c_str(), p50[quiet], p50[churned],
                p50[churned] - p50[quiet], p50[churned] / p50[quiet], joins[churned] / churn_seconds[churned]);
    return p50[churned] / p50[quiet];
  };
  const double trusted_slowdown = print_row(std::string("trusted ") + kTrustedProgram, kTrustedQuiet, kTrustedChurn);
  const double untrusted_slowdown =
      print_row(std::string("not trusted ") + kUntrustedProgram, kUntrustedQuiet, kUntrustedChurn);
  std::printf("  the trusted edit's slowdown / the untrusted edit's: %.2fx\n", trusted_slowdown / untrusted_slowdown);
}

// Processes of uid 1000 that spin on a processor each, for as long as this
// object lives.
class BusyLoops {
 public:
  explicit BusyLoops(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) fail("fork");
      if (pid == 0) {
        ::close_range(3, ~0u, 0);
        if (!become_user_1000()) ::_exit(2);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// uid 1000's honest SaveJson calls under load (see the head of this file).
void honest_row(int calls) {
  constexpr long kSockets = 1000;
  write_text(kScene, list_scene_text(1000));
  EditProgramsInstalled installed;
  Editor program(kTrustedProgram, true);
  if (program.open_sockets(kSockets) != kSockets) fail("the trusted program of uid 1000 could not open its sockets");
  // One call on a quiet machine first: a refusal there is not the load's doing.
  const Saves quiet = program.save_count(1, kScene);
  if (quiet.saved != 1)
    fail("uid 1000's SaveJson through the trusted program is refused unloaded: " + quiet.first_failure);
  settle_syslog();
  SyslogWatch logged("");  // every log line of the daemon's and the program's meanwhile
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
  const int spinning = usable * 3 / 2;
  Saves s;
  {
    BusyLoops busy(spinning);
    s = program.save_count(calls, kScene);
  }
  settle_syslog();
  std::printf("uid 1000's SaveJson of the 1,000-value scene through a trusted program (%s; a new connection per "
              "call, as the library calls), the program holding %s UNIX sockets of its own, while %d processes of "
              "uid 1000 spin (1.5 for each of the %d processors this benchmark may use):\n",
              kTrustedProgram, thousands(kSockets).c_str(), spinning, usable);
  std::printf("  served %ld, refused %ld of %d in %.1f s (%.1f calls a second)\n", s.saved, s.failed, calls,
              s.ms / 1000, (s.saved + s.failed) * 1000 / s.ms);
  if (s.failed > 0) std::printf("  the first refusal: %s\n", s.first_failure.c_str());
  // The lines by kind (their digits left out): how many, and the first.
  std::map<std::string, std::pair<long, std::string>> kinds;
  while (const auto line = logged.next_line()) {
    std::string kind;
    for (char c : *line)
      if (!std::isdigit(static_cast<unsigned char>(c))) kind += c;
    auto& [count, first] = kinds[kind];
    if (count++ == 0) first = *line;
  }
  std::printf("  log lines meanwhile: %zu, by kind (count, first line)\n", logged.count());
  for (const auto& [kind, seen] : kinds) std::printf("  %8ld  %s\n", seen.first, seen.second.c_str());
  std::printf("figure honest_refused %ld of %d in %.1f s\n", s.failed, calls, s.ms / 1000);
}

struct Options {
  int calls = 200, counted = 20;
  int honest = 0;  // uid 1000's honest calls under load, alone
  bool cost_only = false;
  bool refused_only = false;  // the refused call's row alone
  std::string daemon;  // the daemon executable to start; empty: this build's
};

Options parse_options(int argc, char** argv) {
  const std::string usage =
      "usage: pexar_scene_edit_bench [--cost | --refused | --honest N] [--daemon PATH] [CALLS] [COUNTED]";
  Options o;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cost") {
      o.cost_only = true;
    } else if (arg == "--refused") {
      o.refused_only = o.cost_only = true;
    } else if (arg == "--honest" && i + 1 < argc) {
      o.honest = std::atoi(argv[++i]);
      o.cost_only = true;
      if (o.honest < 1) fail(usage);
    } else if (arg == "--daemon" && i + 1 < argc) {
      o.daemon = argv[++i];
      if (::access(o.daemon.c_str(), X_OK) != 0) fail("no daemon executable at " + o.daemon);
    } else if (!arg.empty() && arg[0] != '-' && numbers.size() < 2) {
      numbers.push_back(arg);
    } else {
      fail(usage);
    }
  }
  if (numbers.size() > 0) o.calls = std::atoi(numbers[0].c_str());
  if (numbers.size() > 1) o.counted = std::atoi(numbers[1].c_str());
  if (o.calls < 1 || o.counted < 1) fail(usage);
  return o;
}

// One figure of the run, on a line of its own, for scripts/bench-alternate.sh.
void print_figure(const char* name, double value) { std::printf("figure %s %.3f\n", name, value); }

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  require_sandbox();
  prepare_files(kScene, {kTrustedProgram, kUntrustedProgram});
  stdfs::create_directories(kFloorDir);
  drain_syslog();
  // The bus floor's bus first: the product's bus, started next, is the one the
  // library connects to.
  std::optional<pexar::bustest::PrivateBus> floor_bus;
  if (!options.cost_only) floor_bus.emplace("/run/pexar-bench-floor-bus");
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus, {}, {}, options.daemon);
  const auto daemon_name = bus.owner_of(pexar::bus::kServiceName);
  if (!daemon_name) fail("the daemon has no name on the bus");
  std::printf("daemon: %s\n", stdfs::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/exe").c_str());
  const ProcessFootprint at_start = footprint(daemon.pid());

  if (options.honest > 0) {
    honest_row(options.honest);
    return 0;
  }
  if (options.refused_only) {
    const RefusedCalls refused = refused_call_row(bus.address(), kScene, options.counted);
    print_figure("refused-save-16000-descriptors-ms", refused.loaded_ms);
    return 0;
  }
  if (!options.cost_only) edit_rows(options.calls, options.counted, *floor_bus, bus, daemon.pid(), *daemon_name);
  // Root's edits and saves through the trusted program, 1,000 values; the rows
  // of each comparison alternate, their order rotating round by round.
  constexpr int kRounds = 20, kFloodRounds = 6, kRefusedCalls = 20;
  constexpr long kFloodWindowMs = 3000;
  write_text(kScene, list_scene_text(1000));
  EditProgramsInstalled installed;
  Editor trusted(kTrustedProgram), untrusted(kUntrustedProgram);
  trusted.edit();  // warm up
  untrusted.edit();
  const auto [nothing, connections] = held_rows(trusted, bus, kRounds, options.cost_only);
  if (!options.cost_only) churn_rows(trusted, untrusted, bus, kRounds);
  const double flood_share = flood_row(trusted, bus.address(), kScene, kFloodRounds, kFloodWindowMs);
  const RefusedCalls refused = refused_call_row(bus.address(), kScene, kRefusedCalls);

  const ProcessFootprint at_end = footprint(daemon.pid());
  std::printf("daemon: %ld KiB resident, %ld descriptors, %ld threads at the start; %ld KiB, %ld, %ld after the calls\n",
              at_start.resident_kib, at_start.descriptors, at_start.threads, at_end.resident_kib, at_end.descriptors,
              at_end.threads);
  std::printf("\nthe figures compared by scripts/bench-alternate.sh:\n");
  print_figure("trusted-edit-nothing-held-ms", nothing);
  print_figure("trusted-edit-256-connections-ms", connections);
  print_figure("trusted-edit-256-connections-x", connections / nothing);
  print_figure("flood-root-save-share-percent", 100 * flood_share);
  print_figure("refused-save-16000-descriptors-ms", refused.loaded_ms);
  print_figure("refused-save-nothing-held-ms", refused.bare_ms);
  return 0;
}
