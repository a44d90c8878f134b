// Throughput of read calls to the daemon with 1, 2, 4, 8 and 50 parallel
// clients, and the daemon's memory and descriptors over many calls.
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/pexar_scene_read_bench [SECONDS] [CALLS] [ROUNDS] [COUNTS]
//
// Each client is a process of its own with one connection and calls LoadJson of
// the global scene (a read: the daemon identifies the sender, checks the path and answers
// the file) as fast as it can for SECONDS (default 1) per step. A round runs every
// client count once, one after the other; ROUNDS rounds (default 5) alternate the
// counts, and each count's speed-up is taken over one client of the same round.
// COUNTS (default 1,2,4,8,50) lists the client counts, 1 always first (for
// a profile of one count: 1,8 with long steps).
// Per count it prints the median calls per second, the median and the range of
// the speed-up, the fewest calls any client got answered (every client must be
// served), and the CPU share of the bus daemon and of the service daemon in
// percent of one core, the daemon's split into its bus thread and its workers.
// Before that, one client makes CALLS (default 10,000) calls and it prints the
// daemon's resident memory and open descriptors after the first 1,000 and
// after all of them; both should stay flat. Each worker
// thread of the daemon keeps a bus connection while it lives, so the descriptors
// follow the threads (printed beside them), which end when idle.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/bustest/private_bus.hpp>

#include "bench_env.hpp"

namespace {

using namespace pexar::bench;

const auto kTimeout = std::chrono::seconds(60);

void load_global(pexar::bus::Connection& conn) {
  auto r = pexar::bus::call_method<pexar::bus::HeldBytes>(conn, pexar::bus::CallTarget{}, "LoadJson", kTimeout,
                                                         kGlobalScene);
  if (!r) fail("LoadJson: " + r.error().to_string());
  auto reply = pexar::bus::read_load_json_reply(r->view);
  if (!reply || !std::holds_alternative<pexar::bus::ByteView>(*reply)) fail("LoadJson did not answer the scene");
}

pexar::bus::Connection connect() {
  auto conn = pexar::bus::Connection::open_system();
  if (!conn) fail("connect: " + conn.error().to_string());
  return std::move(*conn);
}

struct Step {
  double calls_per_second = 0;
  long fewest = 0;  // calls of the least served client
  double bus_cpu = 0, daemon_cpu = 0;  // percent of one core
  double loop_cpu = 0;                 // of the daemon's bus thread, its first thread; the rest is the workers'
  double client_cpu = 0;               // of all clients together, while they call
};

// What one client reports when its time is up.
struct ClientResult {
  long calls = 0;
  double cpu_seconds = 0;
};

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `clients` client processes, each on a connection of its own, for
// `seconds` from the moment all of them are connected.
Step run_clients(int clients, double seconds, pid_t bus_pid, pid_t daemon_pid) {
  int ready[2], go[2], results[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(results) != 0) fail("pipe");
  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::close(go[1]);
      auto conn = connect();
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      if (::read(go[0], &byte, 1) != 0) ::_exit(1);  // the parent closes its end: go
      const auto until = Clock::now() + std::chrono::duration<double>(seconds);
      ClientResult result;
      const double cpu_before = own_cpu_seconds();
      for (; Clock::now() < until; ++result.calls) load_global(conn);
      result.cpu_seconds = own_cpu_seconds() - cpu_before;
      if (::write(results[1], &result, sizeof result) != sizeof result) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  for (int i = 0; i < clients; ++i) {
    char byte;
    if (::read(ready[0], &byte, 1) != 1) fail("a client did not connect");
  }
  const double bus_before = cpu_seconds(bus_pid), daemon_before = cpu_seconds(daemon_pid);
  const double loop_before = thread_cpu_seconds(daemon_pid, daemon_pid);
  const auto start = Clock::now();
  ::close(go[1]);
  Step s;
  long total = 0;
  s.fewest = -1;
  double client_cpu = 0;
  for (int i = 0; i < clients; ++i) {
    ClientResult r;
    if (::read(results[0], &r, sizeof r) != sizeof r) fail("a client ended without its count");
    total += r.calls;
    client_cpu += r.cpu_seconds;
    s.fewest = s.fewest < 0 ? r.calls : std::min(s.fewest, r.calls);
  }
  const double wall = ms_since(start) / 1000;
  s.bus_cpu = 100 * (cpu_seconds(bus_pid) - bus_before) / wall;
  s.daemon_cpu = 100 * (cpu_seconds(daemon_pid) - daemon_before) / wall;
  s.loop_cpu = 100 * (thread_cpu_seconds(daemon_pid, daemon_pid) - loop_before) / wall;
  s.client_cpu = 100 * client_cpu / wall;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a client failed");
  }
  for (int fd : {ready[0], ready[1], results[0], results[1]}) ::close(fd);
  s.calls_per_second = static_cast<double>(total) / wall;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<int> counts = {1, 2, 4, 8, 50};
  if (argc > 4) {
    counts.clear();
    for (const char* at = argv[4]; *at != '\0';) {
      char* end = nullptr;
      const long n = std::strtol(at, &end, 10);
      if (end == at || n < 1 || n > 1000) fail("a client count is a number from 1 to 1000");
      counts.push_back(static_cast<int>(n));
      at = *end == ',' ? end + 1 : end;
      if (*end != ',' && *end != '\0') fail("client counts are separated by commas");
    }
  }
  if (seconds <= 0 || calls < 1000 || rounds < 1 || counts.front() != 1)
    fail("usage: pexar_scene_read_bench [SECONDS] [CALLS >= 1000] [ROUNDS >= 1] [COUNTS, 1 first]");
  require_sandbox();
  prepare_files("/etc/pexar-scene/scene/bench.json");
  drain_syslog();
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus);
  {
    auto warm = connect();
    load_global(warm);
  }

  {
    auto conn = connect();
    ProcessFootprint after_first;
    for (int i = 1; i <= calls; ++i) {
      load_global(conn);
      if (i == 1000) after_first = footprint(daemon.pid());
    }
    const ProcessFootprint after_all = footprint(daemon.pid());
    std::printf("daemon: %ld KiB resident, %ld descriptors, %ld threads after 1,000 calls; %ld KiB, %ld, %ld after %d\n",
                after_first.resident_kib, after_first.descriptors, after_first.threads, after_all.resident_kib,
                after_all.descriptors, after_all.threads, calls);
  }

  std::vector<std::vector<Step>> steps(counts.size());
  std::vector<std::vector<double>> speedups(counts.size());
  for (int round = 0; round < rounds; ++round) {
    double one = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      const Step s = run_clients(counts[k], seconds, bus.pid(), daemon.pid());
      if (counts[k] == 1) one = s.calls_per_second;
      steps[k].push_back(s);
      speedups[k].push_back(s.calls_per_second / one);
    }
  }
  std::printf("LoadJson of a small scene, each client a process with a connection of its own, %.1f s per step, "
              "%d rounds alternating the counts\n", seconds, rounds);
  std::printf("%7s %10s %8s %15s %13s %14s %10s %10s %10s %11s\n", "clients", "calls/s", "x of 1", "x range",
              "fewest calls", "bus daemon CPU", "daemon CPU", "bus thread", "workers", "clients CPU");
  // Per count: the median of each figure over the rounds, the CPU time per call beside it.
  struct Row {
    double rate, bus, daemon, loop, workers, clients;
  };
  std::vector<Row> rows;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    std::vector<double> rate, bus_cpu, daemon_cpu, loop_cpu, worker_cpu, client_cpu;
    long fewest = -1;
    for (const Step& s : steps[k]) {
      rate.push_back(s.calls_per_second);
      bus_cpu.push_back(s.bus_cpu);
      daemon_cpu.push_back(s.daemon_cpu);
      loop_cpu.push_back(s.loop_cpu);
      worker_cpu.push_back(s.daemon_cpu - s.loop_cpu);
      client_cpu.push_back(s.client_cpu);
      fewest = fewest < 0 ? s.fewest : std::min(fewest, s.fewest);
    }
    const Row row{percentile(rate, 0.5),      percentile(bus_cpu, 0.5),    percentile(daemon_cpu, 0.5),
                  percentile(loop_cpu, 0.5), percentile(worker_cpu, 0.5), percentile(client_cpu, 0.5)};
    rows.push_back(row);
    const auto [lo, hi] = std::minmax_element(speedups[k].begin(), speedups[k].end());
    std::printf("%7d %10.0f %7.2fx %6.2f - %5.2fx %13ld %13.0f%% %9.0f%% %9.0f%% %9.0f%% %10.0f%%\n", counts[k], row.rate,
                percentile(speedups[k], 0.5), *lo, *hi, fewest, row.bus, row.daemon, row.loop, row.workers,
                row.clients);
  }
  std::printf("CPU time per call in microseconds (the medians above over the median calls per second)\n");
  std::printf("%7s %11s %10s %10s %10s %10s\n", "clients", "bus daemon", "daemon", "bus thread", "workers", "clients");
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const Row& r = rows[k];
    const double us = 1e4 / r.rate;  // percent of a core per call/s, in microseconds
    std::printf("%7d %11.1f %10.1f %10.1f %10.1f %10.1f\n", counts[k], r.bus * us, r.daemon * us, r.loop * us,
                r.workers * us, r.clients * us);
  }
  return 0;
}
