// The cost per call of the checks a trusted program's call passes beyond its
// identity, beside a floor measured in the same run: one GetId round trip to the
// bus daemon on a plain connection.
//
// Run inside the sandbox (it starts a private system bus):
//   scripts/sandbox/run <build>/daemon/bench/caller_checks_bench [benchmark options]
//
// Two processes each hold one bus connection of their own, one as root and one
// as uid 1000; the connections on the bus are followed as the service follows
// them. Timed, per call:
//   - check_free_of_user_control: for root, its status (root's process is free
//     of its user's control whatever it shows); for uid 1000, its status and,
//     under a filter, the system's UID_MIN (read once);
//   - await_bus_announcements: one round trip on the connection watch, from
//     this thread to the watch's thread and back;
//   - count_bus_connections: the sockets of uid 1000's process read (twice),
//     the bus daemon's backlog accepted, a round trip to the bus daemon, and
//     the bus daemon's descriptor table walked for the sockets it accepted and
//     the process that connected each (read through copies of its
//     descriptors, once per socket), and one question to the bus daemon about
//     the connection counted for (the calling connection);
//   - holds_all_its_connections: the whole rule of a trusted program's grant
//     (free of control, the count, free of control again).
// The last two also while uid 1000 holds as many bus connections as the bus
// daemon lets one user open (its checked process's one included), and while
// uid 1000 keeps as many descriptors in flight at the bus daemon as the bus
// daemon lets its connections keep there (library/bench/user_load.hpp); each
// load is taken before the repetition that needs it and let go before one that
// does not, and its figure is printed beside the descriptors the bus daemon
// held while it ran.
// Without options the benchmarks' repetitions are interleaved at random (10
// each), so that a busy moment of the machine falls on all of them alike; the
// table at the end gives each median beside the floor's, in time and in this
// process's CPU time (the checks' waits for the bus daemon and the watch's
// thread are time, not CPU).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/checks.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "bench_env.hpp"
#include "connected_process.hpp"
#include "connection_watch.hpp"
#include "user_load.hpp"

namespace {

namespace bus = pexar::bus;
namespace daemon = pexar::daemon;

constexpr auto kLimit = pexar::bustest::kCallLimit;
// The processes of uid 1000 that share each load.
constexpr int kLoadProcesses = 5;
const bus::CallTarget kDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "caller_checks_bench: %s\n", what.c_str());
  std::exit(1);
}

// What uid 1000 holds beside its checked process's connection while a
// benchmark runs.
enum Condition { kNothing, kConnections, kInFlight, kConditions };

struct Setup {
  std::string address;
  pid_t bus = -1;
  daemon::Sender root;
  daemon::Sender user;
  pexar::bench::UserLoad* loads[kConditions] = {};
};
Setup* g_setup = nullptr;

// Takes the load of `condition` (nothing: none), every other let go first, and
// waits until the connection watch has seen the bus as it now is.
void hold_only(Condition condition) {
  for (auto* load : g_setup->loads)
    if (load && load != g_setup->loads[condition]) load->hold(false);
  if (auto* load = g_setup->loads[condition]) load->hold(true);
  const daemon::CheckDeadline limit(std::chrono::steady_clock::now() + kLimit);
  if (!daemon::await_bus_announcements()) fail("the connection watch did not answer");
}

// The bus daemon's descriptors as the benchmark ends, shown beside its times.
void count_bus_descriptors(benchmark::State& state) {
  state.counters["bus_descriptors"] = static_cast<double>(pexar::bench::open_descriptors(g_setup->bus));
}

daemon::Sender identify(const std::string& name) {
  auto sender = daemon::query_sender_info(name);
  if (!sender) fail("cannot identify " + name + ": " + sender.error().message());
  return std::move(*sender);
}

void BM_GetIdRoundTrip(benchmark::State& state) {
  hold_only(kNothing);
  auto conn = bus::Connection::connect(g_setup->address);
  if (!conn) return state.SkipWithError("cannot connect");
  for (auto _ : state) {
    auto id = bus::call_method<std::string>(*conn, kDriver, "GetId", kLimit);
    if (!id) return state.SkipWithError(id.error().to_string().c_str());
  }
}
BENCHMARK(BM_GetIdRoundTrip)->Name("floor: GetId round trip");

void free_of_user_control(benchmark::State& state, const daemon::Sender& sender) {
  hold_only(kNothing);
  for (auto _ : state) {
    auto free = daemon::check_free_of_user_control(sender);
    if (!free || !*free) return state.SkipWithError("the caller is not free of its user's control");
  }
}
void BM_FreeOfUserControlRoot(benchmark::State& state) { free_of_user_control(state, g_setup->root); }
void BM_FreeOfUserControlUser(benchmark::State& state) { free_of_user_control(state, g_setup->user); }
BENCHMARK(BM_FreeOfUserControlRoot)->Name("check_free_of_user_control, root (status)");
BENCHMARK(BM_FreeOfUserControlUser)->Name("check_free_of_user_control, uid 1000 (status, cgroup)");

void BM_AwaitBusAnnouncements(benchmark::State& state) {
  hold_only(kNothing);
  for (auto _ : state)
    if (!daemon::await_bus_announcements()) return state.SkipWithError("the watch did not answer");
}
BENCHMARK(BM_AwaitBusAnnouncements)->Name("await_bus_announcements");

void count_bus_connections(benchmark::State& state, Condition condition) {
  hold_only(condition);
  for (auto _ : state) {
    auto count = daemon::count_bus_connections(g_setup->user);
    if (!count) return state.SkipWithError(count.error().message().c_str());
    if (count->attributed != 1 || count->held != 1) return state.SkipWithError("the count does not read 1 and 1");
  }
  count_bus_descriptors(state);
}

void holds_all_its_connections(benchmark::State& state, Condition condition) {
  hold_only(condition);
  for (auto _ : state) {
    auto holds = daemon::holds_all_its_connections(g_setup->user);
    if (!holds || !*holds) return state.SkipWithError("the caller's grant was refused");
  }
  count_bus_descriptors(state);
}

// The count and the whole rule under each condition, named by what uid 1000
// holds (known once the bus runs).
void register_counts(const std::string (&held)[kConditions]) {
  for (int c = 0; c < kConditions; ++c) {
    const auto condition = static_cast<Condition>(c);
    benchmark::RegisterBenchmark(("count_bus_connections, uid 1000, one bus socket" + held[c]).c_str(),
                                 count_bus_connections, condition);
    benchmark::RegisterBenchmark(("holds_all_its_connections, uid 1000 (the whole rule)" + held[c]).c_str(),
                                 holds_all_its_connections, condition);
  }
}

// The console's lines, then each benchmark's median per call beside the floor's.
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  // Colours on a terminal only.
  FloorReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions: the median; without: the one run.
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1)
      {
        const auto bus = run.counters.find("bus_descriptors");
        medians_[run.run_name.function_name] = {run.GetAdjustedRealTime() * to_us(run.time_unit),
                                                 run.GetAdjustedCPUTime() * to_us(run.time_unit),
                                                 bus != run.counters.end() ? bus->second.value : -1};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = medians_.find("floor: GetId round trip");
    if (floor == medians_.end()) return;
    const Times f = floor->second;
    int width = 0;
    for (const auto& entry : medians_) width = std::max(width, static_cast<int>(entry.first.size()));
    std::printf("\nper call (medians), beside the floor (one GetId round trip: %.1f us, of it %.1f us of this "
                "process's CPU), with the bus daemon's descriptors where counted\n%-*s %10s %7s %10s %7s %s\n",
                f.real, f.cpu, width, "", "time", "x floor", "CPU", "x floor", "bus daemon's descriptors");
    for (const auto& [name, t] : medians_) {
      if (name == floor->first) continue;
      std::printf("%-*s %7.1f us %6.2fx %7.1f us %6.2fx", width, name.c_str(), t.real, t.real / f.real, t.cpu,
                  t.cpu / f.cpu);
      if (t.bus_descriptors >= 0) std::printf(" %6.0f", t.bus_descriptors);
      std::printf("\n");
    }
  }

 private:
  static double to_us(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-3;
      case benchmark::kMicrosecond: return 1;
      case benchmark::kMillisecond: return 1e3;
      default: return 1e6;
    }
  }
  struct Times {
    double real, cpu;        // microseconds
    double bus_descriptors;  // -1: not counted
  };
  std::map<std::string, Times> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  if (::access("/run/pexar-sandbox/active", F_OK) != 0) fail("run me inside scripts/sandbox/run");
  // The log lines of the checks go here, and of the watch as the bus goes at
  // the end: kept for the whole life of the process.
  static const auto* const catcher = new pexar::sandbox::SyslogCatcher;
  (void)catcher;
  try {
    pexar::bustest::PrivateBus bus;
    // The connected processes first: they must inherit no bus socket of this one.
    pexar::bench::ConnectedProcess root(bus.address(), std::nullopt), user(bus.address(), 1000);
    // uid 1000's loads, forked before this process has a thread of the watch's.
    const pexar::bench::BusLimits limits = pexar::bench::bus_limits(bus.dir() + "/system.conf", bus.pid());
    const int more = static_cast<int>(limits.connections_per_user) - 1;  // its checked process has one
    pexar::bench::UserLoad connections(kLoadProcesses, 1024, [&](int i) {
      return pexar::bench::bus_connections(bus.address(), pexar::bench::share(more, kLoadProcesses, i));
    });
    connections.watch_bus(bus.pid(), more);
    // The room left below the limit per user: the checked process's connection and a margin.
    const int in_flight_connections =
        pexar::bench::in_flight_connection_count(limits, pexar::bench::open_descriptors(bus.pid()), 6);
    pexar::bench::UserLoad in_flight(kLoadProcesses, 20000, [&](int i) {
      return pexar::bench::descriptors_in_flight(bus.address(),
                                                 pexar::bench::share(in_flight_connections, kLoadProcesses, i),
                                                 static_cast<int>(limits.message_fds));
    });
    in_flight.watch_bus(bus.pid(), in_flight_connections * limits.incoming_fds);
    const std::string held[kConditions] = {
        "", "; uid 1000 at " + std::to_string(limits.connections_per_user) + " connections",
        "; " + pexar::bench::thousands(in_flight_connections * limits.incoming_fds) + " in flight from " +
            std::to_string(in_flight_connections) + " connections"};
    std::printf("bus limits: %s\n", limits.describe().c_str());
    register_counts(held);
    if (auto followed = daemon::follow_connections(bus.address()); !followed)
      fail("cannot follow the connections on the bus: " + followed.error().message());
    Setup setup{bus.address(), bus.pid(), identify(root.name()), identify(user.name()),
                {nullptr, &connections, &in_flight}};
    g_setup = &setup;

    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=10", interleave = "--benchmark_enable_random_interleaving=true",
                aggregates = "--benchmark_report_aggregates_only=true";
    if (argc == 1) args.insert(args.end(), {repetitions.data(), interleave.data(), aggregates.data()});
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    hold_only(kNothing);
    benchmark::Shutdown();
    g_setup = nullptr;
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
