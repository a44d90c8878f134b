// Latency of list exports against the real daemon, beside the in-process floor
// of an edit measured in the same run.
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/pexar_scene_bench [CALLS] [MEMORY_CALLS]
//
// For scenes holding 1,000 and 10,000 list values it times CALLS calls of
// pexar_scene_set_module_status (switching filectl on and off) and CALLS pairs of
// pexar_scene_filectl_add_by_path and pexar_scene_filectl_remove_by_path (one
// file added to the protected list and removed again), each call followed by one
// round of the in-process floor of an edit of that scene (floor.hpp: read, parse,
// edit, write, generate and replace both files atomically; the edit of the
// floor switches a module, which costs the same as adding or removing one list
// value). It prints the median and p99 of each export and of its floor, and
// their ratio, and the bus calls and connections of one module-status call. Then
// it makes MEMORY_CALLS calls of the module-status setter on the larger scene
// and prints the daemon's resident memory after the first 1,000 and after all
// of them. Before those, a batch of 25,000 and one of 50,000 files is added to
// the protected list and removed again (at most 10 rounds), each beside the same
// floor run on the scene the batch left, with the time per 1,000 values.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar/client/client.hpp>
#include <pexar/lib/module_status.hpp>
#include <pexar_scene.h>

#include "bench_env.hpp"
#include "floor.hpp"

namespace {

using pexar::bench::Clock;
using pexar::bench::drain_syslog;
using pexar::bench::list_scene_text;
using pexar::bench::ms_since;
using pexar::bench::fail;
using pexar::bench::percentile;

const std::string kScene = "/etc/pexar-scene/scene/bench.json";

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void set_status(int status) {
  const int rc = pexar_scene_set_module_status(PEXAR_SCENE_MODULE_FILECTL, status);
  if (rc != 0) fail("pexar_scene_set_module_status returned " + std::to_string(rc));
}

// The bus calls and connections of one export call: the export's own code,
// linked into this program, on the product's services.
pexar::client::BusCounts export_counts(int status) {
  pexar::client::reset_bus_counts();
  const int rc = pexar::lib::set_module_status(pexar::lib::system_services(), PEXAR_SCENE_MODULE_FILECTL, status);
  if (rc != 0) fail("set_module_status returned " + std::to_string(rc));
  return pexar::client::bus_counts();
}

const char* const kProtected = "/tmp/pexar-bench-protected";

void protect(int) {
  const int rc = pexar_scene_filectl_add_by_path(kProtected);
  if (rc != 0) fail("pexar_scene_filectl_add_by_path returned " + std::to_string(rc));
}

void unprotect(int) {
  const int rc = pexar_scene_filectl_remove_by_path(kProtected);
  if (rc != 0) fail("pexar_scene_filectl_remove_by_path returned " + std::to_string(rc));
}

// An export, and the floor of one call.
struct Export {
  const char* name;
  std::function<void(int)> call;
  pexar::bench::EditFloor floor;
};

// Times `calls` rounds of the exports in turn, each call followed by one round of
// its floor, and prints a line per export.
void measure(std::size_t values, int calls, std::vector<Export> exports) {
  std::vector<std::vector<double>> exported(exports.size()), floored(exports.size());
  for (auto& e : exports) {  // warm up
    e.call(0);
    e.floor.round();
  }
  for (int i = 0; i < calls; ++i) {
    for (std::size_t k = 0; k < exports.size(); ++k) {
      auto start = Clock::now();
      exports[k].call(i);
      exported[k].push_back(ms_since(start));
      floored[k].push_back(exports[k].floor.round());
    }
  }
  for (std::size_t k = 0; k < exports.size(); ++k) {
    const double e50 = percentile(exported[k], 0.5), f50 = percentile(floored[k], 0.5);
    std::printf("%-24s %8zu %8.2fms %8.2fms %8.2fms %8.2fms %7.2fx\n", exports[k].name, values, e50,
                percentile(exported[k], 0.99), f50, percentile(floored[k], 0.99), e50 / f50);
  }
}

// One batch of `values` files added to a list of 1,000 values and removed
// again, `rounds` times: each export's time and the CPU time this process spends
// in it, beside the floor of the same call (the round trips with the scene it
// saves, and parsing, writing and generating that scene here). Run at two sizes,
// so that the time per value shows whether the cost grows in proportion.
void measure_batch(std::size_t values, int rounds) {
  const std::string dir = "/tmp/pexar-bench-batch";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < values; ++i) {
    files.push_back(dir + "/f-" + std::to_string(i));
    std::ofstream{files.back()};
  }
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());
  const std::string base = list_scene_text(1000);
  write(kScene, base);
  struct Row {
    const char* name;
    int (*call)(const char**, int);
    pexar::bench::EditFloor floor;
    std::vector<double> ms, cpu_ms, floor_ms;
  };
  Row rows[] = {{"filectl_multi_add_by_path", pexar_scene_filectl_multi_add_by_path,
                 pexar::bench::EditFloor(kScene), {}, {}, {}},
                {"filectl_multi_remove_by_path", pexar_scene_filectl_multi_remove_by_path,
                 pexar::bench::EditFloor(kScene), {}, {}, {}}};
  const int n = static_cast<int>(paths.size());
  for (int i = 0; i < rounds; ++i) {
    for (Row& row : rows) {
      const double cpu = pexar::bench::cpu_seconds(::getpid());
      auto start = Clock::now();
      const int rc = row.call(paths.data(), n);
      row.ms.push_back(ms_since(start));
      row.cpu_ms.push_back((pexar::bench::cpu_seconds(::getpid()) - cpu) * 1000);
      if (rc != 0) fail(std::string(row.name) + " returned " + std::to_string(rc));
      row.floor_ms.push_back(row.floor.round());
    }
  }
  for (const Row& row : rows) {
    const double e50 = percentile(row.ms, 0.5), f50 = percentile(row.floor_ms, 0.5);
    std::printf("%-28s %6zu %8.1fms %8.1fms %8.1fms %8.1fms %6.2fx  CPU of this process p50 %.1fms; p50 per "
                "1,000 values %.1fms\n",
                row.name, values, e50, percentile(row.ms, 0.99), f50, percentile(row.floor_ms, 0.99), e50 / f50,
                percentile(row.cpu_ms, 0.5), e50 * 1000 / static_cast<double>(values));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int memory_calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  pexar::bench::require_sandbox();

  pexar::bench::prepare_files(kScene);
  write(kProtected, "protected");

  drain_syslog();
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus);

  std::printf("%-24s %8s %10s %10s %10s %10s %8s\n", "export", "values", "p50", "p99", "floor p50", "floor p99",
              "p50 x");
  for (std::size_t values : {std::size_t{1000}, std::size_t{10000}}) {
    const std::string text = list_scene_text(values);
    write(kScene, text);
    measure(values, calls, {{"set_module_status", [](int i) { set_status(i % 2); }, pexar::bench::EditFloor(kScene)}});
    measure(values, calls,
            {{"filectl_add_by_path", protect, pexar::bench::EditFloor(kScene)},
             {"filectl_remove_by_path", unprotect, pexar::bench::EditFloor(kScene)}});
    const pexar::client::BusCounts counts = export_counts(calls % 2);
    std::printf("%-24s %8zu bus calls/connections per call %llu/%llu\n", "set_module_status", values,
                static_cast<unsigned long long>(counts.calls), static_cast<unsigned long long>(counts.connections));
  }

  for (std::size_t values : {std::size_t{25000}, std::size_t{50000}})
    measure_batch(values, std::max(1, std::min(calls, 10)));

  if (memory_calls > 0) {
    long after_first = -1;
    for (int i = 1; i <= memory_calls; ++i) {
      set_status(i % 2);
      if (i == 1000) after_first = rss_kib(daemon.pid());
    }
    std::printf("daemon resident memory: %ld KiB after 1,000 calls, %ld KiB after %d calls\n", after_first,
                rss_kib(daemon.pid()), memory_calls);
  }
  return 0;
}
