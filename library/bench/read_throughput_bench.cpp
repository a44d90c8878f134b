// Throughput of read calls to the daemon with 1, 2, 4, 8 and 50 parallel
// clients, and the daemon's memory and descriptors over many calls.
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/pexar_scene_read_bench [SECONDS] [CALLS]
//
// Each client has a connection of its own and calls LoadJson of the global
// scene (a read: the daemon identifies the sender, checks the path and answers
// the file) as fast as it can for SECONDS (default 2) per step. Per step it prints
// calls per second, the speed-up over one client, the fewest calls any client got
// answered (every client must be served), and the CPU share of the bus daemon and
// of the service daemon in percent of one core. Before that, one client makes
// CALLS (default 10,000) calls and it prints the daemon's resident memory and open
// descriptors after the first 1,000 and after all of them; both should stay flat.
// (Each worker thread of the daemon keeps a bus connection while it lives, so the
// descriptors grow with the threads of the parallel steps and shrink again as the
// threads end when idle.)
#include <atomic>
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
  auto r = pexar::bus::call_method<pexar::bus::Bytes>(conn, pexar::bus::CallTarget{}, "LoadJson", kTimeout,
                                                     kGlobalScene);
  if (!r) fail("LoadJson: " + r.error().to_string());
  auto reply = pexar::bus::decode_load_json_reply(*r);
  if (!reply || !std::holds_alternative<pexar::bus::LoadJsonData>(*reply)) fail("LoadJson did not answer the scene");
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
};

Step run_clients(int clients, double seconds, pid_t bus_pid, pid_t daemon_pid) {
  std::vector<pexar::bus::Connection> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(connect());
  std::vector<long> done(static_cast<std::size_t>(clients), 0);
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      long n = 0;
      while (!stop) {
        load_global(conns[static_cast<std::size_t>(i)]);
        ++n;
      }
      done[static_cast<std::size_t>(i)] = n;
    });
  }
  const double bus_before = cpu_seconds(bus_pid), daemon_before = cpu_seconds(daemon_pid);
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = ms_since(start) / 1000;
  Step s;
  long total = 0;
  s.fewest = done.front();
  for (long n : done) {
    total += n;
    s.fewest = std::min(s.fewest, n);
  }
  s.calls_per_second = static_cast<double>(total) / wall;
  s.bus_cpu = 100 * (cpu_seconds(bus_pid) - bus_before) / wall;
  s.daemon_cpu = 100 * (cpu_seconds(daemon_pid) - daemon_before) / wall;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (seconds <= 0 || calls < 1000) fail("usage: pexar_scene_read_bench [SECONDS] [CALLS >= 1000]");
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
    std::printf("daemon: %ld KiB resident and %ld descriptors after 1,000 calls, %ld KiB and %ld after %d\n",
                after_first.resident_kib, after_first.descriptors, after_all.resident_kib, after_all.descriptors,
                calls);
  }

  std::printf("LoadJson of a small scene, each client on a connection of its own, %.1f s per step\n", seconds);
  std::printf("%7s %10s %8s %13s %14s %10s\n", "clients", "calls/s", "x of 1", "fewest calls", "bus daemon CPU",
              "daemon CPU");
  double one = 0;
  for (int clients : {1, 2, 4, 8, 50}) {
    const Step s = run_clients(clients, seconds, bus.pid(), daemon.pid());
    if (clients == 1) one = s.calls_per_second;
    std::printf("%7d %10.0f %7.2fx %13ld %13.0f%% %9.0f%%\n", clients, s.calls_per_second, s.calls_per_second / one,
                s.fewest, s.bus_cpu, s.daemon_cpu);
  }
  return 0;
}
